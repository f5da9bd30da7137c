// Where the walk of a personal-folder file starts: whether the file is read
// as an offline cache, which folder is the top of the tree, and what the
// folders the walk starts from have wrong.
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/entry_id.h"
#include "pstdb/ndb/hex.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr std::uint16_t kOfflineCacheClientVersion = 12;
constexpr std::uint32_t kRootFolderNid = 0x122;

std::wstring NodeText(std::uint32_t nid) { return OrvaneStringUtilities::UTF8ToWString(pstdb::to_hex(nid)); }

// Rows that name a node the file does not hold, named up to this many.
constexpr std::size_t kNamedRows = 5;

// A folder the walk starts from (the root folder, or the top of the folder
// tree when it is the tree's own root) has no lines of its own: every block of
// its properties and of its hierarchy and contents tables is read here, and
// each row's node looked up, so that what is wrong in them is told in the
// file's block, one line per part. Rows of folders whose node is gone are
// left to the listing of sub-folders unless `folderRowsToo`.
void CheckStartFolder(pstdb::folder& folder, const std::wstring& who, bool folderRowsToo,
                      std::vector<std::wstring>& lines) {
  const auto readWhole = [](const std::shared_ptr<pstdb::node_view>& view) {
    for (std::size_t i = 0; view && i < view->page_count(); ++i) view->page(i);
  };
  try {
    readWhole(folder.get_property_bag().get_node());
  } catch (const std::exception& e) {
    lines.push_back(who + L": its properties cannot be read (" + DescribePSTError(e) + L")");
  }
  if (!folder.properties_damage().empty())
    lines.push_back(who + L": its properties may be wrong: " +
                    OrvaneStringUtilities::UTF8ToWString(pstdb::describe_damage(folder.properties_damage().entries())));
  struct Part {
    pstdb::table& (pstdb::folder::*open)();
    const pstdb::block_damage_log& (pstdb::folder::*damage)() const;
    const wchar_t* list;
    const wchar_t* row;
  };
  static const wchar_t* const kSubFolders = L"its list of sub-folders";
  for (const Part& part : {Part{&pstdb::folder::hierarchy_table, &pstdb::folder::hierarchy_damage, kSubFolders,
                                L"hierarchy row "},
                           Part{&pstdb::folder::contents_table, &pstdb::folder::contents_damage,
                                L"its list of items", L"contents row "}}) {
    std::vector<std::wstring> missing;
    std::uint64_t moreMissing = 0, unreadable = 0;
    std::wstring firstUnreadable;
    try {
      pstdb::table& rows = (folder.*part.open)();
      readWhole(rows.table_node());
      const auto& db = folder.get_db();
      for (std::uint64_t row = 0; row < rows.size(); ++row) {
        std::uint32_t nid = 0;
        try {
          nid = rows.row_id_at(row);
        } catch (const std::exception& e) {
          if (unreadable++ == 0) firstUnreadable = DescribePSTError(e);
          continue;
        }
        // A row the table's own index does not place there is damaged; a
        // row of a folder or item whose node is gone has lost it. Rows of
        // other kinds (search folders) may name nodes a file never held.
        bool indexed = false;
        try {
          indexed = rows.find_row(nid) == row;
        } catch (const std::exception&) {
        }
        const bool listsNode = part.list != kSubFolders || pstdb::get_nid_type(nid) == pstdb::nid_type_folder;
        if (listsNode && !folderRowsToo && part.list == kSubFolders && indexed) continue;  // the listing's to tell
        const bool held = db->node_exists(nid);
        if (indexed && (held || !listsNode)) continue;
        if (missing.size() < kNamedRows)
          missing.push_back(part.row + std::to_wstring(row) + L" names node " + NodeText(nid) + L", which " +
                            (held ? L"" : L"the file does not hold") + (held || indexed ? L"" : L" and ") +
                            (indexed ? L"" : L"the table's row index does not list there"));
        else
          ++moreMissing;
      }
    } catch (const pstdb::key_not_found<unsigned int>&) {
      // no such table: a folder without one lists nothing
    } catch (const std::exception& e) {
      lines.push_back(who + L": " + part.list + L" cannot be read (" + DescribePSTError(e) + L")");
    }
    if (!((folder.*part.damage)().empty()))
      lines.push_back(who + L": " + part.list + L" may be wrong: " +
                      OrvaneStringUtilities::UTF8ToWString(pstdb::describe_damage((folder.*part.damage)().entries())));
    if (unreadable > 0)
      lines.push_back(who + L": " + std::to_wstring(unreadable) + (unreadable == 1 ? L" row of " : L" rows of ") +
                      part.list + L" cannot be read (" + firstUnreadable + L")");
    for (auto& line : missing) lines.push_back(who + L": " + line);
    if (moreMissing > 0)
      lines.push_back(who + L": " + std::to_wstring(moreMissing) +
                      (moreMissing == 1 ? L" more row of " : L" more rows of ") + part.list +
                      (moreMissing == 1 ? L" names a node" : L" name nodes") +
                      L" the file does not hold or the table's row index does not list there");
  }
}

// The first row of the root folder's hierarchy table that names a folder the
// file holds; 0 when none does or the table cannot be read.
std::uint32_t FirstSubFolder(pstdb::folder& root) {
  try {
    pstdb::table& rows = root.hierarchy_table();
    const auto& db = root.get_db();
    for (std::uint64_t row = 0; row < rows.size(); ++row) {
      try {
        const std::uint32_t nid = rows.row_id_at(row);
        if (pstdb::get_nid_type(nid) == pstdb::nid_type_folder && db->node_exists(nid)) return nid;
      } catch (const std::exception&) {
        // told by the check of the root folder
      }
    }
  } catch (const std::exception&) {
    // told by the check of the root folder
  }
  return 0;
}

// The top of the folder tree as the message store names it (its IPM subtree
// entry id); 0 when it names none or cannot be read.
std::uint32_t StoreNamedTop(pstdb::pst& file) {
  try {
    const auto& bag = file.store_bag();
    if (!bag.has_property(pstdb::tag_ipm_subtree_entryid)) return 0;
    const auto id = pstdb::parse_store_entry_id(bag.value_bytes(pstdb::tag_ipm_subtree_entryid));
    return id ? id->nid : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The parent link of a node; 0 when its entry cannot be read.
std::uint32_t ParentLink(pstdb::db_context& db, std::uint32_t nid) {
  try {
    return db.lookup_node_info(nid).parent_nid;
  } catch (const std::exception&) {
    return 0;
  }
}

// The folder an offline cache's folder tree starts from, which its message
// store does not name: a row named "IPM_SUBTREE" in the list of sub-folders
// of a sub-folder of the root folder ("Root - Mailbox"), both rows agreeing
// with the parent links. 0 when there is none.
std::uint32_t MailboxSubtree(const std::shared_ptr<pstdb::db_context>& db) {
  // Rows of `folder`'s list of sub-folders naming a folder whose parent link names `folder`.
  const auto children = [&](std::uint32_t folder, const std::function<bool(std::uint32_t, std::wstring)>& take) {
    try {
      const auto held = pstdb::make_folder_without_properties(db, folder, nullptr);
      pstdb::table& rows = held->hierarchy_table();
      for (std::uint64_t row = 0; row < rows.size(); ++row) {
        try {
          const std::uint32_t nid = rows.row_id_at(row);
          if (nid == folder || pstdb::get_nid_type(nid) != pstdb::nid_type_folder || ParentLink(*db, nid) != folder)
            continue;
          const auto cells = rows[row];
          const std::wstring name = cells.has_property(pstdb::tag_display_name)
                                        ? pstdb::read_prop_wstring(cells, pstdb::tag_display_name)
                                        : std::wstring();
          if (take(nid, name)) return true;
        } catch (const std::exception&) {
          // a damaged row names nothing
        }
      }
    } catch (const std::exception&) {
      // no list to read
    }
    return false;
  };
  std::uint32_t subtree = 0;
  children(kRootFolderNid, [&](std::uint32_t mailbox, const std::wstring&) {
    return children(mailbox, [&](std::uint32_t nid, const std::wstring& name) {
      if (name != L"IPM_SUBTREE") return false;
      subtree = nid;
      return true;
    });
  });
  return subtree;
}

// What the file's layout says it is, whatever its client version says (a
// field that changes nothing of the layout): its message store names a top
// of the folder tree that is a child of the root folder by its parent link
// (a personal-folder file) or lies below a sub-folder of it (an offline
// cache); a store that names none, an offline cache's "IPM_SUBTREE" below a
// sub-folder of the root folder. Unknown where neither is found, or the top
// is placed otherwise. `top`: the top found.
enum class Layout { unknown, personalFolders, offlineCache };

Layout LayoutOf(pstdb::pst& file, std::uint32_t& top, bool& storeNamed) {
  const auto& db = file.get_db();
  top = StoreNamedTop(file);
  storeNamed = top != 0;
  if (top == 0) top = MailboxSubtree(db);
  if (top == 0 || top == kRootFolderNid || pstdb::get_nid_type(top) != pstdb::nid_type_folder)
    return Layout::unknown;
  const std::uint32_t parent = ParentLink(*db, top);
  if (parent == kRootFolderNid) return Layout::personalFolders;
  if (parent != 0 && parent != top && pstdb::get_nid_type(parent) == pstdb::nid_type_folder &&
      ParentLink(*db, parent) == kRootFolderNid)
    return Layout::offlineCache;
  return Layout::unknown;
}

// Whether the root folder's list of sub-folders has a row naming `nid`.
bool RootListsFolder(pstdb::folder& root, std::uint32_t nid) {
  try {
    pstdb::table& rows = root.hierarchy_table();
    for (std::uint64_t row = 0; row < rows.size(); ++row) {
      try {
        if (rows.row_id_at(row) == nid) return true;
      } catch (const std::exception&) {
        // told by the check of the root folder
      }
    }
  } catch (const std::exception&) {
    // told by the check of the root folder
  }
  return false;
}

}  // namespace

void PSTAssetStore::DecideLayout() {
  // The layout decides whether the file is an offline cache, the client
  // version only where the layout cannot tell; a version the layout belies
  // is told in the file's block.
  const std::uint16_t version = pstFile->get_db()->get_client_version();
  std::uint32_t layoutTop = 0;
  bool storeNamed = false;
  const Layout layout = LayoutOf(*pstFile, layoutTop, storeNamed);
  offlineCache_ = layout == Layout::unknown ? version == kOfflineCacheClientVersion : layout == Layout::offlineCache;
  layoutDisagreement_.clear();
  if (layout != Layout::unknown && offlineCache_ != (version == kOfflineCacheClientVersion)) {
    layoutDisagreement_ =
        L"the header's client version (" + std::to_wstring(version) + L") marks " +
        (offlineCache_ ? L"a personal-folder file" : L"an offline cache") + L", but the top of the folder tree " +
        (storeNamed ? L"the message store names (node " + NodeText(layoutTop) + L") "
                    : L"(\"IPM_SUBTREE\", node " + NodeText(layoutTop) + L") ") +
        (offlineCache_ ? L"lies below a sub-folder of the root folder, as in an offline cache"
                       : L"is a sub-folder of the root folder, as in a personal-folder file") +
        L"; read as its layout says";
  }
}

StoreOpenResult PSTAssetStore::BuildRootFolder() {
  const auto& db = pstFile->get_db();
  const bool offline = offlineCache_;
  const std::wstring rootWho = L"the root folder (node " + NodeText(kRootFolderNid) + L")";
  std::vector<std::wstring> startDamage;  // what the folders the walk starts from have wrong
  std::shared_ptr<pstdb::folder> root, top;
  std::wstring rootNameDamage;  // why the root folder's own name could not be read
  try {
    root = root_folder(*pstFile);
  } catch (const std::exception& e) {
    // Only its own properties are lost (a block that fails its checksum or
    // does not inflate, a broken heap): its tables are still found under its
    // id, and the message store may still name the top of the tree.
    rootNameDamage = L"its properties could not be read (" + DescribePSTError(e) + L")";
    startDamage.push_back(rootWho + L": its properties cannot be read (" + DescribePSTError(e) +
                          L"); its name is lost");
    root = pstdb::make_folder_without_properties(db, kRootFolderNid, nullptr);
  }
  std::wstring topWho = rootWho;
  std::wstring topNameDamage;  // why the top's own name could not be read
  std::wstring topName;  // the name the top is converted under; empty: its properties'
  std::uint32_t fileTop = 0;  // the top the message store names, a folder below the root folder
  if (offline) {
    top = root;
    // Named by its own properties, not by the row of the folder it stands in for.
    topName.clear();
    topNameDamage = rootNameDamage;
  } else {
    std::uint32_t first = 0;
    if (root) {
      CheckStartFolder(*root, rootWho, true, startDamage);
      first = FirstSubFolder(*root);
    }
    // A damaged root folder may list another folder first, or none: the top
    // is then the folder the message store names.
    std::uint32_t chosen = first;
    const std::uint32_t named = StoreNamedTop(*pstFile);
    const bool namedHeld = named != 0 && named != first && pstdb::get_nid_type(named) == pstdb::nid_type_folder &&
                           db->node_exists(named);
    if (namedHeld && (!startDamage.empty() || first == 0)) {
      chosen = named;
      startDamage.push_back(L"the top of the folder tree (node " + NodeText(named) +
                            L") was found through the message store" +
                            (first != 0 ? L", not as the first sub-folder of the root folder (node " +
                                              NodeText(first) + L")"
                                        : std::wstring()));
    } else if (namedHeld && root && ParentLink(*db, named) == kRootFolderNid &&
               (ParentLink(*db, first) != kRootFolderNid || !RootListsFolder(*root, named))) {
      // The root folder's row names another folder (one of another branch,
      // or a sibling) where the top the message store names, a child of the
      // root by its parent link, is no longer listed: walking from that row
      // would leave the whole tree out.
      chosen = named;
      startDamage.push_back(L"the root folder's first sub-folder row names node " + NodeText(first) +
                            (ParentLink(*db, first) != kRootFolderNid
                                 ? L", whose parent link names node " + NodeText(ParentLink(*db, first))
                                 : L", while the root folder's list of sub-folders leaves out node " +
                                       NodeText(named)) +
                            L"; the top of the folder tree (node " + NodeText(named) +
                            L") was found through the message store");
    }
    // The top the message store names, a sub-folder of the root folder by
    // the root's list or its own parent link (its node entry may be lost, its
    // tables still found under its id).
    if (named != 0 && named != kRootFolderNid && pstdb::get_nid_type(named) == pstdb::nid_type_folder && root &&
        (RootListsFolder(*root, named) || (db->node_exists(named) && ParentLink(*db, named) == kRootFolderNid)))
      fileTop = named;
    // A first row whose branch holds none of the file's messages gives way to it.
    if (fileTop != 0 && chosen != fileTop && (chosen == 0 || !MessagesBelow(chosen))) {
      startDamage.push_back(
          (chosen != 0 ? L"the root folder's first sub-folder (node " + NodeText(chosen) +
                             L") holds none of the file's messages; "
                       : std::wstring()) +
          L"the top of the folder tree (node " + NodeText(fileTop) + L") was found through the message store");
      chosen = fileTop;
    }
    if (chosen == 0)
      throw std::out_of_range(startDamage.empty()
                                  ? std::string("root folder has no normal sub-folder")
                                  : "root folder has no normal sub-folder that can be read (" +
                                        OrvaneStringUtilities::WStringToUTF8(startDamage.front()) + ")");
    topWho = L"the top of the folder tree (node " + NodeText(chosen) + L")";
    try {
      top = pstdb::open_folder(db, chosen, root);
    } catch (const std::exception& e) {
      // Its tables may still be found under its id.
      top = pstdb::make_folder_without_properties(db, chosen, root);
      topNameDamage = L"its properties could not be read (" + DescribePSTError(e) + L")";
      startDamage.push_back(topWho + L": its properties cannot be read (" + DescribePSTError(e) + L")");
    }
    if (topNameDamage.empty() && root) {
      // Its name, which its items' paths carry, as the root folder's list gives it.
      try {
        auto& hierarchy = root->hierarchy_table();
        const std::uint64_t row = hierarchy.find_row(chosen);
        topName = PSTAssetFolder::ReadDisplayName(top.get());
        topNameDamage = PSTAssetFolder::NameRowDisagrees(topName, hierarchy, row);
        // Properties another folder's entry names too, or without a name, leave it to the row.
        if (const std::uint32_t other = PropertiesSharedWith(chosen)) {
          topNameDamage = PSTAssetFolder::SharedPropertiesCause(other);
          topName.clear();
        }
        if (topName.empty()) {
          const auto cells = hierarchy[row];
          if (cells.has_property(pstdb::tag_display_name))
            topName = pstdb::read_prop_wstring(cells, pstdb::tag_display_name);
        }
      } catch (const std::exception&) {
        // no list, or the top not in it: told above
      }
    }
  }

  // A top whose branch holds none of the messages the root folder's other
  // branches hold would convert nothing: the root folder is the top then, as
  // in an offline cache, and its items' paths may not be the file's. Never in
  // place of the top the message store names: the messages beside it are in
  // folders beside the tree (free/busy data), and the tree's own may be
  // hidden by damage to the parent links.
  std::string topChange;
  if (!offline && top && root && fileTop == 0 && MessagesOnlyBesideTop(top->get_id())) {
    const std::wstring change = L"the root folder (node " + NodeText(kRootFolderNid) +
                                L") was taken for the top of the folder tree in place of node " +
                                NodeText(top->get_id()) + L", which holds none of the file's messages";
    startDamage.push_back(change);
    topChange = OrvaneStringUtilities::WStringToUTF8(change) + ": its folder path may not be the file's";
    top = root;
    // Named by its own properties, not by the row of the folder it stands in for.
    topName.clear();
    topNameDamage = rootNameDamage;
  }
  if (!layoutDisagreement_.empty()) startDamage.push_back(layoutDisagreement_);
  {
    std::lock_guard<std::mutex> children(childrenMutex_);
    topNid_ = top ? top->get_id() : 0;
  }
  auto self = std::static_pointer_cast<PSTAssetStore>(shared_from_this());
  std::weak_ptr<PSTAssetStore> weakSelf = self;
  auto first = std::make_shared<PSTAssetFolder>(top, weakSelf, std::weak_ptr<IAssetFolderMutable>(), L"Store Root");
  if (first->RefreshAssetCount() != 0) return StoreOpenResult::Failed;
  const auto tellStart = [&] {
    std::lock_guard<std::mutex> lock(reportsMutex_);
    walkStartReports_ = std::move(startDamage);
    topChange_ = topChange;
    rootNameOnlyReport_ = !rootNameDamage.empty();
  };
  if (first->GetAssetCount() <= 0) {
    // A top that is the tree's own root is never converted: its damage goes to the file's block.
    if (first->GetFolderType() == FolderTypeStoreRoot) CheckStartFolder(*top, topWho, false, startDamage);
    tellStart();
    SetRootFolder(first);
    return StoreOpenResult::Loaded;
  }
  tellStart();
  // The top folder holds items itself: a wrapper root above it keeps them in a
  // folder of their own, under the top folder's own name.
  auto wrapper = std::make_shared<PSTAssetFolder>(nullptr, weakSelf, std::weak_ptr<IAssetFolderMutable>(),
                                                  std::wstring());
  SetRootFolder(wrapper);
  auto inner = std::make_shared<PSTAssetFolder>(top, weakSelf, wrapper, topName);
  // Converted in its own lines, it tells there (and in those of the folders below it) that its name may be wrong.
  inner->SetNameDamage(topNameDamage);
  if (inner->RefreshAssetCount() != 0) return StoreOpenResult::Failed;
  wrapper->AddSubFolder(inner);
  return StoreOpenResult::Loaded;
}

}  // namespace OrvaneMIMEEngineCommon
