#include "stores/vcf/VCFAssetFolder.h"

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "core/OVFileSystem.h"
#include "core/OrvaneLogger.h"
#include "core/TextConversion.h"
#include "pim/VCardContent.h"
#include "stores/OutputFile.h"
#include "stores/vcf/VCFContactAsset.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

VCFAssetFolder::VCFAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                               std::weak_ptr<IAssetFolderMutable> parent, std::int32_t vcardOption,
                               bool mergeContacts, bool isDefaultFolder)
    : DirectoryAssetFolder(std::wstring(), location, std::move(store), std::move(parent), isDefaultFolder),
      vcardOption(vcardOption),
      mergeContacts(mergeContacts) {
  folderType = FolderTypeSubFolder;
}

VCFAssetFolder::~VCFAssetFolder() = default;

std::int32_t VCFAssetFolder::RefreshAssetCount() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  CountHandledFiles(".");
  if (assetCount > 0) folderType = FolderTypeContacts;
  return 0;
}

std::shared_ptr<IAssetIterator> VCFAssetFolder::CreateIterator(std::int32_t flags,
                                                               std::shared_ptr<IProgressPresenter> presenter,
                                                               std::shared_ptr<ICancelable> cancelable,
                                                               std::shared_ptr<ILogger> logger) {
  if (flags != 0) return nullptr;
  return std::make_shared<VCFAssetFolderIterator>(std::move(presenter), std::move(cancelable), std::move(logger),
                                                  std::static_pointer_cast<VCFAssetFolder>(shared_from_this()));
}

std::shared_ptr<IAssetFolderMutable> VCFAssetFolder::CreateAssetFolder(const std::wstring& name,
    std::int32_t folderType, const std::string& id) {
  return CreateChildFolder(name, folderType, id, [&](const std::string& childLocation) {
    return std::make_shared<VCFAssetFolder>(childLocation, store, SelfAsParent(), vcardOption, mergeContacts, false);
  });
}

AddAssetResult VCFAssetFolder::AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter>,
                                        std::shared_ptr<ILogger> logger, std::shared_ptr<ICancelable>,
                                        const std::wstring&) {
  auto contact = std::dynamic_pointer_cast<IContactAsset>(asset);
  if (!contact) return {AddAssetSkipped, std::string(), L"a contacts folder holds only contacts."};

  std::ostringstream text;
  try {
    if (!contact->WriteVCard(text, vcardOption)) return RenderingFailure("Contact", nullptr);
  } catch (...) {
    return RenderingFailure("Contact");
  }
  const std::string bytes = std::move(text).str();
  // Hidden folders of a mailbox (recipient cache, person metadata) hold items
  // with no name, address or number: each would be a nameless address-book entry.
  if (!VCardShowsSomething(bytes))
    return {AddAssetSkipped, std::string(),
            L"the contact has nothing to show (no name, company, e-mail address, telephone number, postal address, "
            L"web page or note)."};

  OutputFileResult written = OutputFileResult::OpenFailed;
  std::string path;
  int cause = 0;
  if (!WritesFilePerItem() || mergeContacts) {
    path = FilePathIn(MapFileName(asset));
    if (!path.empty()) {
      written = Append(path, bytes, &cause);
      path = MergedFileAt(path);
    }
  } else {
    // A new file for every contact: a name taken already moves on to the next number.
    MakeUnderFreeName(
        [&](std::uint64_t n) {
          if (n > 0) ++assetCount;
          return FilePathIn(MapFileName(asset));
        },
        [&](const std::string& candidate) {
          path = candidate;
          if (candidate.empty()) return ENAMETOOLONG;
          written = CreateNewOutputFile(OutputFolder(), candidate, bytes, &cause);
          if (written == OutputFileResult::Written) return 0;
          return written == OutputFileResult::Exists ? EEXIST : EIO;  // any other cause ends the search
        });
  }
  if (written != OutputFileResult::Written) {
    if (written == OutputFileResult::Exists) written = OutputFileResult::OpenFailed;
    // The cause goes to the driver too: a full disk ends the run.
    return ReportOutputFileFailure(logger, written, path, cause);
  }
  ++assetCount;
  if (!mergeContacts) ItemFileWritten();
  folderType = FolderTypeContacts;
  return {AddAssetWritten, std::string()};
}

OutputFileResult VCFAssetFolder::Append(const std::string& path, std::string_view bytes, int* error) {
  // The merged file stays open for the pass; a file named after a contact
  // is opened for each contact of that name.
  AppendedFile& file = mergeContacts ? merged_ : named_[path];
  if (!mergeContacts) lastNamed_ = &file;
  // Made new with its first item in a store made new, never one found there.
  if (!OpenAppendedFile(path, file, {}, 0, error)) return OutputFileResult::OpenFailed;
  StreamedOutputFile item;
  OutputFileResult written = item.Append(file, error);
  if (written == OutputFileResult::Written) {
    if (item.Write(bytes)) {
      written = item.Close(error);
    } else {
      if (error) *error = item.Error();
      item.Abandon();
      written = OutputFileResult::WriteFailed;
    }
  }
  // A file found lost here takes this contact with the others it held, and a
  // failed close this contact: the driver counts them failed once
  // (TakeLostItems), so it is not failed here too.
  // The item's own close looked at the file just now; the folder's end looks at the rest.
  if (!mergeContacts) file.Close(false);
  return written;
}

void VCFAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                              std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  // A failed close, or a file lost, is told by the driver with the items it costs.
  merged_.Close();
  DirectoryAssetFolder::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

void VCFAssetFolder::CheckWrittenAtEnd() {
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    merged_.CheckAtEnd();
  }
  DirectoryAssetFolder::CheckWrittenAtEnd();
}

std::int64_t VCFAssetFolder::TakeItemsFoundAgain() {
  std::int64_t found = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(folderMutex);
    found = merged_.TakeFoundAgain();
  }
  return found + DirectoryAssetFolder::TakeItemsFoundAgain();
}

LostItems VCFAssetFolder::TakeLostItems() {
  if (LostItems lost = merged_.TakeLost(); lost.Any()) return lost;
  // Only the file of the contact just written can have been found lost.
  if (lastNamed_)
    if (LostItems lost = std::exchange(lastNamed_, nullptr)->TakeLost(); lost.Any()) return lost;
  return DirectoryAssetFolder::TakeLostItems();
}

std::wstring VCFAssetFolder::MapFileName(std::shared_ptr<IAsset> asset) {
  return (mergeContacts ? GetName(true) : asset->GetItemName()) + L".vcf";
}

std::string VCFAssetFolder::GetDataLocation() {
  return mergeContacts ? MergedFileAt(FilePathIn(MapFileName(nullptr))) : DirectoryAssetFolder::GetDataLocation();
}

bool VCFAssetFolder::DataLocationInPlace() {
  return !(mergeContacts && merged_.Lost()) && DirectoryAssetFolder::DataLocationInPlace();
}

bool VCFAssetFolder::ShouldHandleThisFile(const std::string& path) { return HasExtensionIgnoringCase(path, ".vcf"); }

VCFAssetFolderIterator::VCFAssetFolderIterator(std::shared_ptr<IProgressPresenter> presenter,
                                               std::shared_ptr<ICancelable> cancelable,
                                               std::shared_ptr<ILogger> logger,
                                               std::shared_ptr<VCFAssetFolder> folder)
    : DirectoryFolderIterator(std::move(presenter), std::move(cancelable), std::move(logger), folder),
      vcfFolder_(std::move(folder)) {}

bool VCFAssetFolderIterator::Accepts(const std::string& path) { return vcfFolder_->ShouldHandleThisFile(path); }

std::shared_ptr<IAsset> VCFAssetFolderIterator::MakeAsset(const std::string& path) {
  return std::make_shared<VCFContactAsset>(path);
}

}  // namespace OrvaneMIMEEngineCommon
