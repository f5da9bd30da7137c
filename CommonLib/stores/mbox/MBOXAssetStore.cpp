/*
 * Builds the folder tree of an mbox store from what is on disk. LoadFolderTree picks between a
 * directory holding many mailboxes and a path that is one mailbox; in the first case
 * LoadMailboxDirectory walks the directory recursively. In that walk, each entry with a ".mbox"
 * extension whose content passes IsMboxFile becomes a mailbox, and each other subdirectory becomes
 * the children of the mailbox of the same name, which is made if none was found. Only e-mail has a
 * default folder, the root.
 */
#include "stores/mbox/MBOXAssetStore.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/OVFileSystem.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "stores/mbox/MBOXAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

// Case-insensitive and length-checked: "Inbox.MBOX" passes, while "a.mbx" fails because its
// extension is only four characters. It also applies to directories, so a package named
// "Name.mbox" matches.
bool HasMboxExtension(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 5) return false;
  const char* want = ".mbox";
  for (std::size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(ext[i])) != want[i]) return false;
  return true;
}

}  // namespace

// An empty display name is replaced by a name chosen by mode: the Apple Mail archive wording for
// that mode, the generic one for any other.
MBOXAssetStore::MBOXAssetStore(const std::string& path, const std::wstring& displayName,
                               const std::string& databasePath, std::int32_t mode)
    : DirectoryAssetStore(path,
                          !displayName.empty()                ? displayName
                          : mode == StoreTypeAppleMailArchive ? std::wstring(L"Apple Mail Mailbox Archive")
                                                              : std::wstring(L"MBOX Store"),
                          mode, databasePath, path) {}

MBOXAssetStore::~MBOXAssetStore() = default;

// Refuses every folder type, whatever value is passed.
bool MBOXAssetStore::AcceptsFolderType(std::int32_t) { return false; }

// Any kind other than e-mail gets null, so those assets have no default folder in this store.
std::shared_ptr<IAssetFolderMutable> MBOXAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (assetKind != AssetKindEmail) return nullptr;
  return GetRootFolderMutable();
}

std::int32_t MBOXAssetStore::LoadFolderTree(std::shared_ptr<IProgressPresenter> presenter,
                                            std::shared_ptr<ICancelable> cancelToken, std::shared_ptr<ILogger>) {
  // The store hands itself to each folder as a weak reference; shared_from_this needs the store to
  // already be owned by a shared_ptr.
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const fs::path storePath(GetPath());
  const std::wstring lastName = UTF8ToWString(storePath.filename().string());
  std::error_code ec;
  // A failed check leaves ec set and counts as "not a directory", which sends the path down the
  // single-mailbox branch.
  const bool isDirectory = fs::is_directory(storePath, ec);
  // A directory named "*.mbox" is a package mailbox, not a tree. For example, "/x/Mails" gets the
  // root file "/x/Mails/Mails.mbox", while "/x/Inbox.mbox" goes to the branch below.
  if (isDirectory && !HasMboxExtension(storePath)) {
    // A tree of mailboxes: the root's own messages live in Mails/Mails.mbox.
    const std::string rootFile = (storePath / (storePath.filename().string() + ".mbox")).string();
    auto root = std::make_shared<MBOXAssetFolder>(rootFile, lastName, false, self,
                                                  std::weak_ptr<IAssetFolderMutable>(), false);
    // A folder the run has just made holds nothing of ours: what another
    // process put there is not read, let alone taken as a mailbox.
    if (RootMadeNow()) {
      SetRootFolder(root);
      return 0;
    }
    // A nonzero result returns before SetRootFolder, so the store is left without a root.
    if (auto rc = root->RefreshAssetCount()) return rc;
    const std::int32_t rc = LoadMailboxDirectory(storePath.string(), root, presenter, cancelToken, 0);
    SetRootFolder(root);
    return rc;
  }
  // One mailbox: the store path itself, under a root at its directory.
  auto root = std::make_shared<MBOXAssetFolder>(storePath.parent_path().string(), lastName, false, self,
                                                std::weak_ptr<IAssetFolderMutable>(), false);
  // The child is a package exactly when the store path is a directory, which here means one with a
  // ".mbox" extension.
  auto child = std::make_shared<MBOXAssetFolder>(storePath.string(), lastName, isDirectory, self,
                                                 std::static_pointer_cast<IAssetFolderMutable>(
                                                     std::static_pointer_cast<AssetFolderBase>(root)),
                                                 false);
  if (auto rc = root->RefreshAssetCount()) return rc;
  if (auto rc = child->RefreshAssetCount()) return rc;
  root->AddSubFolder(child);
  SetRootFolder(root);
  return 0;
}

std::int32_t MBOXAssetStore::LoadMailboxDirectory(const std::string& directory,
                                                  const std::shared_ptr<MBOXAssetFolder>& parent,
                                                  const std::shared_ptr<IProgressPresenter>& presenter,
                                                  const std::shared_ptr<ICancelable>& cancelToken,
                                                  std::size_t depth) {
  // The depth cap returns success, so a deep or looping tree loads partially instead of failing.
  if (depth >= kMaxFolderDepth) return 0;  // a link loop ends here
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return 0;
  if (presenter) presenter->PostProgressMessage(PathToDisplay(directory));
  auto self = std::static_pointer_cast<IAssetStoreMutable>(shared_from_this());
  const auto parentRef = std::static_pointer_cast<IAssetFolderMutable>(std::static_pointer_cast<AssetFolderBase>(parent));
  std::vector<fs::path> directories;
  fs::directory_iterator it(directory, ec);
  const fs::directory_iterator end;
  // An error from opening or advancing the iterator ends the scan quietly; whatever was already
  // found is kept and 0 is returned.
  for (; !ec && it != end; it.increment(ec)) {
    if (cancelToken && cancelToken->IsCanceled()) return 1;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code typeError;
    // Below an output folder, a link is not followed and a file of two names not taken
    // as a mailbox: either would lead the messages written to it elsewhere.
    if (outputFolder && (it->is_symlink(typeError) || (it->is_regular_file(typeError) &&
                                                        it->hard_link_count(typeError) > 1)))
      continue;
    // A failed type query is ignored and counts as "not a directory".
    const bool entryIsDirectory = it->is_directory(typeError);
    if (HasMboxExtension(entry)) {
      bool package = false;
      // A package must contain a file "mbox" that passes IsMboxFile; entries failing their test
      // are skipped entirely.
      if (entryIsDirectory && IsMboxFile((entry / "mbox").string()))
        package = true;
      else if (!entryIsDirectory && IsMboxFile(entry.string()))
        package = false;
      else
        continue;
      auto mailbox = std::make_shared<MBOXAssetFolder>(entry.string(), std::wstring(), package, self, parentRef, false);
      parent->AddSubFolder(mailbox);
      if (auto rc = mailbox->RefreshAssetCount()) return rc;
    } else if (entryIsDirectory) {
      directories.push_back(entry);
    }
  }
  // Subdirectories are handled after the scan so that the mailboxes of this directory already
  // exist. A directory "Work" beside "Work.mbox" then reuses that mailbox, whose empty name took
  // the stem "Work", as its parent.
  for (const auto& entry : directories) {
    const std::wstring name = UTF8ToWString(entry.filename().string());
    auto mailbox = std::dynamic_pointer_cast<MBOXAssetFolder>(parent->GetSubFolderMutableByName(name));
    if (!mailbox) {
      mailbox = std::make_shared<MBOXAssetFolder>(entry.string() + ".mbox", std::wstring(),
                                                  GetStoreType() == StoreTypeAppleMailArchive, self, parentRef, false);
      parent->AddSubFolder(mailbox);
    }
    if (auto rc = LoadMailboxDirectory(entry.string(), mailbox, presenter, cancelToken, depth + 1)) return rc;
    if (cancelToken && cancelToken->IsCanceled()) return 1;
  }
  return 0;
}

// Any read failure or short read counts as not an mbox: a 3-byte file is rejected, whereas an
// empty file is accepted as an mbox with no messages.
bool IsMboxFile(const std::string& path) {
  // Never waits on a pipe or device put under a mailbox's name: only a regular file is read.
  const int fd = OVFileSystem::OpenInputFile(path);
  if (fd < 0) return false;
  char head[5] = {};
  std::size_t n = 0;
  while (n < sizeof head) {
    const ssize_t got = ::read(fd, head + n, sizeof head - n);
    // An interrupted read is retried, so a signal cannot make a valid file look short.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return n == 0 || (n == sizeof head && std::memcmp(head, "From ", 5) == 0);
}

}  // namespace OrvaneMIMEEngineCommon
