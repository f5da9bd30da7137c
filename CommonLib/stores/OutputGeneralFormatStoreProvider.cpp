#include "stores/OutputGeneralFormatStoreProvider.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <unordered_set>

#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OrvaneLogger.h"
#include "core/TextConversion.h"
#include "stores/DirectoryAssetStore.h"
#include "stores/UnwritableFolder.h"
#include "stores/ics/ICSAssetStore.h"
#include "stores/notes/TextNoteAssetStore.h"
#include "stores/vcf/VCFAssetStore.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// kSlotKinds and kSlotNames are read by the same index, so their orders must stay matched: slot 3
// is the note kind and "Notes".
constexpr std::int32_t kSlotKinds[] = {AssetKindEmail, AssetKindContact, AssetKindCalendarEvent, AssetKindNote,
                                       AssetKindTask};
const wchar_t* const kSlotNames[] = {L"Mails", L"Contacts", L"Calendar", L"Notes", L"Tasks"};

// Whether the folder's parents lead to its store's root, as MapAssetFolderRelative walks them.
bool ReachesSourceRoot(const std::shared_ptr<IAssetFolder>& folder) {
  auto store = folder->GetStore();
  // Without a store, root is nullptr; the walk then runs to the top and the result is false.
  auto root = store ? store->GetRootFolder(folder->GetFolderType()) : nullptr;
  std::shared_ptr<IAssetFolder> current = folder;
  std::unordered_set<std::string> seen;
  // MetBefore reports a folder met again, so a parent chain that loops ends false instead of
  // walking forever.
  for (; current && current != root; current = current->GetParent())
    if (AssetStoreBase::MetBefore(current, seen)) return false;
  // True only when the walk stopped at the root rather than running out of parents.
  return current != nullptr;
}

}  // namespace

OutputGeneralFormatStoreProvider::OutputGeneralFormatStoreProvider(
    const std::string& rootPath, GeneralFormatMail mail, std::vector<std::int32_t> mergeTypeList,
    std::vector<std::int32_t> defaultFolderTypeList, bool topFolderPerSourceStore,
    std::shared_ptr<OVFileSystem::OutputAnchor> outputFolder)
    : rootPath(rootPath),
      outputFolder(std::move(outputFolder)),
      mergeTypeList(std::move(mergeTypeList)),
      defaultFolderTypeList(std::move(defaultFolderTypeList)),
      mail(mail),
      topFolderPerSourceStore(topFolderPerSourceStore) {
  // These are planned paths only; MakeStoreFolder replaces a slot's path with the folder it
  // actually made.
  for (std::size_t i = 0; i < kKinds; ++i) outputs[i].path = PlannedOutputPath(rootPath, kSlotNames[i], L"");
}

OutputGeneralFormatStoreProvider::~OutputGeneralFormatStoreProvider() = default;

int OutputGeneralFormatStoreProvider::Slot(std::int32_t assetKind) {
  for (std::size_t i = 0; i < kKinds; ++i)
    if (kSlotKinds[i] == assetKind) return static_cast<int>(i);
  return -1;
}

bool OutputGeneralFormatStoreProvider::Merges(std::int32_t assetKind) const {
  return std::find(mergeTypeList.begin(), mergeTypeList.end(), assetKind) != mergeTypeList.end();
}

bool OutputGeneralFormatStoreProvider::GoesToDefaultFolder(std::int32_t assetKind) const {
  return std::find(defaultFolderTypeList.begin(), defaultFolderTypeList.end(), assetKind) !=
         defaultFolderTypeList.end();
}

std::string OutputGeneralFormatStoreProvider::GetOutputPath(std::int32_t assetKind) const {
  const int slot = Slot(assetKind);
  return slot < 0 ? std::string() : outputs[slot].path;
}

// Every format has a store for each of these kinds.
bool OutputGeneralFormatStoreProvider::HasStoreFor(std::int32_t assetKind, std::int32_t) {
  // The format code is ignored: every format has these same five kinds.
  return assetKind == AssetKindEmail || assetKind == AssetKindContact || assetKind == AssetKindCalendarEvent ||
         assetKind == AssetKindTask || assetKind == AssetKindNote;
}

// What the stores MakeStore makes call.
RenderRequest OutputGeneralFormatStoreProvider::RenderAheadFor(std::int32_t assetKind) {
  // Events and tasks are both rendered as iCalendar; mail uses the format's own form, and any
  // other kind gets an empty request.
  switch (assetKind) {
    case AssetKindEmail: return {mail.mailForm};
    case AssetKindContact: return {RenderForm::VCard, mail.vCardFormat};
    case AssetKindCalendarEvent:
    case AssetKindTask: return {RenderForm::ICalendar};
    case AssetKindNote: return {RenderForm::NoteText};
    default: return {};
  }
}

std::shared_ptr<IAssetStoreMutable> OutputGeneralFormatStoreProvider::MakeStore(std::int32_t assetKind,
                                                                                const std::string& path, bool merge) {
  // Contact, event, task and note stores are built here, in memory and honoring the merge flag; a
  // task store differs from an event store only by its last argument. Mail falls through to the
  // format's maker, named after the last element of `path`.
  if (!HasStoreFor(assetKind, mail.formatCode)) return nullptr;
  switch (assetKind) {
    case AssetKindContact:
      return std::make_shared<VCFAssetStore>(path, path, L"", mail.vCardFormat, merge, ":memory:");
    case AssetKindCalendarEvent:
      return std::make_shared<ICSAssetStore>(path, path, L"", merge, ":memory:", false);
    case AssetKindTask:
      return std::make_shared<ICSAssetStore>(path, path, L"", merge, ":memory:", true);
    case AssetKindNote:
      return std::make_shared<TextNoteAssetStore>(path, path, L"", merge, ":memory:");
    default:
      break;
  }
  if (!mail.makeStore) return nullptr;
  return mail.makeStore(path, ToWString(std::filesystem::path(path).filename().string()));
}

std::int32_t OutputGeneralFormatStoreProvider::CreateStoreForType(std::int32_t assetKind) {
  const int slot = Slot(assetKind);
  if (slot < 0) return 2;
  Output& output = outputs[slot];
  if (output.failedOpen) return 2;
  // Answering 0 early keeps each store folder to one per run.
  if (output.store) return 0;
  if (!HasStoreFor(assetKind, mail.formatCode) || (assetKind == AssetKindEmail && !mail.makeStore)) return 2;
  // The store's folder is made here, new: whatever is found under its name
  // was not made by this run and is left alone for the next free name.
  const int made = MakeStoreFolder(slot);
  std::shared_ptr<IAssetStoreMutable> store;
  StoreOpenResult opened = StoreOpenResult::Failed;
  if (made == 0) {
    store = MakeStore(assetKind, output.path, Merges(assetKind));
    if (!store) return 2;
    opened = store->Open({.writable = true, .outputFolder = outputFolder, .madeNew = true});
  }
  if (opened != StoreOpenResult::Loaded) {
    // Never used: its items fail, one by one, with the cause, through the stand-in folder.
    const auto directory = std::dynamic_pointer_cast<DirectoryAssetStore>(store);
    output.failedOpen = UnwritableFolder::ForStore(output.path, made != 0 ? made : directory ? directory->OpenError() : 0);
    return static_cast<std::int32_t>(opened);
  }
  output.store = std::move(store);
  return 0;
}

int OutputGeneralFormatStoreProvider::MakeStoreFolder(int slot) {
  // The root is the caller's, as the output folder is, made when missing; or
  // the run's own, made new.
  if (!rootMade) {
    // On failure rootMade stays false, so the next kind that needs a store tries making the root
    // again.
    if (const int error = MakeProviderRoot(outputFolder.get(), rootPath, newRoot)) return error;
    rootMade = true;
  }
  int error = 0;
  const std::string made =
      MakeNewFolderUnderFreeName(outputFolder.get(), rootPath, WStringToUTF8(kSlotNames[slot]), std::string(), nullptr,
                                 &error);
  // A failure that left no errno becomes EIO, because the caller takes 0 as success.
  if (made.empty()) return error != 0 ? error : EIO;
  outputs[slot].path = made;
  return 0;
}

std::shared_ptr<IAssetFolderMutable> OutputGeneralFormatStoreProvider::GetTargetFolder(
    std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IAsset> asset, bool useDefaultFolder) {
  if (!asset) return nullptr;
  const std::int32_t kind = asset->GetAssetType();
  const int slot = Slot(kind);
  if (slot < 0) return nullptr;
  if (CreateStoreForType(kind) != 0) return outputs[slot].failedOpen;
  Output& output = outputs[slot];
  auto& store = output.store;

  auto sourceStore = sourceFolder ? sourceFolder->GetStore() : nullptr;
  // The key is the source store, or nullptr for items without a source folder. Its top folder is
  // made once; with topFolderPerSourceStore it is a new subfolder named after the source store and
  // made unique.
  auto entry = output.folderMap.find(sourceStore);
  if (entry == output.folderMap.end()) {
    std::shared_ptr<IAssetFolderMutable> top = store->GetRootFolderMutable();
    if (topFolderPerSourceStore && top) {
      const std::wstring name = top->MakeUniqueSubFolderName(sourceStore ? sourceStore->GetName() : L"", 0);
      top = top->CreateAssetFolder(name, FolderTypeSubFolder, sourceFolder ? sourceFolder->GetId() : std::string());
    }
    entry = output.folderMap.emplace(sourceStore, top).first;
  }

  // Tested after the top entry exists, so a source store whose items all go to the default folder
  // still gets its top folder. Mail reaches the default folder only through `useDefaultFolder`.
  if (useDefaultFolder || (kind != AssetKindEmail && GoesToDefaultFolder(kind)))
    return store->GetDefaultFolderMutable(kind, true);
  // The cache hits only for the very same source folder object; an item without a source folder
  // never hits.
  if (sourceFolder && sourceFolder == output.lastSource) return output.lastTarget;
  auto target = store->MapAssetFolderRelative(sourceFolder, entry->second, true);
  // Cleared before deciding, so a folder that is not kept also drops the earlier pair, and the
  // cache never answers with an older mapping.
  output.lastSource.reset();
  output.lastTarget.reset();
  // A folder whose chain misses its root is reported on every mapping, and one
  // made elsewhere (its mirror failed) is tried again for every item: neither is
  // kept. Otherwise a second mapping would only look up what the first one made.
  if (target && ReachesSourceRoot(sourceFolder) &&
      store->MapAssetFolderRelative(sourceFolder, entry->second, false) == target) {
    output.lastSource = sourceFolder;
    output.lastTarget = target;
  }
  return target;
}

std::vector<std::shared_ptr<IAssetStore>> OutputGeneralFormatStoreProvider::GetStores() {
  std::vector<std::shared_ptr<IAssetStore>> stores;
  for (const auto& output : outputs)
    if (output.store) stores.push_back(output.store);
  return stores;
}

std::int32_t OutputGeneralFormatStoreProvider::CloseStores(std::shared_ptr<IProgressPresenter> presenter,
                                                           std::shared_ptr<ILogger> logger) {
  for (const auto& output : outputs)
    if (output.store) output.store->Close(presenter, logger);
  // The answer is 0 whatever each store's Close does.
  return 0;
}

// Asks whether a new entry may be made at the root path through the output folder's anchor; the
// answer comes from NewEntryRefusal.
int OutputGeneralFormatStoreProvider::OutputRefusal() { return OVFileSystem::NewEntryRefusal(outputFolder.get(), rootPath); }

}  // namespace OrvaneMIMEEngineCommon
