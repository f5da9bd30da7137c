#include "assets/pst/PSTAssetFolder.h"

#include <exception>
#include <stdexcept>

#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/hex.h"

namespace OrvaneMIMEEngineCommon {

namespace {

const wchar_t* const kNoName = L"-- No Name --";

struct ClassType {
  const wchar_t* containerClass;
  std::int32_t folderType;
};

// Compared whole and with exact case, in this order.
constexpr ClassType kContainerClasses[] = {
    {L"IPF.Note", FolderTypeMail},         {L"IPF.Imap", FolderTypeMail},         {L"IPF.Appointment", FolderTypeCalendar},
    {L"IPF.Contact", FolderTypeContacts},  {L"IPF.Journal", FolderTypeJournal},   {L"IPF.StickyNote", FolderTypeNotes},
    {L"IPF.Task", FolderTypeTasks},
};

}  // namespace

PSTAssetFolder::PSTAssetFolder(std::shared_ptr<pstdb::folder> pstFolder, std::weak_ptr<PSTAssetStore> store,
                               std::weak_ptr<IAssetFolderMutable> parent, const std::wstring& name)
    : AssetFolderBase(name.empty() ? ReadDisplayName(pstFolder.get()) : name, std::string(), store, parent, false),
      pstFolder(std::move(pstFolder)),
      pstStore_(std::move(store)) {
  if (!this->pstFolder) return;
  const auto& bag = this->pstFolder->get_property_bag();
  if (bag.has_property(pstdb::tag_container_class)) {
    const std::int32_t type = FolderTypeOfContainerClass(pstdb::read_prop_wstring(bag, pstdb::tag_container_class));
    if (type != 0) folderType = type;
  }
}

PSTAssetFolder::~PSTAssetFolder() = default;

std::wstring PSTAssetFolder::ReadDisplayName(pstdb::folder* folder) {
  if (!folder) return kNoName;
  const auto& bag = folder->get_property_bag();
  if (!bag.has_property(pstdb::tag_display_name)) return kNoName;
  return pstdb::read_prop_wstring(bag, pstdb::tag_display_name);
}

std::int32_t PSTAssetFolder::FolderTypeOfContainerClass(const std::wstring& containerClass) {
  for (const auto& entry : kContainerClasses)
    if (containerClass == entry.containerClass) return entry.folderType;
  return 0;
}

std::wstring PSTAssetFolder::ContainerClassOfFolderType(std::int32_t type) {
  switch (type) {
    case FolderTypeCalendar:
      return L"IPF.Appointment";
    case FolderTypeContacts:
      return L"IPF.Contact";
    case FolderTypeJournal:
      return L"IPF.Journal";
    case FolderTypeMail:
      return L"IPF.Note";
    case FolderTypeNotes:
      return L"IPF.StickyNote";
    case FolderTypeTasks:
      return L"IPF.Task";
    default:
      return std::wstring();
  }
}

std::int32_t PSTAssetFolder::RefreshAssetCount() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  std::int64_t count = 0;
  if (pstFolder) {
    const auto& bag = pstFolder->get_property_bag();
    if (bag.has_property(pstdb::tag_content_count))
      count = static_cast<std::int32_t>(bag.value_u32(pstdb::tag_content_count));
  }
  assetCount.store(count);
  return 0;
}

std::int32_t PSTAssetFolder::LoadSubFolders() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  auto owner = pstStore_.lock();
  if (subFoldersLoaded || !pstFolder || !owner) {
    subFoldersLoaded = true;
    return 0;
  }
  // Marked first: naming a child below asks for the children, which must not
  // start the walk again. A damaged table ends the walk with what was listed.
  subFoldersLoaded = true;
  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  const std::wstring ownName = GetName(true);
  auto report = [&](const std::wstring& what, std::uint32_t nid, const std::exception& e) {
    owner->ReportSkippedFolder(what + L" of folder \"" + ownName + L"\" (node " +
                               UTF8ToWString(pstdb::to_hex(pstFolder->get_id())) + L"): node " +
                               UTF8ToWString(pstdb::to_hex(nid)) + L": " + DescribePSTError(e));
  };

  pstdb::table* hierarchy = nullptr;
  try {
    hierarchy = &pstFolder->hierarchy_table();
  } catch (const std::exception& e) {
    // A folder without a hierarchy table simply has no sub-folders; a
    // damaged one is reported.
    if (!dynamic_cast<const pstdb::key_not_found<unsigned int>*>(&e))
      report(L"Skipped damaged hierarchy table", (pstFolder->get_id() & ~0x1Fu) | 0x0D, e);
    return 0;
  }
  const auto db = pstFolder->get_db();
  const std::uint64_t rows = hierarchy->size();
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::uint32_t nid = 0;
    try {
      nid = hierarchy->row_id_at(row);
    } catch (const std::exception& e) {
      report(L"Skipped damaged hierarchy row " + std::to_wstring(row), 0, e);
      continue;
    }
    if ((nid & 0x1F) != 0x02) continue;  // search folders and other rows are not listed
    try {
      auto child = pstdb::make_folder_ptr(db, pstdb::lookup_node_view(db, nid), pstFolder);
      std::wstring childName = ReadDisplayName(child.get());
      // Two siblings of one name would share one id: the later one gets a
      // unique name so both sub-trees are listed.
      childName = MakeUniqueSubFolderName(childName, 0);
      auto assetFolder = std::make_shared<PSTAssetFolder>(child, pstStore_, self, childName);
      assetFolder->RefreshAssetCount();
      AddSubFolder(assetFolder);
    } catch (const std::exception& e) {
      report(L"Skipped damaged sub-folder", nid, e);
    }
  }
  return 0;
}

std::shared_ptr<IAssetIterator> PSTAssetFolder::CreateIterator(std::int32_t flags,
                                                               std::shared_ptr<IProgressPresenter> presenter,
                                                               std::shared_ptr<ICancelable> cancelable,
                                                               std::shared_ptr<ILogger> logger) {
  if (flags != 0) return nullptr;
  auto self = std::static_pointer_cast<PSTAssetFolder>(shared_from_this());
  return std::make_shared<PSTAssetFolderIterator>(std::move(presenter), std::move(cancelable), std::move(logger),
                                                  std::move(self));
}

std::shared_ptr<IAssetFolderMutable> PSTAssetFolder::CreateAssetFolder(const std::wstring& childName,
                                                                       std::int32_t type, const std::string& id) {
  if (auto existing = GetSubFolderMutableByName(childName)) return existing;
  // The wrapper root has no folder of the file to create in.
  if (!pstFolder) return nullptr;
  const std::wstring name = childName.empty() ? std::wstring(L"-- NO NAME --") : childName;
  auto created = CreatePSTFolder(pstFolder, name, ContainerClassOfFolderType(type));
  if (!created) return nullptr;
  auto child = std::make_shared<PSTAssetFolder>(created, pstStore_,
                                                std::static_pointer_cast<IAssetFolderMutable>(shared_from_this()),
                                                std::wstring());
  child->RefreshAssetCount();
  AddSubFolder(child);
  AssetFolderBase::CreateAssetFolder(name, type, id);
  return child;
}

bool PSTAssetFolder::BeginWrite(std::shared_ptr<IAssetFolder> sourceFolder,
                                std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  return AssetFolderBase::BeginWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

void PSTAssetFolder::EndWrite(std::shared_ptr<IAssetFolder> sourceFolder, std::shared_ptr<IProgressPresenter> presenter,
                              std::shared_ptr<ILogger> logger) {
  // Saving and committing the file come with the PST writing side.
  AssetFolderBase::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

AddAssetResult PSTAssetFolder::AddAsset(std::shared_ptr<IAsset>, std::shared_ptr<IProgressPresenter>,
                                        std::shared_ptr<ILogger>, std::shared_ptr<ICancelable>, const std::wstring&) {
  // Writing items into a file comes with the PST writing side; nothing is written.
  return {AddAssetError, std::string()};
}

std::wstring PSTAssetFolder::MapFileName(const std::wstring&) {
  throw std::runtime_error("PSTAssetFolder::MapFileName : Not implemented.");
}

bool PSTAssetFolder::ShouldHandleThisFile(const std::string&) {
  throw std::runtime_error("PSTAssetFolder::ShouldHandleThisFile : Not implemented.");
}

std::shared_ptr<pstdb::folder> PSTAssetFolder::CreatePSTFolder(std::shared_ptr<pstdb::folder> parent,
                                                               const std::wstring& name, const std::wstring&) {
  if (!parent) return nullptr;
  try {
    return parent->find_sub_folder_by_name(name);
  } catch (const std::exception&) {
    // Creating folders in a file comes with the PST writing side.
    return nullptr;
  }
}

std::shared_ptr<pstdb::message> PSTAssetFolder::CreatePSTMessage(std::shared_ptr<pstdb::folder>,
                                                                 const std::wstring&) {
  // Creating messages in a file comes with the PST writing side.
  return nullptr;
}

}  // namespace OrvaneMIMEEngineCommon
