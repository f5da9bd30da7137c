#include "assets/AssetFolderBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "assets/AssetNotifications.h"
#include "assets/AssetStoreBase.h"
#include "assets/IAssetStore.h"
#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

std::int64_t AssetFolderSenderTypeId() {
  static std::int64_t id = 0;
  NextNotificationSenderTypeId(id);
  return id;
}

namespace {

bool IdLess(const std::shared_ptr<IAssetFolderMutable>& a, const std::shared_ptr<IAssetFolderMutable>& b) {
  return a->GetId() < b->GetId();  // std::string compares bytes; a prefix sorts first
}

std::wstring NameFromLocation(const std::string& location) {
  fs::path p(location);
  auto leaf = p.filename();
  if (leaf.empty()) leaf = p.parent_path().filename();  // "/data/Inbox/" names Inbox
  return ToWString(leaf.string());
}

// Absolute, with ".." and "." resolved and the existing part's links followed.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  if (ec) canon = abs.lexically_normal();
  // weakly_canonical keeps a trailing separator for a trailing "..": drop it.
  if (!canon.has_filename() && canon.has_parent_path() && canon != canon.root_path()) canon = canon.parent_path();
  return canon;
}

// Whether the first part of `p` that does not exist (links followed) is a link
// itself: Resolved appends the parts from there on as they are written, but a
// folder made there would lie wherever the link leads.
bool EndsInADanglingLink(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path walked;
  for (const auto& part : abs) {
    walked /= part;
    struct stat st {};
    if (::stat(walked.c_str(), &st) == 0) continue;
    return ::lstat(walked.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  return false;
}

// Stores' roots resolved, kept across folders: resolving one takes a stat and
// a readlink per component. Only a path that cannot be checked part by part
// needs it. A kept one is used while the root's path (stat'ed by the caller
// into `now`) and the resolved path both still name the directory it was
// resolved to; a root changed in any other way is resolved again.
fs::path ResolvedRoot(const std::string& rootText, bool rootIsDirectory, const struct stat& now) {
  struct Kept {
    std::string text;
    fs::path resolved;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A run has a store per kind of item (mail, contacts, calendar...), and their
  // folders take turns.
  constexpr std::size_t kKeptRoots = 16;
  static std::mutex mutex;
  static auto* kept = new std::vector<Kept>;  // never destroyed: folders may check at exit
  static std::size_t nextSlot = 0;
  if (rootIsDirectory) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Kept& k : *kept)
      if (k.text == rootText) {
        struct stat st {};
        if (k.dev == now.st_dev && k.ino == now.st_ino && ::stat(k.resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == k.dev && st.st_ino == k.ino)
          return k.resolved;
        break;
      }
  }
  fs::path resolved = Resolved(fs::path(rootText));
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::lock_guard<std::mutex> lock(mutex);
    Kept fresh{rootText, resolved, st.st_dev, st.st_ino};
    auto it = std::find_if(kept->begin(), kept->end(), [&](const Kept& k) { return k.text == rootText; });
    if (it != kept->end()) {
      *it = std::move(fresh);
    } else if (kept->size() < kKeptRoots) {
      kept->push_back(std::move(fresh));
    } else {
      (*kept)[nextSlot] = std::move(fresh);
      nextSlot = (nextSlot + 1) % kKeptRoots;
    }
  }
  return resolved;
}

// Whether `candidate`, written as the root's path followed by plain names (no
// ".", "..", or empty ones), stays inside a root that `rootText` names: yes
// when every part below the root that exists is a directory that is no link
// (an item's file may end it), the rest being names yet to be made. Empty when
// that cannot be told this way (a link, another shape of path, an error): the
// caller resolves the whole path then. One lstat per existing part below the
// root instead of a stat and a readlink per part from "/". `missing` is set
// when a part, and so the candidate, was found not to exist.
std::optional<bool> InsideWithoutLinks(const std::string& rootText, const std::string& candidate, bool& missing) {
  std::string_view root(rootText);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || candidate.size() < root.size() || candidate.compare(0, root.size(), root) != 0)
    return std::nullopt;
  if (candidate.size() == root.size()) return true;
  std::size_t at = root.size();
  if (root != "/") {
    if (candidate[at] != '/') return std::nullopt;
    ++at;
  }
  std::string walked(candidate, 0, at);
  while (at < candidate.size()) {
    std::size_t end = candidate.find('/', at);
    const bool last = end == std::string::npos;
    if (last) end = candidate.size();
    const std::string_view part(candidate.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    walked.append(part);
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      missing = true;
      // Not made yet: inside when the rest are plain names too ("new/../.." is not).
      for (std::size_t from = end; from < candidate.size();) {
        const std::size_t next = std::min(candidate.find('/', from + 1), candidate.size());
        const std::string_view rest(candidate.data() + from + 1, next - from - 1);
        if (rest.empty() || rest == "." || rest == "..") return std::nullopt;
        from = next;
      }
      return true;
    }
    if (S_ISDIR(st.st_mode)) {
      if (last) return true;
    } else {
      return last && S_ISREG(st.st_mode) ? std::optional<bool>(true) : std::nullopt;
    }
    walked.push_back('/');
    at = end + 1;
    if (at == candidate.size()) return std::nullopt;  // a trailing separator
  }
  return std::nullopt;
}

// Whether `candidate`, written as the root's path followed by plain names,
// names a directory reached without any link from the root's text on (one
// openat2 with links refused instead of a stat of the root and an lstat per
// part), or nothing yet below such a directory (`missing` set then). Empty when
// that cannot be told this way; the caller looks part by part then.
std::optional<bool> InsideByOneOpen(const std::string& rootText, const std::string& candidate, bool& missing) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return std::nullopt;
  std::string_view root(rootText);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || root == "/" || candidate.size() <= root.size() + 1 ||
      candidate.compare(0, root.size(), root) != 0 || candidate[root.size()] != '/')
    return std::nullopt;
  std::size_t lastStart = root.size() + 1;
  std::size_t parts = 0;
  for (std::size_t at = root.size() + 1; at <= candidate.size();) {
    const std::size_t end = std::min(candidate.find('/', at), candidate.size());
    const std::string_view part(candidate.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    lastStart = at;
    at = end + 1;
    ++parts;
  }
  // One part below the root takes two calls part by part too (a stat and an lstat).
  if (parts < 2) return std::nullopt;
  const auto openDirectory = [&](const char* path) -> int {
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0 ? 0 : errno;
  };
  const int error = openDirectory(candidate.c_str());
  if (error == 0) return true;
  if (error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG) {
    unavailable.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  if (error != ENOENT) return std::nullopt;
  // Nothing there: inside when its folder is reached without a link.
  if (openDirectory(std::string(candidate, 0, lastStart - 1).c_str()) != 0) return std::nullopt;
  missing = true;
  return true;
#else
  (void)rootText;
  (void)candidate;
  (void)missing;
  return std::nullopt;
#endif
}

}  // namespace

AssetFolderBase::AssetFolderBase(const std::wstring& name, const std::string& location,
                                 std::weak_ptr<IAssetStoreMutable> store, std::weak_ptr<IAssetFolderMutable> parent,
                                 bool isDefaultFolder)
    : folderType(parent.lock() ? FolderTypeSubFolder : FolderTypeStoreRoot),
      name(name.empty() ? NameFromLocation(location) : name),
      location(location),
      store(std::move(store)),
      isDefaultFolder(isDefaultFolder),
      parent_(std::move(parent)) {
  AssetFolderBase::RebuildPaths();
}

AssetFolderBase::~AssetFolderBase() = default;

std::int64_t AssetFolderBase::GetSenderTypeId() { return AssetFolderSenderTypeId(); }
std::int32_t AssetFolderBase::GetFolderType() { return folderType; }
std::int64_t AssetFolderBase::GetAssetCount() { return assetCount.load(); }
std::int32_t AssetFolderBase::ReservedA() { return 0; }
std::int32_t AssetFolderBase::ReservedB() { return 0; }

std::wstring AssetFolderBase::GetName(bool) {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return name;
}

std::wstring AssetFolderBase::GetPath() {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return path;
}

std::string AssetFolderBase::GetLocation() { return location; }

std::string AssetFolderBase::GetDataLocation() { return std::string(); }

bool AssetFolderBase::DataLocationInPlace() {
  const std::string data = GetDataLocation();
  return data.empty() || OVFileSystem::OutputPathInPlace(OutputFolder(), data) == 0;
}

std::shared_ptr<IAssetFolder> AssetFolderBase::GetParent() {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return parent_.lock();
}

std::shared_ptr<IAssetStore> AssetFolderBase::GetStore() { return store.lock(); }

std::int32_t AssetFolderBase::RefreshAssetCount() { return 0; }

std::int32_t AssetFolderBase::LoadSubFolders() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  subFoldersLoaded = true;
  return 0;
}

std::vector<std::shared_ptr<IAssetFolder>> AssetFolderBase::GetSubFolders() {
  auto mutableChildren = GetSubFoldersMutable();
  return {mutableChildren.begin(), mutableChildren.end()};
}

std::uint64_t AssetFolderBase::GetSubFolderCount() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return children_.size();
}

std::shared_ptr<IAssetFolder> AssetFolderBase::GetSubFolderByName(const std::wstring& childName) {
  return GetSubFolderMutableByName(childName);
}

std::shared_ptr<IAssetFolder> AssetFolderBase::GetSubFolderById(const std::string& id) {
  return GetSubFolderMutableById(id);
}

std::string AssetFolderBase::GetId() {
  std::lock_guard<std::mutex> lock(identityMutex_);
  return id_;
}

std::uint16_t AssetFolderBase::GetAttributes() { return attributes.load(); }

std::shared_ptr<IAssetIterator> AssetFolderBase::CreateIterator(std::int32_t, std::shared_ptr<IProgressPresenter>,
                                                                std::shared_ptr<ICancelable>,
                                                                std::shared_ptr<ILogger>) {
  return nullptr;
}

std::int32_t AssetFolderBase::GetAssetById(const std::string&, std::int32_t, const void*, std::shared_ptr<IAsset>&) {
  return 2;
}

std::int32_t AssetFolderBase::ReservedC() { return 2; }

std::shared_ptr<IAssetStoreMutable> AssetFolderBase::GetStoreMutable() { return store.lock(); }

const OVFileSystem::OutputAnchor* AssetFolderBase::OutputFolder() {
  // A folder is made once its store is open, and the store keeps its output folder until it is gone.
  std::call_once(outputFolderOnce_, [this] {
    if (auto owner = std::dynamic_pointer_cast<AssetStoreBase>(store.lock())) {
      outputFolder_ = owner->OutputFolderFor(GetLocation());
    }
  });
  return outputFolder_.get();
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::CreateAssetFolder(const std::wstring&, std::int32_t,
                                                                        const std::string& id) {
  std::shared_ptr<IAssetFolderMutable> child;
  std::shared_ptr<IAssetFolderMutable> attached;
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    child = GetSubFolderMutableById(id);
    std::lock_guard<std::mutex> childrenLock(childrenMutex_);
    attached = lastAttached_.lock();
  }
  // A folder class that built the child's location from an unsafe name must not
  // get to write there: detach it again before anyone is handed it.
  if (attached == child) attached.reset();  // one look at each folder
  for (const auto& candidate : {child, attached}) {
    if (!candidate || HeldInsideStoreRoot(candidate->GetLocation()) || IsInsideStoreRoot(candidate->GetLocation()))
      continue;
    ErrorPrintf("ERROR: Folder location %s lies outside the store's root; folder refused\n",
                candidate->GetLocation().c_str());
    RemoveSubFolderById(candidate->GetId());
    if (candidate == child) child.reset();
  }
  PostNotification(std::make_shared<AssetFolderCreateNotification>(GetStore(), child));
  return child;
}

std::int32_t AssetFolderBase::Delete() {
  auto parentFolder = std::dynamic_pointer_cast<AssetFolderBase>(GetParent());
  if (!parentFolder) return 2;
  const std::string id = GetId();
  parentFolder->RemoveSubFolderById(id);
  PostNotification(std::make_shared<AssetFolderDeleteNotification>(GetStore(), id));
  return 0;
}

std::int32_t AssetFolderBase::Rename(const std::wstring& newName) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (newName == GetName(true)) return 0;
  auto storeRef = GetStoreMutable();
  auto parentFolder = std::dynamic_pointer_cast<IAssetFolderMutable>(GetParent());
  const bool byId = storeRef && storeRef->MapsFoldersById();
  if (!byId && parentFolder && parentFolder->GetSubFolderMutableByName(newName)) return 2;
  if (!parentFolder) return 2;  // a root keeps its name
  {
    std::lock_guard<std::mutex> identityLock(identityMutex_);
    name = newName;
  }
  RebuildPaths();
  if (auto base = std::dynamic_pointer_cast<AssetFolderBase>(parentFolder)) base->ResortChildren();
  PostNotification(std::make_shared<AssetFolderAttributeUpdateNotification>(GetStore(), shared_from_this(), GetId()));
  return 0;
}

std::int32_t AssetFolderBase::MoveTo(std::shared_ptr<IAssetFolderMutable> newParent) {
  auto oldParent = std::dynamic_pointer_cast<AssetFolderBase>(GetParent());
  if (newParent.get() == static_cast<IAssetFolderMutable*>(oldParent.get())) return 0;
  auto storeRef = GetStoreMutable();
  const bool byId = storeRef && storeRef->MapsFoldersById();
  bool clash = !byId && newParent && newParent->GetSubFolderMutableByName(GetName(true));
  if (!newParent) return 2;
  auto target = std::dynamic_pointer_cast<AssetFolderBase>(newParent);
  // Moving a folder under itself or its own sub-tree would cut the sub-tree off
  // the store and make the paths endless; another store cannot take it either.
  bool intoOwnTree = false;
  for (std::shared_ptr<IAssetFolder> f = newParent; f; f = f->GetParent()) {
    if (f.get() == static_cast<IAssetFolder*>(this)) {
      intoOwnTree = true;
      break;
    }
  }
  const bool otherStore = newParent->GetStore().get() != GetStore().get();
  if (!oldParent || clash || !target || intoOwnTree || otherStore) {
    ErrorPrintf("ERROR: Couldn't move folder %s[%s] under %s\n", WStringToUTF8(GetName(true)).c_str(),
                GetId().c_str(), newParent->GetId().c_str());
    return 2;
  }
  oldParent->RemoveSubFolderById(GetId());
  target->AddSubFolder(shared_from_this());
  PostNotification(std::make_shared<AssetFolderMoveNotification>(GetStore(), shared_from_this()));
  return 0;
}

bool AssetFolderBase::BeginWrite(std::shared_ptr<IAssetFolder>, std::shared_ptr<IProgressPresenter>,
                                 std::shared_ptr<ILogger>) {
  return true;
}

void AssetFolderBase::EndWrite(std::shared_ptr<IAssetFolder>, std::shared_ptr<IProgressPresenter>,
                               std::shared_ptr<ILogger>) {
  PostNotification(std::make_shared<AssetStoreUpdateContentNotification>(GetStore(), std::set<std::string>{GetId()}));
}

AddAssetResult AssetFolderBase::AddAsset(std::shared_ptr<IAsset>, std::shared_ptr<IProgressPresenter>,
                                         std::shared_ptr<ILogger>, std::shared_ptr<ICancelable>,
                                         const std::wstring&) {
  return {AddAssetError, std::string()};
}

std::vector<std::shared_ptr<IAssetFolderMutable>> AssetFolderBase::GetSubFoldersMutable() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  LoadSubFolders();
  return ChildrenSnapshot();
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::GetSubFolderMutableByName(const std::wstring& childName) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  LoadSubFolders();
  for (const auto& child : ChildrenSnapshot())
    if (child->GetName(true) == childName) return child;
  return nullptr;
}

std::shared_ptr<IAssetFolderMutable> AssetFolderBase::GetSubFolderMutableById(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  LoadSubFolders();
  for (const auto& child : ChildrenSnapshot())
    if (child->GetId() == id) return child;
  return nullptr;
}

std::wstring AssetFolderBase::MakeUniqueSubFolderName(const std::wstring& wanted, std::int32_t) {
  if (!GetSubFolderMutableByName(wanted)) return wanted;
  for (std::uint64_t n = 1;; ++n) {
    std::wstring candidate = NumberedName(wanted, n);
    if (!GetSubFolderMutableByName(candidate)) return candidate;
  }
}

void AssetFolderBase::SetAttributes(std::uint16_t newAttributes) {
  attributes.store(newAttributes);
  PostNotification(std::make_shared<AssetFolderAttributeUpdateNotification>(GetStore(), shared_from_this(), GetId()));
}

std::string AssetFolderBase::ReservedD() { return std::string(); }

void AssetFolderBase::RebuildPaths() {
  std::shared_ptr<IAssetFolderMutable> parentFolder;
  {
    std::lock_guard<std::mutex> lock(identityMutex_);
    parentFolder = parent_.lock();
  }
  if (!parentFolder) {
    std::lock_guard<std::mutex> lock(identityMutex_);
    path = L"/";
    id_ = URLEscape(WStringToUTF8(path));
    return;
  }
  std::wstring newPath = parentFolder->GetPath();
  {
    std::lock_guard<std::mutex> lock(identityMutex_);
    if (!name.empty()) newPath += name + L"/";
    path = newPath;
    id_ = URLEscape(WStringToUTF8(path));
  }
  for (const auto& child : ChildrenSnapshot()) child->RebuildPaths();
}

std::vector<std::string> AssetFolderBase::ReservedE() { return {}; }

bool AssetFolderBase::AddSubFolder(std::shared_ptr<AssetFolderBase> child) {
  if (!child) return false;
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  if (child->GetStore().get() != GetStore().get()) return false;
  child->SetParent(std::static_pointer_cast<IAssetFolderMutable>(shared_from_this()));
  child->RebuildPaths();
  const std::string childId = child->GetId();
  std::lock_guard<std::mutex> childrenLock(childrenMutex_);
  auto pos = std::lower_bound(children_.begin(), children_.end(), childId,
                              [](const auto& c, const std::string& id) { return c->GetId() < id; });
  if (pos != children_.end() && (*pos)->GetId() == childId) return true;  // the set keeps the one it has
  children_.insert(pos, child);
  lastAttached_ = child;
  return true;
}

bool AssetFolderBase::RemoveSubFolderById(const std::string& id) {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  std::lock_guard<std::mutex> childrenLock(childrenMutex_);
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c->GetId() == id; });
  if (it == children_.end()) return false;
  children_.erase(it);
  return true;
}

std::wstring AssetFolderBase::SafeFolderName(const std::wstring& raw) {
  std::wstring safe = SafePathElement(raw);
  if (safe.find_first_not_of(L" \t\r\n\f\v") == std::wstring::npos) return L"Untitled";
  return safe;
}

std::string AssetFolderBase::MakeChildLocation(const std::string& parentLocation, const std::wstring& childName,
                                               bool* missing) {
  const std::wstring element = ChildElementName(parentLocation, childName);
  if (element.empty()) return std::string();  // no room left in the path
  fs::path childPath = fs::path(parentLocation) / fs::path(WStringToUTF8(element));
  if (!IsInsideStoreRoot(childPath.string(), missing)) return std::string();
  return childPath.string();
}

std::wstring AssetFolderBase::ChildElementName(const std::string& parentLocation, const std::wstring& name) {
  // ".mbox" may follow the name; a file of the longest name may go below it.
  constexpr std::size_t kMailboxSuffix = 5;
  return UTF8ToWString(FitPathElement(parentLocation, WStringToUTF8(SafeFolderName(name)), kMailboxSuffix,
                                      1 + kMaxPathElementBytes));
}

bool AssetFolderBase::HeldInsideStoreRoot(const std::string& candidate) {
  auto storeRef = GetStore();
  if (!storeRef) return false;
  const std::string rootText = storeRef->GetPath();
  std::string_view root(rootText);
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Below the root by its text, and a folder the output tree made there with no link on the way.
  const bool below = !root.empty() && candidate.size() > root.size() + 1 &&
                     candidate.compare(0, root.size(), root) == 0 && candidate[root.size()] == '/';
  return below && OVFileSystem::HoldsFolder(OutputFolder(), candidate);
}

bool AssetFolderBase::IsInsideStoreRoot(const std::string& candidate, bool* missing) {
  if (missing) *missing = false;
  auto storeRef = GetStore();
  if (!storeRef || candidate.empty()) return true;
  const std::string rootText = storeRef->GetPath();
  if (rootText.empty()) return true;
  bool notThere = false;
  if (InsideByOneOpen(rootText, candidate, notThere).value_or(false)) {
    if (missing) *missing = notThere;
    return true;
  }
  struct stat rootNow {};
  const bool rootIsDirectory = ::stat(rootText.c_str(), &rootNow) == 0 && S_ISDIR(rootNow.st_mode);
  std::optional<bool> inside;
  if (rootIsDirectory) inside = InsideWithoutLinks(rootText, candidate, notThere);
  if (!inside) {
    if (EndsInADanglingLink(fs::path(candidate))) return false;
    const fs::path rootResolved = ResolvedRoot(rootText, rootIsDirectory, rootNow);
    const fs::path target = Resolved(fs::path(candidate));
    auto t = target.begin();
    for (const auto& part : rootResolved) {
      if (part.empty()) continue;  // trailing separator of the root
      if (t == target.end() || *t != part) return false;
      ++t;
    }
  } else if (!*inside) {
    return false;
  } else if (missing) {
    *missing = notThere;
  }
  return true;
}

std::vector<std::shared_ptr<IAssetFolderMutable>> AssetFolderBase::ChildrenSnapshot() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return children_;
}

void AssetFolderBase::ResortChildren() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  std::stable_sort(children_.begin(), children_.end(), IdLess);
}

void AssetFolderBase::SetParent(std::weak_ptr<IAssetFolderMutable> newParent) {
  std::lock_guard<std::mutex> lock(identityMutex_);
  parent_ = std::move(newParent);
}

}  // namespace OrvaneMIMEEngineCommon
