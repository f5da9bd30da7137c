#include "stores/OutputMSEStoreProvider.h"

#include <cerrno>
#include <filesystem>
#include <unordered_set>

#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"
#include "core/ErrorOutput.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/TextConversion.h"
#include "stores/UnwritableFolder.h"
#include "stores/entourage/MSEAssetStore.h"
#include "stores/entourage/MSEArchivePackage.h"

namespace OrvaneMIMEEngineCommon {

OutputMSEStoreProvider::OutputMSEStoreProvider(const std::string& root, const std::wstring& displayName,
                                               bool topFolderPerSourceStore, bool archivePerSourceStore,
                                               std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder)
    : root(root),
      outputFolder(std::move(outputFolder)),
      topFolderPerSourceStore(topFolderPerSourceStore),
      archivePerSourceStore(archivePerSourceStore),
      displayName(displayName) {}

OutputMSEStoreProvider::~OutputMSEStoreProvider() = default;

namespace {

// Long enough to tell names apart, short enough that a " (n)" after it is
// never cut off again by the file-name cleaning.
constexpr std::size_t kUniqueBaseBytes = 100;

std::wstring NumberedFolderName(std::wstring base, std::uint64_t n) {
  while (WStringToUTF8(base).size() > kUniqueBaseBytes) base.pop_back();
  return NumberedName(base, n);
}

}  // namespace

std::shared_ptr<IAssetFolderMutable> OutputMSEStoreProvider::MailFolderFor(
    const std::shared_ptr<IAssetFolder>& source, const std::shared_ptr<IAssetFolderMutable>& base) {
  if (!base) return nullptr;
  auto sourceStore = source->GetStore();
  auto sourceRoot = sourceStore ? sourceStore->GetRootFolder(source->GetFolderType()) : nullptr;
  std::vector<std::shared_ptr<IAssetFolder>> chain;
  std::unordered_set<std::string> seen;
  for (auto current = source; current && current != sourceRoot; current = current->GetParent()) {
    if (AssetStoreBase::MetBefore(current, seen)) return nullptr;  // a loop in a damaged file
    chain.push_back(current);
  }
  auto dest = base;
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    const auto& folder = *level;
    const auto key = std::make_pair(sourceStore, folder->GetId());
    if (auto known = mailFolders.find(key); known != mailFolders.end()) {
      dest = known->second;
      continue;
    }
    std::wstring name = folder->GetName(true);
    if (folder->GetFolderType() == FolderTypeStoreRoot) {
      auto folderStore = folder->GetStore();
      if (folderStore) name = folderStore->GetName();
    }
    name = AssetFolderBase::SafeFolderName(name);
    // The folder asks for a cleaned name and answers the child it already has
    // under that name: a child made for another source folder means the
    // next numbered name.
    std::shared_ptr<IAssetFolderMutable> child = dest->CreateAssetFolder(name, FolderTypeMail, folder->GetId());
    // A folder that could not be made stands for its whole sub-tree.
    if (child == dest) return dest;
    for (std::uint64_t n = 1; child && mailFoldersMade.count(child); ++n)
      child = dest->CreateAssetFolder(NumberedFolderName(CleanFileName(name), n), FolderTypeMail, folder->GetId());
    if (!child) return nullptr;
    mailFolders.emplace(key, child);
    mailFoldersMade.insert(child);
    dest = child;
  }
  return dest;
}

// Mail goes to mbox folders, contacts to the archive's vCard folder (option 2),
// events to its iCalendar folder; nothing else has a place.
RenderRequest OutputMSEStoreProvider::RenderAheadFor(std::int32_t assetKind) {
  switch (assetKind) {
    case AssetKindEmail: return {RenderForm::MboxEntry};
    case AssetKindContact: return {RenderForm::VCard, 2};
    case AssetKindCalendarEvent: return {RenderForm::ICalendar};
    default: return {};
  }
}

std::shared_ptr<IAssetFolderMutable> OutputMSEStoreProvider::GetTargetFolder(std::shared_ptr<IAssetFolder> sourceFolder,
                                                                             std::shared_ptr<IAsset> asset,
                                                                             bool useDefaultFolder) {
  if (!sourceFolder || !asset) return nullptr;
  // Journal entries and items of no known kind have no place in any output:
  // the driver logs each as unmapped.
  if (const std::int32_t kind = asset->GetAssetType(); kind == AssetKindJournal || kind == AssetKindGeneric)
    return nullptr;
  auto sourceStore = sourceFolder->GetStore();
  std::shared_ptr<MSEAssetStore> archive;
  auto found = archives.find(sourceStore);
  if (archives.empty() || (found == archives.end() && archivePerSourceStore)) {
    const auto failedKey = archivePerSourceStore ? sourceStore : nullptr;
    if (auto stand = failed.find(failedKey); stand != failed.end()) return stand->second;
    bool opened = false;
    int error = 0;
    // Room for the suffix and a number in brackets.
    const std::string base = FitPathElement(root, WStringToUTF8(SafePathElement(displayName)), 4 + 24);
    // The archive's folder is the caller's, as the output folder is, made when
    // missing; or the run's own, made new.
    std::string path = (std::filesystem::path(root) / (base + ".rge")).string();
    error = MakeProviderRoot(outputFolder.get(), root, newRoot);
    newRoot = false;  // made: later packages go beside the first
    if (error == 0)
      MakeUnderFreeName(root, base, ".rge", [&](const std::string& candidate) {
        path = candidate;  // the last one tried names the failure
        // The package is made new here: one found under its name, or with one
        // of its files, is someone else's and the next free name is taken.
        error = OVFileSystem::CreateNewFolder(outputFolder.get(), candidate);
        if (error != 0) return error;
        archive = std::make_shared<MSEAssetStore>(
            candidate, UTF8ToWString(std::filesystem::path(candidate).filename().string()), ":memory:");
        // A package without its skeleton files is no archive: its items fail
        // with an ERROR line and the cause instead of being written where nothing reads them.
        opened = archive->Open({.writable = true, .outputFolder = outputFolder, .madeNew = true}) ==
                 StoreOpenResult::Loaded;
        error = opened ? archive->PackageError() : archive->OpenError();
        if (opened && error == 0) return 0;
        if (opened) archive->Close(nullptr, nullptr);
        opened = false;
        if (NameTakenByOther(error))
          ErrorPrintf("Archive name taken (%s): %s not used\n", FileErrorText(error).c_str(), candidate.c_str());
        return error != 0 ? error : EIO;
      });
    if (!opened) {
      // Remembered: a package per item would fill the folder with failed archives.
      return failed.emplace(failedKey, UnwritableFolder::ForStore(path, error)).first->second;
    }
    archives.emplace(sourceStore, archive);
    stores.push_back(archive);
  } else if (archivePerSourceStore) {
    archive = found->second;
  } else {
    archive = archives.begin()->second;
  }

  const std::int32_t kind = asset->GetAssetType();
  if (kind == AssetKindContact || kind == AssetKindCalendarEvent || useDefaultFolder)
    return archive->GetDefaultFolderMutable(kind, true);
  if (topFolderPerSourceStore && !archivePerSourceStore) {
    auto top = topFolders.find(sourceStore);
    if (top == topFolders.end()) {
      auto archiveRoot = archive->GetRootFolderMutable();
      if (!archiveRoot) return nullptr;
      const std::wstring name = archiveRoot->MakeUniqueSubFolderName(sourceStore ? sourceStore->GetName() : L"", 4);
      top = topFolders.emplace(sourceStore, archiveRoot->CreateAssetFolder(name, FolderTypeSubFolder,
                                                                           sourceFolder->GetId()))
                .first;
    }
    return MailFolderFor(sourceFolder, top->second);
  }
  // Mail found in a calendar or contacts folder is still mail: it goes to the
  // mirror of its folder, not to the archive's Calendar or Contacts.
  return MailFolderFor(sourceFolder, archive->GetDefaultFolderMutable(AssetKindEmail, true));
}

std::vector<std::shared_ptr<IAssetStore>> OutputMSEStoreProvider::GetStores() { return stores; }

std::int32_t OutputMSEStoreProvider::CloseStores(std::shared_ptr<IProgressPresenter> presenter,
                                                 std::shared_ptr<ILogger> logger) {
  for (const auto& store : stores) {
    try {
      store->Close(presenter, logger);
    } catch (...) {
      // One archive that cannot close does not keep the others open.
    }
  }
  return 0;
}

int OutputMSEStoreProvider::OutputRefusal() { return OVFileSystem::NewEntryRefusal(outputFolder.get(), root); }

}  // namespace OrvaneMIMEEngineCommon
