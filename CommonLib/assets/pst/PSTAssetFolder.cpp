#include "assets/pst/PSTAssetFolder.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/ControlCharacters.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_tags.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/hex.h"
#include "pstwrite/PSTMessageCopy.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

namespace {

const wchar_t* const kNoName = L"-- No Name --";

// Whether a folder has anything to convert or list below it.
bool HasItemsOrFolders(pstdb::folder& folder, PSTAssetStore& store) {
  for (auto table : {&pstdb::folder::contents_table, &pstdb::folder::hierarchy_table}) {
    try {
      if ((folder.*table)().size() > 0) return true;
    } catch (const std::exception&) {
      // no such table, or one that cannot be read
    }
  }
  return !store.GetChildNodes(folder.get_id(), pstdb::nid_type_message).empty() ||
         !store.GetChildNodes(folder.get_id(), pstdb::nid_type_folder).empty();
}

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

// An empty name would give the folder its parent's path, and the walk would
// take it for the parent met again and leave its whole sub-tree out.
std::wstring NameOrNoName(const std::wstring& name) { return name.empty() ? std::wstring(kNoName) : name; }

}  // namespace

PSTAssetFolder::PSTAssetFolder(std::shared_ptr<pstdb::folder> pstFolder, std::weak_ptr<PSTAssetStore> store,
                               std::weak_ptr<IAssetFolderMutable> parent, const std::wstring& name)
    : AssetFolderBase(NameOrNoName(name.empty() ? ReadDisplayName(pstFolder.get()) : name), std::string(), store,
                      parent, false),
      pstFolder(std::move(pstFolder)),
      pstStore_(std::move(store)) {
  if (!this->pstFolder) return;
  const auto& bag = this->pstFolder->get_property_bag();
  if (bag.has_property(tag_container_class)) {
    const std::int32_t type = FolderTypeOfContainerClass(pstdb::read_prop_wstring(bag, tag_container_class));
    if (type != 0) folderType = type;
  }
}

PSTAssetFolder::~PSTAssetFolder() = default;

std::wstring PSTAssetFolder::NameRowDisagrees(const std::wstring& name, pstdb::table& hierarchy, std::uint64_t row) {
  std::wstring listed;
  try {
    const auto cells = hierarchy[row];
    if (cells.has_property(tag_display_name)) listed = pstdb::read_prop_wstring(cells, tag_display_name);
  } catch (const std::exception&) {
    return std::wstring();  // a row too damaged to say anything
  }
  if (listed.empty() || listed == name) return std::wstring();
  return L"its properties name it \"" + EscapeControlCharacters(name) +
         L"\", its row in its parent's list of sub-folders \"" + EscapeControlCharacters(listed) + L"\"";
}

std::wstring PSTAssetFolder::SharedPropertiesCause(std::uint32_t other) {
  return L"its properties may be another folder's: its entry and that of node " + UTF8ToWString(pstdb::to_hex(other)) +
         L" name the same block";
}

std::int32_t PSTAssetFolder::RowFolderType(pstdb::table& hierarchy, std::uint64_t row) {
  try {
    const auto cells = hierarchy[row];
    if (cells.has_property(tag_container_class))
      return FolderTypeOfContainerClass(pstdb::read_prop_wstring(cells, tag_container_class));
  } catch (const std::exception&) {
    // a row too damaged to say
  }
  return 0;
}

std::wstring PSTAssetFolder::ReadDisplayName(pstdb::folder* folder) {
  if (!folder) return kNoName;
  const auto& bag = folder->get_property_bag();
  if (!bag.has_property(tag_display_name)) return kNoName;
  return pstdb::read_prop_wstring(bag, tag_display_name);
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
    if (bag.has_property(tag_content_count)) {
      count = static_cast<std::int32_t>(bag.value_u32(tag_content_count));
      storedCount_.store(count);
    }
    count = CountDeliveredItems(count);
  }
  assetCount.store(count);
  return 0;
}

std::int64_t PSTAssetFolder::CountDeliveredItems(std::int64_t stored) {
  // The stored count is not always what a conversion finds: a file left
  // mid-write has message nodes its table and count do not show yet, and a
  // count may be stale. A folder counted 0 that holds such a message would be
  // hidden as empty and never converted.
  auto owner = pstStore_.lock();
  if (!owner || !owner->FindsUnlistedNodes()) return stored;
  // A count that agrees with the messages naming the folder as their parent
  // is taken as it is in a file that opened without damage: opening every
  // folder's table to check it costs about half again of a load's time.
  const std::uint32_t id = pstFolder->get_id();
  if (stored >= 0 && !owner->HasOpenWarnings() &&
      owner->GetChildNodes(id, pstdb::nid_type_message).size() == static_cast<std::uint64_t>(stored))
    return stored;
  std::uint64_t rows = 0;
  try {
    rows = pstFolder->contents_table().size();
  } catch (const std::exception&) {
    // a contents table that cannot be opened lists nothing, as for the iterator
  }
  try {
    std::vector<std::uint32_t> rowIds(static_cast<std::size_t>(rows));
    std::vector<std::uint64_t> holes;
    const std::size_t unlisted = FindUnlistedMessages(rowIds, holes).size();
    // Holes no unlisted message stands in for whose id is no message's
    // (a damaged row) hold no item: they are passed over, not counted.
    std::uint64_t namingNoMessage = 0;
    for (std::size_t i = std::min(unlisted, holes.size()); i < holes.size(); ++i) {
      const std::uint32_t id = rowIds[static_cast<std::size_t>(holes[i])];
      if (id != 0 && pstdb::get_nid_type(id) != pstdb::nid_type_message) ++namingNoMessage;
    }
    for (const std::uint64_t hole : holes) rowIds[static_cast<std::size_t>(hole)] = 0;
    // A message two rows list is delivered once.
    std::set<std::uint32_t> distinct(rowIds.begin(), rowIds.end());
    distinct.erase(0);
    const auto read = static_cast<std::uint64_t>(std::count_if(rowIds.begin(), rowIds.end(),
                                                                [](std::uint32_t id) { return id != 0; }));
    const std::uint64_t repeated = read - distinct.size();
    // A message another folder holds is written there.
    const auto elsewhere = static_cast<std::uint64_t>(std::count_if(
        distinct.begin(), distinct.end(), [&](std::uint32_t id) { return !WrittenByAnotherFolder(id).empty(); }));
    return static_cast<std::int64_t>(rows - repeated - namingNoMessage - elsewhere +
                                     (unlisted > holes.size() ? unlisted - holes.size() : 0));
  } catch (const std::exception&) {
    return static_cast<std::int64_t>(rows);
  }
}

std::vector<std::uint32_t> PSTAssetFolder::FindUnlistedMessages(std::vector<std::uint32_t>& rowIds,
                                                                std::vector<std::uint64_t>& holes,
                                                                std::map<std::uint32_t, std::uint32_t>* listedElsewhere,
                                                                std::map<std::uint32_t, std::uint32_t>* listedInstead) {
  auto owner = pstStore_.lock();
  if (!owner || !pstFolder || !owner->FindsUnlistedNodes()) return {};
  std::vector<std::uint32_t> children = owner->GetChildNodes(pstFolder->get_id(), pstdb::nid_type_message);
  std::set<std::uint32_t> listed;
  for (std::uint64_t row = 0; row < rowIds.size(); ++row) {
    if (rowIds[row] == 0) {
      try {
        rowIds[row] = pstFolder->contents_table().row_id_at(row);
      } catch (const std::exception&) {
        holes.push_back(row);  // its message, if any, is among those found below
        continue;
      }
    }
    if (!RowNamesHeldMessage(rowIds[row])) {
      holes.push_back(row);  // as above
      continue;
    }
    listed.insert(rowIds[row]);
  }
  if (children.empty()) return {};
  std::vector<std::uint32_t> unlisted;
  std::vector<std::uint32_t> leftovers;
  const auto& db = pstFolder->get_db();
  for (const std::uint32_t nid : children) {
    if (listed.count(nid)) continue;
    const std::uint32_t lister = owner->FolderListing(nid, pstFolder->get_id());
    if (lister == 0) {
      // Named only by what a damaged page held before (the tail past its
      // count, an older copy) and by no table: a message deleted since.
      if (db->node_known_only_from_history(nid))
        leftovers.push_back(nid);
      else
        unlisted.push_back(nid);
    } else if (const std::uint32_t instead = owner->ListedInPlaceOfParent(nid, pstFolder->get_id())) {
      // The tables swapped: written where its link says, as doubtful.
      unlisted.push_back(nid);
      if (listedInstead) listedInstead->emplace(nid, instead);
    } else if (listedElsewhere) {
      listedElsewhere->emplace(nid, lister);
    }
  }
  if (!leftovers.empty() && !leftoversTold_.exchange(true)) {
    std::wstring nodes;
    for (const std::uint32_t nid : leftovers)
      nodes += (nodes.empty() ? L"" : L", ") + UTF8ToWString(pstdb::to_hex(nid));
    owner->ReportSkippedFolder(L"Message node(s) " + nodes + L" of " + FolderWords(pstFolder->get_id()) +
                               L", found by their parent link, are known only from older entries of the node "
                               L"B-tree, and no contents table lists them: left over from deleted messages, passed "
                               L"over, not counted as items");
  }
  return unlisted;
}

bool PSTAssetFolder::RowNamesHeldMessage(std::uint32_t nid, std::optional<std::uint32_t>* parent) const {
  auto owner = pstStore_.lock();
  if (!owner || !pstFolder || !owner->FindsUnlistedNodes()) return true;
  if (pstdb::get_nid_type(nid) != pstdb::nid_type_message) return false;
  try {
    const std::uint32_t link = pstFolder->get_db()->lookup_node_info(nid).parent_nid;
    if (parent) *parent = link;
    return true;
  } catch (const std::exception&) {
    return false;  // not in the file, or a damaged page on its way: it cannot be opened either
  }
}

std::wstring PSTAssetFolder::WrittenByAnotherFolder(std::uint32_t nid, std::optional<std::uint32_t> link,
                                                   std::uint32_t* doubtedParent) const {
  auto owner = pstStore_.lock();
  if (!owner || !pstFolder || !owner->FindsUnlistedNodes()) return {};
  const auto& db = pstFolder->get_db();
  const std::uint32_t self = pstFolder->get_id();
  std::uint32_t parent = 0;
  try {
    parent = link ? *link : db->lookup_node_info(nid).parent_nid;
  } catch (const std::exception&) {
    return {};  // its reading says why
  }
  if (parent == self) return {};
  const std::uint32_t writer = owner->FolderWritingMessage(nid, self, parent);
  if (writer == self) {
    if (doubtedParent && owner->ParentLeavesUnlisted(nid, parent)) *doubtedParent = parent;
    return {};
  }
  if (writer == 0)
    return FolderWords(parent) +
           L" holds, outside the folder tree; passed over and not converted, as that folder is not";
  return FolderWords(writer) + (writer == parent ? L" holds" : L" lists too and writes") +
         L"; passed over, the message is written once, there";
}

std::wstring PSTAssetFolder::FolderWords(std::uint32_t nid) const {
  const auto& db = pstFolder->get_db();
  std::wstring name;
  try {
    name = L"\"" + ReadDisplayName(pstdb::make_folder_ptr(db, pstdb::lookup_node_view(db, nid), nullptr).get()) +
           L"\" ";
  } catch (const std::exception&) {
    // named by its node alone
  }
  return L"folder " + name + L"(node " + UTF8ToWString(pstdb::to_hex(nid)) + L")";
}

std::int32_t PSTAssetFolder::LoadSubFolders() {
  std::lock_guard<std::recursive_mutex> lock(folderMutex);
  auto owner = pstStore_.lock();
  if (subFoldersLoaded || !pstFolder || !owner) {
    const bool first = !subFoldersLoaded;
    subFoldersLoaded = true;
    if (first && owner && !GetParent()) AdoptDetachedFolders(*owner);  // the wrapper root
    return 0;
  }
  // Marked first: naming a child below asks for the children, which must not
  // start the walk again. A damaged table ends the walk with what was listed.
  subFoldersLoaded = true;
  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  const std::wstring ownName = GetName(true);
  auto report = [&](const std::wstring& what, std::uint32_t nid, const std::exception& e, std::int64_t items = 0) {
    owner->ReportSkippedFolder(what + L" of folder \"" + ownName + L"\" (node " +
                                   UTF8ToWString(pstdb::to_hex(pstFolder->get_id())) + L"): node " +
                                   UTF8ToWString(pstdb::to_hex(nid)) + L": " + DescribePSTError(e) +
                                   (items > 0 ? L"; " + std::to_wstring(items) +
                                                    (items == 1 ? L" item" : L" items") + L" of it not converted"
                                              : std::wstring()),
                               items);
  };

  pstdb::table* hierarchy = nullptr;
  try {
    hierarchy = &pstFolder->hierarchy_table();
  } catch (const std::exception& e) {
    // A folder without a hierarchy table lists no sub-folders; a damaged one
    // is reported. Either way its sub-folders are still found below by their
    // parent links.
    if (!dynamic_cast<const pstdb::key_not_found<unsigned int>*>(&e))
      report(L"Skipped damaged hierarchy table",
             pstdb::with_nid_type(pstFolder->get_id(), pstdb::nid_type_hierarchy_table), e);
  }
  const auto db = pstFolder->get_db();
  // The name a hierarchy row gives its folder; empty for none.
  const auto rowName = [&](std::optional<std::uint64_t> row) {
    try {
      if (!row) return std::wstring();
      const auto cells = (*hierarchy)[*row];
      if (cells.has_property(tag_display_name)) return pstdb::read_prop_wstring(cells, tag_display_name);
    } catch (const std::exception&) {
      // a row too damaged to name it
    }
    return std::wstring();
  };
  // "Skipped damaged sub-folder", with the name its row gives it: a folder
  // lost whole is still named where the user reads the log.
  const auto skippedWhat = [](const std::wstring& name) {
    return L"Skipped damaged sub-folder" + (name.empty() ? std::wstring() : L" \"" + EscapeControlCharacters(name) + L"\"");
  };
  // The item count a hierarchy row gives its folder; -1 for none.
  const auto rowItemCount = [&](std::uint64_t row) -> std::int64_t {
    try {
      const auto cells = (*hierarchy)[row];
      if (cells.has_property(tag_content_count)) return static_cast<std::int32_t>(cells.value_u32(tag_content_count));
    } catch (const std::exception&) {
      // a row too damaged to count
    }
    return -1;
  };
  // A sub-folder whose own properties cannot be read (its node cut off or
  // damaged) is kept under the name and class its row gives, when it still
  // has items or sub-folders to reach through its tables or parent links.
  auto addWithoutProperties = [&](std::uint32_t nid, std::optional<std::uint64_t> row, const std::wstring& cause) {
    try {
      auto child = pstdb::make_folder_without_properties(db, nid, pstFolder);
      if (!HasItemsOrFolders(*child, *owner)) return false;
      std::wstring childName;
      std::int32_t type = 0;
      if (row) {
        const auto cells = (*hierarchy)[*row];
        try {
          if (cells.has_property(tag_display_name)) childName = pstdb::read_prop_wstring(cells, tag_display_name);
          if (cells.has_property(tag_container_class))
            type = FolderTypeOfContainerClass(pstdb::read_prop_wstring(cells, tag_container_class));
        } catch (const std::exception&) {
          // a row as damaged as the folder: no name, no class
        }
      }
      auto assetFolder =
          std::make_shared<PSTAssetFolder>(child, pstStore_, self, MakeUniqueSubFolderName(NameOrNoName(childName), 0));
      if (type != 0) assetFolder->folderType = type;
      assetFolder->nameDamage_ = L"its properties could not be read (" + cause + L")";
      if (row) assetFolder->storedCount_.store(rowItemCount(*row));
      assetFolder->RefreshAssetCount();
      AddSubFolder(assetFolder);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  // Rows whose id names no node at all (a damaged row): the sub-folder each
  // listed may still be found by its parent link, and then stands in for it.
  struct RowNamingNothing {
    std::uint64_t row;
    std::uint32_t nid;
    std::wstring cause;
    std::int64_t items;
    std::wstring name;  // the row's
  };
  std::vector<RowNamingNothing> namingNothing;
  // Another node a row of the list gives `name` to; 0 for none. The names
  // are read once, at the first folder whose properties and row disagree.
  std::optional<std::multimap<std::wstring, std::uint32_t>> rowNames;
  const auto otherRowNamed = [&](const std::wstring& name, std::uint32_t nid) -> std::uint32_t {
    if (!hierarchy || name.empty()) return 0;
    if (!rowNames) {
      rowNames.emplace();
      for (std::uint64_t row = 0; row < hierarchy->size(); ++row) {
        try {
          const std::wstring listed = rowName(row);
          if (!listed.empty()) rowNames->emplace(listed, hierarchy->row_id_at(row));
        } catch (const std::exception&) {
          // a row too damaged to name anything
        }
      }
    }
    const auto [first, last] = rowNames->equal_range(name);
    for (auto it = first; it != last; ++it)
      if (it->second != nid) return it->second;
    return 0;
  };
  auto addChild = [&](std::uint32_t nid, std::optional<std::uint64_t> row) {
    try {
      auto child = pstdb::open_folder(db, nid, pstFolder);
      std::wstring childName = ReadDisplayName(child.get());
      std::wstring disagrees = row ? NameRowDisagrees(childName, *hierarchy, *row) : std::wstring();
      std::int32_t rowType = 0;
      // Properties another folder's entry names too cannot be told its own:
      // it is named and typed by its row, and keeps its own tables.
      if (const std::uint32_t other = owner->PropertiesSharedWith(nid)) {
        disagrees = SharedPropertiesCause(other);
        childName = rowName(row);
        if (row) rowType = RowFolderType(*hierarchy, *row);
      } else if (const std::uint32_t sibling = disagrees.empty() ? 0 : otherRowNamed(childName, nid)) {
        // Properties named as another row names its own folder (two folders'
        // swapped): named and typed by its own row.
        disagrees = L"its properties may be another folder's: they name it \"" + EscapeControlCharacters(childName) +
                    L"\", the name its parent's list of sub-folders gives node " +
                    UTF8ToWString(pstdb::to_hex(sibling));
        childName = rowName(row);
        rowType = RowFolderType(*hierarchy, *row);
      }
      // Properties without a name (another node's, say) leave it to the row.
      if (childName.empty()) childName = rowName(row);
      // Two siblings of one name would share one id: the later one gets a
      // unique name so both sub-trees are listed.
      childName = MakeUniqueSubFolderName(NameOrNoName(childName), 0);
      auto assetFolder = std::make_shared<PSTAssetFolder>(child, pstStore_, self, childName);
      if (rowType != 0) assetFolder->folderType = rowType;
      assetFolder->nameDamage_ = std::move(disagrees);
      assetFolder->RefreshAssetCount();
      // Its row may count items its own stale properties do not: in a damaged
      // file those are the items still to be accounted for.
      if (row && owner->HasOpenWarnings()) {
        const std::int64_t rowCount = rowItemCount(*row);
        if (rowCount > assetFolder->GetStoredCount() && !owner->CountBeyondFile(rowCount))
          assetFolder->rowCountAbove_ = rowCount;
      }
      AddSubFolder(assetFolder);
      return true;
    } catch (const std::exception& e) {
      if (addWithoutProperties(nid, row, L"node " + UTF8ToWString(pstdb::to_hex(nid)) + L": " + DescribePSTError(e))) {
        report(L"Damaged sub-folder read without its own properties", nid, e);
        return true;
      }
      // Its items are lost with it: as many as its row counts, or as name it
      // as their parent.
      // A row count of more items than the file holds is damaged itself.
      std::int64_t rowCount = row ? rowItemCount(*row) : -1;
      if (owner->CountBeyondFile(rowCount)) rowCount = -1;
      const std::int64_t items = std::max<std::int64_t>(
          rowCount, static_cast<std::int64_t>(owner->GetChildNodes(nid, pstdb::nid_type_message).size()));
      const auto* missing = dynamic_cast<const pstdb::key_not_found<unsigned int>*>(&e);
      if (row && missing && missing->which() == nid) {
        namingNothing.push_back({*row, nid, DescribePSTError(e), items, rowName(row)});
        return false;
      }
      report(skippedWhat(rowName(row)), nid, e, items);
      return false;
    }
  };
  // This folder and its parents: a damaged table or parent link naming one
  // of them is not followed, so the tree stays a tree (a folder listing
  // itself and its parent would otherwise double the walk at every level).
  std::set<std::uint32_t> ancestors;
  owner->ClaimFolderNode(pstFolder->get_id());  // the top folder; the others were claimed when listed
  for (auto folder = std::dynamic_pointer_cast<PSTAssetFolder>(shared_from_this()); folder;
       folder = std::dynamic_pointer_cast<PSTAssetFolder>(folder->GetParent()))
    if (folder->pstFolder) ancestors.insert(folder->pstFolder->get_id());
  const auto nodeText = [](std::uint32_t nid) { return UTF8ToWString(pstdb::to_hex(nid)); };

  std::set<std::uint32_t> listed;
  const std::uint64_t rows = hierarchy ? hierarchy->size() : 0;
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::uint32_t nid = 0;
    try {
      nid = hierarchy->row_id_at(row);
    } catch (const std::exception& e) {
      report(L"Skipped damaged hierarchy row " + std::to_wstring(row), 0, e);
      continue;
    }
    listed.insert(nid);
    if (pstdb::get_nid_type(nid) != pstdb::nid_type_folder) continue;  // search folders and other rows are not listed
    const auto rowText = [&] {
      return L"Hierarchy row " + std::to_wstring(row) + L" of folder \"" + ownName + L"\" (node " +
             nodeText(pstFolder->get_id()) + L") names node " + nodeText(nid);
    };
    if (ancestors.count(nid)) {
      owner->ReportSkippedFolder(rowText() + L", the folder itself or one of its parents, skipped");
      continue;
    }
    // A folder beside the tree that its parent link and its parent's list
    // agree on: a damaged row, and a walk of the undamaged file leaves it out.
    if (const std::uint32_t beside = owner->ListedBesideTheTree(nid, pstFolder->get_id())) {
      owner->ReportSkippedFolder(rowText() + L", a folder outside the folder tree (its parent link names node " +
                                 nodeText(beside) + L", whose list of sub-folders lists it too), skipped");
      continue;
    }
    // A folder of another branch, or one this table lists twice: walking it
    // again would copy its whole sub-tree under a "(n)" name.
    if (!owner->ClaimFolderNode(nid)) {
      owner->ReportSkippedFolder(rowText() + L", a folder already listed, skipped");
      continue;
    }
    if (!addChild(nid, row)) owner->ReleaseFolderNode(nid);
  }

  // Folders whose parent is this one but which the table does not list (a
  // damaged or stale table) are found too.
  for (const std::uint32_t nid : owner->GetChildNodes(pstFolder->get_id(), pstdb::nid_type_folder)) {
    if (listed.count(nid) || ancestors.count(nid) || owner->ListedByAnotherFolder(nid, pstFolder->get_id()) ||
        !owner->ClaimFolderNode(nid))
      continue;
    if (!addChild(nid, std::nullopt)) {
      owner->ReleaseFolderNode(nid);
      continue;
    }
    // It stands in for the first row that names no node: the items that row
    // counts are converted with it, not lost.
    if (namingNothing.empty()) {
      owner->ReportSkippedFolder(L"Sub-folder (node " + nodeText(nid) + L") of folder \"" + ownName + L"\" (node " +
                                 nodeText(pstFolder->get_id()) + L") not listed in its hierarchy table, converted");
      continue;
    }
    const RowNamingNothing& stoodFor = namingNothing.front();
    owner->ReportSkippedFolder(L"Hierarchy row " + std::to_wstring(stoodFor.row) + L" of folder \"" + ownName +
                               L"\" (node " + nodeText(pstFolder->get_id()) + L") names node " +
                               nodeText(stoodFor.nid) + L", which the file does not hold; sub-folder (node " +
                               nodeText(nid) + L"), found by its parent link, converted in its place");
    namingNothing.erase(namingNothing.begin());
  }
  // Rows no folder stood in for: their sub-folders are lost with the items they count.
  for (const RowNamingNothing& lost : namingNothing)
    owner->ReportSkippedFolder(
        skippedWhat(lost.name) + L" of folder \"" + ownName + L"\" (node " + nodeText(pstFolder->get_id()) +
            L"): node " + nodeText(lost.nid) + L": " + lost.cause +
            (lost.items > 0 ? L"; " + std::to_wstring(lost.items) + (lost.items == 1 ? L" item" : L" items") +
                                  L" of it not converted"
                            : std::wstring()),
        lost.items);
  if (!GetParent()) AdoptDetachedFolders(*owner);
  return 0;
}

void PSTAssetFolder::AdoptDetachedFolders(PSTAssetStore& owner) {
  if (!owner.FindsUnlistedNodes() || !owner.HoldsDetachedFolders()) return;
  // The whole tree first: only then is it known what the walk comes to.
  const auto loadBelow = [](const std::shared_ptr<IAssetFolder>& start) {
    std::vector<std::shared_ptr<IAssetFolder>> pending{start};
    while (!pending.empty()) {
      auto next = std::move(pending.back());
      pending.pop_back();
      for (auto& child : next->GetSubFolders()) pending.push_back(std::move(child));
    }
  };
  for (const auto& child : GetSubFoldersMutable()) loadBelow(child);
  auto self = std::static_pointer_cast<IAssetFolderMutable>(shared_from_this());
  const auto nodeText = [](std::uint32_t nid) { return UTF8ToWString(pstdb::to_hex(nid)); };
  // The database from a folder already read, not from the store: this runs under
  // the folder's lock, and the store takes its own lock before a folder's.
  std::shared_ptr<pstdb::db_context> db = pstFolder ? pstFolder->get_db() : nullptr;
  for (const auto& child : GetSubFoldersMutable()) {
    if (db) break;
    if (const auto* pst = dynamic_cast<const PSTAssetFolder*>(child.get()); pst && pst->GetPSTFolder())
      db = pst->GetPSTFolder()->get_db();
  }
  if (!db) db = owner.GetPSTFile()->get_db();
  for (std::vector<std::uint32_t> found = owner.ClaimDetachedFolders(); !found.empty();
       found = owner.ClaimDetachedFolders()) {
    for (const std::uint32_t nid : found) {
      std::shared_ptr<pstdb::folder> folder;
      std::wstring name;
      try {
        folder = pstdb::open_folder(db, nid, nullptr);
        name = ReadDisplayName(folder.get());
      } catch (const std::exception&) {
        folder = pstdb::make_folder_without_properties(db, nid, nullptr);
      }
      std::uint32_t parent = 0;
      try {
        parent = db->lookup_node_info(nid).parent_nid;
      } catch (const std::exception&) {
      }
      // Converted at the top of the tree, under a name that says it was found apart.
      const std::wstring shown = MakeUniqueSubFolderName(
          NameOrNoName(name) + L" (found outside the folder tree, node " + nodeText(nid) + L")", 0);
      std::shared_ptr<PSTAssetFolder> adopted;
      try {
        adopted = std::make_shared<PSTAssetFolder>(folder, pstStore_, self, shown);
        adopted->nameDamage_ = L"no folder of the tree lists it: its parent link names node " + nodeText(parent) +
                               L", which leads neither to the top of the folder tree nor to the root folder";
        adopted->RefreshAssetCount();
      } catch (const std::exception&) {
        continue;  // a folder too damaged to open: its items stay lost
      }
      AddSubFolder(adopted);
      owner.ReportSkippedFolder(L"Folder (node " + nodeText(nid) + L") whose messages no folder of the tree reaches (its "
                                L"parent link names node " + nodeText(parent) + L") converted as \"" + shown + L"\"");
      loadBelow(adopted);
    }
  }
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
  // The wrapper root has no folder of the file to create in; a file opened
  // read-only takes no new folders.
  auto store = pstStore_.lock();
  if (!pstFolder || !store || !store->IsWritable()) return nullptr;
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
  auto store = pstStore_.lock();
  if (store && store->IsWritable()) {
    if (pstFolder) pstFolder->get_property_bag().save();
    store->CommitWrites(presenter);
  }
  AssetFolderBase::EndWrite(std::move(sourceFolder), std::move(presenter), std::move(logger));
}

namespace {

struct KindClass {
  std::int32_t kind;
  const wchar_t* messageClass;
};
constexpr KindClass kMessageClasses[] = {
    {AssetKindEmail, L"IPM.Note"},         {AssetKindContact, L"IPM.Contact"}, {AssetKindCalendarEvent, L"IPM.Appointment"},
    {AssetKindTask, L"IPM.Task"},          {AssetKindNote, L"IPM.StickyNote"}, {AssetKindJournal, L"IPM.Activity"},
};

// The asset's copy operation for its kind; empty when it lacks the kind's interface.
std::function<bool(pstdb::pst&, std::shared_ptr<pstdb::message>)> CopyOperation(const std::shared_ptr<IAsset>& asset,
                                                                                 std::int32_t kind) {
  switch (kind) {
    case AssetKindEmail:
      if (auto a = std::dynamic_pointer_cast<IEmailAsset>(asset))
        return [a](pstdb::pst& f, std::shared_ptr<pstdb::message> m) { return a->CopyToPSTMessage(f, std::move(m)); };
      break;
    case AssetKindContact:
      if (auto a = std::dynamic_pointer_cast<IContactAsset>(asset))
        return [a](pstdb::pst& f, std::shared_ptr<pstdb::message> m) { return a->CopyToPSTMessage(f, std::move(m)); };
      break;
    case AssetKindCalendarEvent:
      if (auto a = std::dynamic_pointer_cast<ICalendarEventAsset>(asset))
        return [a](pstdb::pst& f, std::shared_ptr<pstdb::message> m) { return a->CopyToPSTMessage(f, std::move(m)); };
      break;
    case AssetKindTask:
      if (auto a = std::dynamic_pointer_cast<ITaskAsset>(asset))
        return [a](pstdb::pst& f, std::shared_ptr<pstdb::message> m) { return a->CopyToPSTMessage(f, std::move(m)); };
      break;
    case AssetKindNote:
      if (auto a = std::dynamic_pointer_cast<INoteAsset>(asset))
        return [a](pstdb::pst& f, std::shared_ptr<pstdb::message> m) { return a->CopyToPSTMessage(f, std::move(m)); };
      break;
    case AssetKindJournal:
      if (auto a = std::dynamic_pointer_cast<IJournalAsset>(asset))
        return [a](pstdb::pst& f, std::shared_ptr<pstdb::message> m) { return a->CopyToPSTMessage(f, std::move(m)); };
      break;
    default:
      break;
  }
  return {};
}

std::int32_t FolderCount(pstdb::folder& folder, pstdb::prop_tag tag) {
  auto& bag = folder.get_property_bag();
  return bag.has_property(tag) ? static_cast<std::int32_t>(bag.value_u32(tag)) : 0;
}

}  // namespace

AddAssetResult PSTAssetFolder::AddAsset(std::shared_ptr<IAsset> asset, std::shared_ptr<IProgressPresenter> presenter,
                                        std::shared_ptr<ILogger>, std::shared_ptr<ICancelable>, const std::wstring&) {
  auto store = pstStore_.lock();
  if (!store || !pstFolder || !asset || !store->IsWritable()) return {AddAssetError, std::string()};
  auto file = store->GetPSTFile();
  if (!file) return {AddAssetError, std::string()};
  // A full file takes nothing more: the item is offered again elsewhere.
  if (store->IsSizeLimitReached()) return {AddAssetStoreFull, std::string()};

  const std::int32_t kind = asset->GetAssetType();
  auto entry = std::find_if(std::begin(kMessageClasses), std::end(kMessageClasses),
                            [&](const KindClass& k) { return k.kind == kind; });
  if (entry == std::end(kMessageClasses)) return {AddAssetError, std::string()};
  // Tested first: no message is made for an asset that cannot fill it.
  auto copy = CopyOperation(asset, kind);
  if (!copy) return {AddAssetError, std::string()};

  auto message = CreatePSTMessage(pstFolder, entry->messageClass);
  if (!copy(*file, message)) {
    RemovePSTMessage(pstFolder, message->get_id());
    return {AddAssetError, std::string()};
  }
  MessageSave(message);
  if (file->get_db()->has_many_pending_blocks()) store->CommitWrites(presenter);
  return {AddAssetWritten, std::string()};
}

std::wstring PSTAssetFolder::MapFileName(const std::wstring&) {
  throw std::runtime_error("PSTAssetFolder::MapFileName : Not implemented.");
}

bool PSTAssetFolder::ShouldHandleThisFile(const std::string&) {
  throw std::runtime_error("PSTAssetFolder::ShouldHandleThisFile : Not implemented.");
}

std::shared_ptr<pstdb::folder> PSTAssetFolder::CreatePSTFolder(std::shared_ptr<pstdb::folder> parent,
                                                               const std::wstring& name,
                                                               const std::wstring& containerClass) {
  if (!parent) return nullptr;
  try {
    return parent->find_sub_folder_by_name(name);
  } catch (const pstdb::key_not_found<std::wstring>&) {
    // Only "no such folder" creates one: any other error (a failed read) must not
    // lead to a duplicate.
  }
  const auto& db = parent->get_db();
  const std::uint32_t nid = db->alloc_nid(pstdb::nid_type_folder);
  auto node = db->create_node(nid);
  node->set_parent_id(parent->get_id());
  auto view = pstdb::make_node_view(node);
  {
    pstdb::property_bag bag(view);
    const pstdb::prop_tag nameTag = WriteTextProperty(bag, tag_display_name, name);
    pstdb::prop_tag classTag = 0;
    if (!containerClass.empty()) classTag = WriteTextProperty(bag, tag_container_class, containerClass);
    bag.write_inline_prop(tag_content_count, 0);
    bag.write_inline_prop(tag_content_unread, 0);
    bag.write_inline_prop(tag_subfolders, 0);
    bag.save();

    pstdb::table& hierarchy = parent->hierarchy_table();
    const std::uint64_t row = hierarchy.add_row(nid);
    auto setText = [&](pstdb::prop_tag tag, const std::wstring& text) {
      if (!hierarchy.has_column(tag)) hierarchy.add_column(tag);
      const auto utf16 = WStringToUTF16LEBytes(text);
      hierarchy.set_cell_bytes(row, tag, std::vector<std::uint8_t>(utf16.begin(), utf16.end()));
    };
    setText(nameTag, name);
    if (classTag) setText(classTag, containerClass);
    for (pstdb::prop_tag tag : {tag_content_count, tag_content_unread, tag_subfolders}) {
      if (!hierarchy.has_column(tag)) hierarchy.add_column(tag);
      hierarchy.set_cell_value(row, tag, 0);
    }
    hierarchy.save();
  }
  // The folder's three tables start as copies of the file's templates.
  for (auto [type, templateNid] :
       {std::pair{pstdb::nid_type_hierarchy_table, pstdb::nid_hierarchy_table_template},
        std::pair{pstdb::nid_type_contents_table, pstdb::nid_contents_table_template},
        std::pair{pstdb::nid_type_associated_contents_table, pstdb::nid_associated_contents_table_template}}) {
    auto tableNode = db->create_node(db->alloc_related_nid(type, pstdb::get_nid_index(nid)));
    tableNode->copy_blocks_from(*db->lookup_node(templateNid));
    tableNode->save();
  }

  auto& parentBag = parent->get_property_bag();
  if (!parentBag.has_property(tag_subfolders) || parentBag.value_u32(tag_subfolders) == 0) {
    parentBag.write_inline_prop(tag_subfolders, 1);
    if (const auto& grandParent = parent->get_parent()) {
      pstdb::table& upper = grandParent->hierarchy_table();
      if (!upper.has_column(tag_subfolders)) upper.add_column(tag_subfolders);
      upper.set_cell_value(upper.find_row(parent->get_id()), tag_subfolders, 1);
      upper.save();
    }
  }
  parentBag.save();

  auto created = pstdb::make_folder_ptr(db, view, parent);
  parent->remember_sub_folder(name, created);
  return created;
}

std::shared_ptr<pstdb::message> PSTAssetFolder::CreatePSTMessage(std::shared_ptr<pstdb::folder> folder,
                                                                 const std::wstring& messageClass) {
  const auto& db = folder->get_db();
  const std::uint32_t nid = db->alloc_nid(pstdb::nid_type_message);
  pstdb::table& contents = folder->contents_table();
  const std::uint64_t row = contents.add_row(nid);
  auto node = db->create_node(nid);
  node->set_parent_id(folder->get_id());
  auto recipients = node->create_subnode(pstdb::nid_recipient_table);
  recipients->copy_blocks_from(*db->lookup_node(pstdb::nid_recipient_table));
  recipients->save();
  auto message = pstdb::make_message_ptr(pstdb::make_node_view(node), folder);
  // The row is saved with the store's next commit, with every other row added
  // before it: a save rewrites the table's changed blocks and re-references all
  // of its blocks, which per message would cost in proportion to the folder.
  if (auto store = pstStore_.lock()) {
    store->NoteUnsavedContents(folder);
    message->set_defer_row_saves(true);
  }

  const pstdb::prop_tag classTag = StringTagFor(message->get_property_bag(), tag_message_class);
  pstdb::SetProperty(*message, classTag, &messageClass);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  pstdb::SetProperty(*message, tag_creation_time, &now);
  pstdb::SetProperty(*message, tag_last_modification_time, &now);
  const std::uint32_t flags = 0;
  pstdb::SetProperty(*message, tag_message_flags, &flags);
  // From the system's random source: two imports never share search keys.
  if (!contents.has_column(tag_search_key)) contents.add_column(tag_search_key);
  const auto key = NewSearchKey();
  pstdb::SetProperty(*message, tag_search_key, &key);
  for (pstdb::prop_tag tag :
       {tag_repl_item_id_binary, tag_repl_change_num, tag_repl_version_history, tag_repl_flags,
        tag_repl_copied_from_version_history, tag_repl_copied_from_item_id, tag_item_temporary_flags})
    if (contents.has_column(tag)) contents.set_cell_value(row, tag, 0);

  folder->set_content_count(FolderCount(*folder, tag_content_count) + 1);
  folder->set_unread_count(FolderCount(*folder, tag_content_unread) + 1);
  folder->get_property_bag().save();
  MessageSave(message);
  return message;
}

void PSTAssetFolder::RemovePSTMessage(const std::shared_ptr<pstdb::folder>& folder, std::uint32_t nid) {
  pstdb::table& contents = folder->contents_table();
  auto& bag = folder->get_property_bag();
  bool read = false;
  try {
    auto node = folder->get_db()->lookup_node(nid);
    pstdb::property_bag messageBag(pstdb::make_node_view(node));
    read = messageBag.has_property(tag_message_flags) && (messageBag.value_u32(tag_message_flags) & 1) != 0;
  } catch (const std::exception&) {
  }
  contents.delete_row(contents.find_row(nid));
  contents.save();
  folder->set_content_count(FolderCount(*folder, tag_content_count) - 1);
  if (!read) folder->set_unread_count(FolderCount(*folder, tag_content_unread) - 1);
  bag.save();
  folder->get_db()->delete_node(nid);
}

std::optional<std::uint32_t> PSTAssetFolder::GetNodeId() const {
  if (!pstFolder) return std::nullopt;
  return pstFolder->get_id();
}

}  // namespace OrvaneMIMEEngineCommon
