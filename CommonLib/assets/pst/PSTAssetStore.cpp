#include "assets/pst/PSTAssetStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <cctype>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <string_view>
#include <system_error>

#include "assets/pst/EmptyPSTTemplate.h"
#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetSource.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "core/OrvaneLogger.h"
#include "core/OutputFileHandle.h"
#include "core/PathDisplay.h"
#include "core/TextConversion.h"
#include "core/UUIDString.h"
#include "core/ZStdFilters.h"
#include "mime/ItemLosses.h"
#include "pim/PSTContactToVCFConverter.h"
#include "pstdb/ltp/entry_id.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/open_tolerant.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

constexpr std::uint16_t kOfflineCacheClientVersion = 12;
constexpr std::uint16_t kLastAnsiHeaderVersion = 19;
constexpr std::uint32_t kRootFolderNid = 0x122;

// ".ost" in any case, exactly four characters from the last dot of the file name.
bool HasOstExtension(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".ost";
}

bool IsMissing(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return ec || st.type() == fs::file_type::not_found;
}

// The errno of why the path cannot be looked at; 0 when it can.
int StatFailure(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Why an open failed, from what it threw: the system's reason for a failed
// open or read (its errno in `systemError`), or the check of the file that refused it.
std::string OpenFailureCause(const std::exception_ptr& error, int& systemError) {
  systemError = 0;
  try {
    std::rethrow_exception(error);
  } catch (const pstdb::file_open_error& e) {
    systemError = e.error();
    return FileErrorText(e.error());
  } catch (const pstdb::file_read_error& e) {
    systemError = e.error();
    return e.error() != 0 ? FileErrorText(e.error()) : "The file ends early (truncated)";
  } catch (const pstdb::not_a_pst_file&) {
    return "Not a personal-folder file (bad signature)";
  } catch (const pstdb::database_corrupt& e) {
    return std::string("Header damaged beyond repair (") + e.what() + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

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

struct KindFolder {
  std::int32_t kind;
  const wchar_t* name;
  std::int32_t folderType;
};

constexpr KindFolder kDefaultFolders[] = {
    {AssetKindEmail, L"Inbox", FolderTypeMail},          {AssetKindContact, L"Contacts", FolderTypeContacts},
    {AssetKindCalendarEvent, L"Calendar", FolderTypeCalendar}, {AssetKindTask, L"Task", FolderTypeTasks},
    {AssetKindNote, L"Note", FolderTypeNotes},           {AssetKindJournal, L"Journal", FolderTypeJournal},
};

}  // namespace

PSTAssetStore::PSTAssetStore(const std::string& path, const std::wstring& displayName,
                             std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding,
                             std::uint64_t limit, const std::string& databasePath)
    : AssetStoreBase(path, displayName.empty() ? std::wstring(L"Outlook Data File") : displayName, StoreTypePST,
                     databasePath),
      defaultEncoding(std::move(encoding)),
      sizeLimit(limit) {
  if (HasOstExtension(path)) storeType = StoreTypeOST;
}

PSTAssetStore::~PSTAssetStore() {
  defaultEncoding.reset();
  pstFile.reset();
}

StoreOpenResult PSTAssetStore::Open(const StoreOpenOptions& options) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return StoreOpenResult::Loaded;
  SetOpenFailure(std::string());
  StoreOpenResult result = StoreOpenResult::Failed;
  try {
    openedIn = options.writable ? options.outputFolder : nullptr;  // set only before it opens
    result = AssetStoreBase::Open(options);
    if (result != StoreOpenResult::Loaded) SetOpenFailure("The folder-state database cannot be used");
    if (result == StoreOpenResult::Loaded)
      result = OpenLocked(options.presenter, options.cancelable, options.logger, options.writable);
  } catch (const std::exception& e) {
    SetOpenFailure(std::string("The folder tree cannot be read (") + e.what() + ")");
    result = StoreOpenResult::Failed;
  }
  if (result == StoreOpenResult::Failed && GetOpenFailure().empty()) SetOpenFailure("The folder tree cannot be read");
  cancelable.reset();  // the base part's token lives for this open only
  return result;
}

std::shared_ptr<pstdb::pst> PSTAssetStore::OpenPSTFile(bool writable, const std::shared_ptr<ILogger>& logger) {
  // The path's bytes go to the system as they are: a name that is not UTF-8
  // opens like any other and is only shown escaped.
  const std::wstring shownPath = PathToDisplay(path);
  {
    std::lock_guard<std::mutex> lock(reportsMutex_);
    openWarnings_.clear();
    openDamage_.clear();
  }
  auto warn = [&](const pstdb::tolerant_open_result& damage) {
    nodeCount_.store(damage.nbt.entries + damage.nbt.entries_lost());
    if (!damage.is_damaged()) return;
    std::lock_guard<std::mutex> lock(reportsMutex_);
    openDamage_ = damage.describe();
    openWarnings_.push_back(L"WARNING: " + OrvaneStringUtilities::UTF8ToWString(damage.describe()) + L" in " +
                            shownPath + L"; read what could be read.");
  };
  std::string cause;
  int causeError = 0;
  std::shared_ptr<pstdb::file> file;
  try {
    if (writable) {
      // Written through the output road: no link below the output folder, no second name.
      const int fd = OVFileSystem::OpenOutputFile(openedIn.get(), path, O_RDWR);
      if (fd < 0) throw pstdb::file_open_error(errno);
      file = std::make_shared<pstdb::file>(fd, path, false);
    } else {
      file = std::make_shared<pstdb::file>(path, true);
    }
    if (file->size() == 0) {
      cause = "The file is empty";
      file.reset();
    }
  } catch (...) {
    cause = OpenFailureCause(std::current_exception(), causeError);
    file.reset();
  }
  if (file) {
    // Roots that fail (the header passed) make the strict open fail too; B-tree
    // pages below them that fail cost their entries, which the warning counts.
    auto strict = [&](const std::shared_ptr<pstdb::db_context>& db) {
      warn(pstdb::check_btrees(db));
      return std::make_shared<pstdb::pst>(db);
    };
    std::shared_ptr<pstdb::db_context> cutShort;
    try {
      auto db = pstdb::open_database(file);
      if (!db) cause = "Unknown personal-folder file version";
      // A file cut short names more than it holds: the tolerant open reads it
      // up to its real end and finds older copies of what the cut took.
      else if (writable || db->get_file_eof() <= file->size()) return strict(db);
      else cutShort = db;
    } catch (...) {
      cause = OpenFailureCause(std::current_exception(), causeError);
    }
    // A file the strict open refuses may still be a personal-folder file with a
    // damaged header or root: read what it still holds, read-only, and say so.
    // Its refusal, when it refuses too, is the more telling one.
    if (!writable) {
      try {
        auto tolerant = pstdb::open_database_tolerant(file);
        warn(tolerant);
        return std::make_shared<pstdb::pst>(tolerant.db);
      } catch (...) {
        cause = OpenFailureCause(std::current_exception(), causeError);
      }
      if (cutShort) {
        try {
          return strict(cutShort);
        } catch (...) {
          // the tolerant open's cause stands
        }
      }
    }
  }
  SetOpenFailure(cause, causeError);
  if (logger)
    logger->Log(L"Failed to open or recover data from following pst file: \r\n" + shownPath +
                    L"It does not seem to be a valid pst file. Please contact us if you need assistance.",
                true, true);
  return nullptr;
}

void PSTAssetStore::SetOpenFailure(std::string cause, int error) {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  openFailure_ = std::move(cause);
  openFailureError_ = error;
}

int PSTAssetStore::GetOpenFailureError() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return openFailureError_;
}

std::string PSTAssetStore::GetOpenFailure() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return openFailure_;
}

StoreOpenResult PSTAssetStore::OpenLocked(const std::shared_ptr<IProgressPresenter>& presenter,
                                          const std::shared_ptr<ICancelable>& cancelToken,
                                          const std::shared_ptr<ILogger>& logger, bool writable) {
  if (presenter) presenter->PostFilePath(PathToDisplay(path));

  bool created = false;
  if (writable && IsMissing(path)) {
    if (WriteEmptyPSTTemplate(path) != 0) {
      SetOpenFailure("A new personal-folder file cannot be written there");
      return StoreOpenResult::Failed;
    }
    created = true;
  }
  if (IsMissing(path)) {
    const int failure = StatFailure(path);
    SetOpenFailure(FileErrorText(failure != 0 ? failure : ENOENT), failure != 0 ? failure : ENOENT);
    return StoreOpenResult::Failed;
  }

  // An open that did not finish (cancelled, or failed while building the
  // tree) leaves the database set: it is used again.
  if (!pstFile) {
    pstFile = OpenPSTFile(writable, logger);
    if (!pstFile) return StoreOpenResult::Failed;
    writable_ = writable;
  }

  if (cancelToken && cancelToken->IsCanceled()) {
    Close(presenter, logger);
    return StoreOpenResult::Cancelled;
  }

  const auto& db = pstFile->get_db();
  // The 4096-byte variant is never written.
  if (writable && db->get_variant() == pstdb::db_variant::ost2013) {
    pstFile.reset();
    return StoreOpenResult::Failed;
  }
  if (!defaultEncoding) defaultEncoding = OrvaneStringUtilities::FindEncodingByCodePage(1252);
  // The layout decides whether the file is an offline cache, the client
  // version only where the layout cannot tell; a version the layout belies
  // is told in the file's block.
  const std::uint16_t version = db->get_client_version();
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
  // By the variant read, not the version word: a tolerant open may have found the variant despite a damaged one.
  if (!offlineCache_ && db->get_variant() == pstdb::db_variant::ansi) db->set_text_encoding(defaultEncoding);

  if (presenter) presenter->PostProgressMessage(L"Loading Folders ...");

  {
    // Before the tree: the folders' counts look at the parent links too. The
    // tables of a file being written are taken as they are.
    std::lock_guard<std::mutex> children(childrenMutex_);
    childrenFile_ = writable_ ? nullptr : pstFile;
  }
  {
    std::lock_guard<std::recursive_mutex> treeLock(folderTreeMutex);
    if (created) NameCreatedFile();
    const StoreOpenResult built = BuildRootFolder();
    if (built != StoreOpenResult::Loaded) return built;
    if (cancelToken && cancelToken->IsCanceled()) {
      isOpen = false;
      SetRootFolder(nullptr);
      pstFile.reset();
      ForgetChildNodes();
      return StoreOpenResult::Cancelled;
    }
    isOpen = true;
  }
  PostOpenNotification();
  return StoreOpenResult::Loaded;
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
  if (offline) {
    top = root;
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
  // branches hold (an offline cache whose client version says otherwise, a
  // root folder listing another branch first) would convert nothing: the
  // root folder is the top then, as in an offline cache.
  if (!offline && top && root && MessagesOnlyBesideTop(top->get_id())) {
    top = root;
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

std::int32_t PSTAssetStore::Close(std::shared_ptr<IProgressPresenter> presenter, std::shared_ptr<ILogger> logger) {
  PollCancelable();
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) {
    if (presenter) presenter->PostProgressMessage(L"Closing PST Store.");
    pstFile.reset();
    ForgetChildNodes();
    AssetStoreBase::Close(presenter, logger);
  }
  return 0;
}

bool PSTAssetStore::AcceptsFolderType(std::int32_t) { return true; }

std::shared_ptr<IAssetFolderMutable> PSTAssetStore::GetDefaultFolderMutable(std::int32_t assetKind, bool create) {
  // Store lock before tree lock, as everywhere else: creating the folder asks the
  // store whether it is writable.
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
  for (const auto& entry : kDefaultFolders) {
    if (entry.kind != assetKind) continue;
    auto root = GetRootFolderMutable();
    if (!root) return nullptr;
    if (!create) return root->GetSubFolderMutableByName(entry.name);
    return root->CreateAssetFolder(entry.name, entry.folderType, "TBD-UID");
  }
  return nullptr;
}

bool PSTAssetStore::IsUnicodeStore() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  return pstFile && pstFile->get_db()->get_header_version() > kLastAnsiHeaderVersion;
}

std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> PSTAssetStore::GetDefaultEncoding() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  return defaultEncoding;
}

std::int32_t PSTAssetStore::SetDefaultEncoding(std::shared_ptr<OrvaneStringUtilities::TextEncodingInfo> encoding) {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  if (isOpen) return 2;
  defaultEncoding = std::move(encoding);
  return 0;
}

bool PSTAssetStore::IsWritable() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  return pstFile && writable_;
}

bool PSTAssetStore::IsSizeLimitReached() {
  if (sizeLimit == 0) return false;
  return fs::file_size(GetPath()) >= sizeLimit;
}

std::int32_t PSTAssetStore::WriteEmptyPSTTemplate(const std::string& target) {
  // Made new beside the target and given its name only when whole, so that a failed write
  // never leaves a cut file at the user's path, and a name someone put at the target (a
  // link, a file) is never replaced or followed.
  const OVFileSystem::OutputAnchor* folder = openedIn.get();
  const std::string scratch = target + "." + GenerateUUIDString() + ".tmp";
  OutputFileHandle out;
  bool written = out.Create(folder, scratch);
  try {
    auto frame = std::make_shared<OVVectorData>(EmptyPSTTemplateFrame());
    auto inflate = std::make_shared<ZStdDecompressionFilter>(frame, static_cast<std::uint64_t>(-1));
    OVDataLock<OVLockable> inflateLock(inflate);
    char buffer[65536];
    while (written) {
      const std::uint64_t n = inflate->Read(buffer, sizeof buffer);
      if (n == 0) break;
      written = out.WriteAll(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    written = written && !inflate->HasReadError() && out.Close();
  } catch (const std::exception&) {
    written = false;
  }
  if (written && OVFileSystem::PlaceOutputFile(folder, scratch, target) != 0) {
    OVFileSystem::RemoveOutputFile(folder, scratch);
    return 2;
  }
  if (!written) {
    out.Abandon();
    return 2;
  }
  return 0;
}

void PSTAssetStore::CommitWrites(const std::shared_ptr<IProgressPresenter>& presenter) {
  auto file = GetPSTFile();
  if (!file) return;
  if (presenter) presenter->PostProgressMessage(L"Writing data to disk.");
  std::vector<std::shared_ptr<pstdb::folder>> folders;
  {
    std::lock_guard<std::mutex> lock(unsavedMutex_);
    folders.swap(unsavedContents_);
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    try {
      folders[i]->contents_table().save();
    } catch (...) {
      // Kept for the next commit: the rows are still in the tables.
      std::lock_guard<std::mutex> lock(unsavedMutex_);
      unsavedContents_.insert(unsavedContents_.end(), folders.begin() + static_cast<std::ptrdiff_t>(i), folders.end());
      throw;
    }
  }
  file->store_bag().save();
  if (GetNameIdMap()) {
    if (auto node = file->store_name_id_map().bag().get_node()->writable_node()) node->save();
  }
  file->get_db()->commit(true);
}

void PSTAssetStore::NoteUnsavedContents(const std::shared_ptr<pstdb::folder>& folder) {
  std::lock_guard<std::mutex> lock(unsavedMutex_);
  if (std::find(unsavedContents_.begin(), unsavedContents_.end(), folder) == unsavedContents_.end())
    unsavedContents_.push_back(folder);
}

void PSTAssetStore::NameCreatedFile() {
  // A fresh record key, so that two files made from the template are never taken for
  // one store; the store's folder entry ids carry it.
  boost::uuids::random_generator random;
  const boost::uuids::uuid uuid = random();
  const std::vector<std::uint8_t> key(uuid.begin(), uuid.end());
  pstdb::property_bag& bag = pstFile->store_bag();
  bag.write_wstring_prop(pstdb::tag_display_name, displayName);
  bag.write_binary_prop(pstdb::tag_record_key, key);
  for (const pstdb::prop_tag tag :
       {pstdb::tag_ipm_subtree_entryid, pstdb::tag_ipm_wastebasket_entryid, pstdb::tag_finder_entryid}) {
    if (!bag.has_property(tag)) continue;
    const auto old = pstdb::parse_store_entry_id(bag.value_bytes(tag));
    if (!old) continue;
    bag.write_binary_prop(tag, pstdb::build_store_entry_id(key, old->nid));
  }
  bag.save();
}

std::shared_ptr<pstdb::folder> PSTAssetStore::root_folder(pstdb::pst& file) {
  return pstdb::open_folder(file.get_db(), kRootFolderNid, nullptr);
}

std::shared_ptr<pstdb::pst> PSTAssetStore::GetPSTFile() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  return pstFile;
}

pstdb::name_id_map* PSTAssetStore::GetNameIdMap() {
  auto file = GetPSTFile();
  if (!file) return nullptr;
  try {
    return &file->store_name_id_map();
  } catch (const std::exception&) {
    // No map, or a damaged one: named properties of this file resolve to nothing.
    return nullptr;
  }
}

std::vector<std::uint8_t> PSTAssetStore::GetStoreRecordKey() {
  auto file = GetPSTFile();
  if (!file) return {};
  std::lock_guard<std::mutex> lock(recordKeyMutex_);
  // A file opened again is a new object: its key is read anew.
  if (recordKeyFile_.lock() != file) {
    storeRecordKey_ = PSTContactToVCFConverter::ReadStoreRecordKey(*file);
    recordKeyFile_ = file;
  }
  return storeRecordKey_;
}

std::string PSTAssetStore::GetNameIdMapDamage() {
  auto file = GetPSTFile();
  if (!file) return {};
  std::lock_guard<std::mutex> lock(nameMapMutex_);
  if (nameMapFile_.lock() != file) {
    nameMapFile_ = file;
    nameMapDamage_.clear();
    try {
      file->store_name_id_map();
    } catch (const std::exception& e) {
      nameMapDamage_ = DescribeReadError(e);
    }
  }
  return nameMapDamage_;
}

std::uint16_t PSTAssetStore::GetClientVersion() {
  auto file = GetPSTFile();
  return file ? file->get_db()->get_client_version() : 0;
}

std::vector<std::uint32_t> PSTAssetStore::GetChildNodes(std::uint32_t parent, std::uint32_t nidType) {
  // Not under the store's lock: folders ask while holding their own, which
  // the store takes while it builds the tree.
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_) return {};
  if (!childrenIndexed_) {
    childrenIndexed_ = true;
    try {
      pstdb::walk_btree_tolerant(childrenFile_->get_db()->read_nbt_root(),
                                 [&](std::uint32_t nid, const pstdb::NBTLEAFENTRY_INFO& entry) {
                                   const std::uint32_t type = pstdb::get_nid_type(nid);
                                   if (type == pstdb::nid_type_folder) {
                                     folderEntries_[nid] = {entry.parent_nid, entry.data_bid};
                                     // Block ids without their lowest bit, which readers ignore.
                                     if (entry.data_bid != 0) folderBlocks_.emplace(entry.data_bid & ~1ULL, nid);
                                   }
                                   if ((type == pstdb::nid_type_message || type == pstdb::nid_type_folder) &&
                                       entry.parent_nid != nid)
                                     childNodes_[entry.parent_nid].push_back(nid);
                                 });
    } catch (const std::exception&) {
      // A root page that cannot be read: no node beyond the tables is found.
      childNodes_.clear();
      folderEntries_.clear();
      folderBlocks_.clear();
    }
  }
  std::vector<std::uint32_t> out;
  if (auto found = childNodes_.find(parent); found != childNodes_.end())
    for (const std::uint32_t nid : found->second)
      if (pstdb::get_nid_type(nid) == nidType) out.push_back(nid);
  return out;
}

bool PSTAssetStore::FindsUnlistedNodes() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return childrenFile_ != nullptr;
}

void PSTAssetStore::ForgetChildNodes() {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  childrenFile_.reset();
  childrenIndexed_ = false;
  childNodes_.clear();
  folderEntries_.clear();
  folderBlocks_.clear();
  topNid_ = 0;
  listingsRead_ = false;
  listedBy_.clear();
  walkedFolders_.clear();
  messageWriters_.clear();
}

bool PSTAssetStore::ClaimFolderNode(std::uint32_t nid) {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return walkedFolders_.insert(nid).second;
}

void PSTAssetStore::ReleaseFolderNode(std::uint32_t nid) {
  std::lock_guard<std::mutex> lock(childrenMutex_);
  walkedFolders_.erase(nid);
}

std::uint32_t PSTAssetStore::PropertiesSharedWith(std::uint32_t nid) {
  GetChildNodes(nid, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  const auto own = folderEntries_.find(nid);
  if (own == folderEntries_.end() || own->second.second == 0) return 0;
  const auto [first, last] = folderBlocks_.equal_range(own->second.second & ~1ULL);
  for (auto it = first; it != last; ++it)
    if (it->second != nid) return it->second;
  return 0;
}

bool PSTAssetStore::MessagesOnlyBesideTop(std::uint32_t top) {
  GetChildNodes(kRootFolderNid, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  bool beside = false;
  for (const auto& [parent, children] : childNodes_) {
    if (pstdb::get_nid_type(parent) != pstdb::nid_type_folder ||
        std::none_of(children.begin(), children.end(),
                     [](std::uint32_t nid) { return pstdb::get_nid_type(nid) == pstdb::nid_type_message; }))
      continue;
    std::uint32_t at = parent;
    for (std::size_t steps = 0; steps <= folderEntries_.size(); ++steps) {
      if (at == top) return false;
      const auto found = folderEntries_.find(at);
      if (found == folderEntries_.end() || found->second.first == at) {
        beside = beside || at == kRootFolderNid;
        break;
      }
      at = found->second.first;
    }
  }
  return beside;
}

bool PSTAssetStore::HoldsDetachedFolders() {
  GetChildNodes(kRootFolderNid, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return !DetachedFoldersLocked().empty();
}

std::vector<std::uint32_t> PSTAssetStore::DetachedFoldersLocked() const {
  // Whether the parent links from `folder` reach the root folder or the top; a loop reaches neither.
  const auto attached = [&](std::uint32_t folder) {
    std::uint32_t at = folder;
    for (std::size_t steps = 0; steps <= folderEntries_.size(); ++steps) {
      if (at == topNid_ || at == kRootFolderNid || walkedFolders_.count(at)) return true;
      const auto found = folderEntries_.find(at);
      if (found == folderEntries_.end() || found->second.first == at) return false;
      at = found->second.first;
    }
    return false;
  };
  std::vector<std::uint32_t> candidates;
  if (!childrenFile_) return candidates;
  for (const auto& [parent, children] : childNodes_) {
    if (pstdb::get_nid_type(parent) != pstdb::nid_type_folder || !folderEntries_.count(parent) || attached(parent))
      continue;
    if (std::any_of(children.begin(), children.end(),
                    [](std::uint32_t nid) { return pstdb::get_nid_type(nid) == pstdb::nid_type_message; }))
      candidates.push_back(parent);
  }
  return candidates;
}

std::vector<std::uint32_t> PSTAssetStore::ClaimDetachedFolders() {
  GetChildNodes(kRootFolderNid, pstdb::nid_type_folder);  // the index, built once
  std::vector<std::uint32_t> candidates;
  {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    candidates = DetachedFoldersLocked();
  }
  if (candidates.empty()) return {};
  // Messages a folder of the tree lists are written there.
  std::erase_if(candidates, [&](std::uint32_t folder) {
    const auto messages = GetChildNodes(folder, pstdb::nid_type_message);
    return std::all_of(messages.begin(), messages.end(),
                       [&](std::uint32_t nid) { return ListedByAnotherFolder(nid, folder); });
  });
  std::vector<std::uint32_t> claimed;
  std::lock_guard<std::mutex> lock(childrenMutex_);
  for (const std::uint32_t folder : candidates) {
    if (walkedFolders_.count(folder)) continue;
    // The topmost of a cut-off branch: one below another candidate is walked with it.
    bool below = false;
    std::uint32_t at = folderEntries_[folder].first;
    for (std::size_t steps = 0; steps <= folderEntries_.size() && !below; ++steps) {
      if (std::find(candidates.begin(), candidates.end(), at) != candidates.end()) below = true;
      const auto found = folderEntries_.find(at);
      if (found == folderEntries_.end() || found->second.first == at) break;
      at = found->second.first;
    }
    if (!below && walkedFolders_.insert(folder).second) claimed.push_back(folder);
  }
  return claimed;
}

bool PSTAssetStore::InWalkLocked(std::uint32_t folder) const {
  if (walkedFolders_.count(folder)) return true;
  // Up the parent links, a damaged loop of them ending the climb.
  std::uint32_t at = folder;
  for (std::size_t steps = 0; steps <= folderEntries_.size(); ++steps) {
    if (at == topNid_) return true;
    const auto found = folderEntries_.find(at);
    if (found == folderEntries_.end() || found->second.first == at) return false;
    at = found->second.first;
  }
  return false;
}

bool PSTAssetStore::BesideTreeLocked(std::uint32_t folder) const {
  std::uint32_t at = folder;
  for (std::size_t steps = 0; steps <= folderEntries_.size(); ++steps) {
    if (at == topNid_ || walkedFolders_.count(at)) return false;
    if (at == kRootFolderNid) return true;
    const auto found = folderEntries_.find(at);
    if (found == folderEntries_.end() || found->second.first == at) return false;
    at = found->second.first;
  }
  return false;
}

std::uint32_t PSTAssetStore::ListedBesideTheTree(std::uint32_t nid, std::uint32_t lister) {
  GetChildNodes(nid, pstdb::nid_type_folder);  // the index, built once
  std::uint32_t parent = 0;
  {
    std::lock_guard<std::mutex> lock(childrenMutex_);
    if (!childrenFile_) return 0;
    const auto found = folderEntries_.find(nid);
    if (found == folderEntries_.end()) return 0;
    parent = found->second.first;
    if (parent == lister || parent == nid || !BesideTreeLocked(parent)) return 0;
  }
  ListedByAnotherFolder(nid, lister);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  const auto found = listedBy_.find(nid);
  if (found == listedBy_.end()) return 0;
  return std::find(found->second.begin(), found->second.end(), parent) != found->second.end() ? parent : 0;
}

std::uint32_t PSTAssetStore::FolderListing(std::uint32_t nid, std::uint32_t parent) {
  GetChildNodes(parent, pstdb::nid_type_folder);  // the index, built once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_) return 0;
  if (!listingsRead_) {
    listingsRead_ = true;
    std::set<std::uint32_t> folders;
    for (const auto& [owner, children] : childNodes_) {
      if (pstdb::get_nid_type(owner) == pstdb::nid_type_folder) folders.insert(owner);
      for (const std::uint32_t child : children)
        if (pstdb::get_nid_type(child) == pstdb::nid_type_folder) folders.insert(child);
    }
    const auto db = childrenFile_->get_db();
    for (const std::uint32_t id : folders) {
      std::shared_ptr<pstdb::folder> folder;
      try {
        folder = pstdb::make_folder_ptr(db, pstdb::lookup_node_view(db, id), nullptr);
      } catch (const std::exception&) {
        continue;  // a folder that cannot be read lists nothing
      }
      auto note = [&](pstdb::table& rows) {
        for (std::uint64_t row = 0; row < rows.size(); ++row) {
          try {
            listedBy_[rows.row_id_at(row)].push_back(id);
          } catch (const std::exception&) {
            // a row that cannot be read lists nothing
          }
        }
      };
      // No such table, or one that cannot be opened, lists nothing.
      try {
        note(folder->contents_table());
      } catch (const std::exception&) {
      }
      try {
        note(folder->hierarchy_table());
      } catch (const std::exception&) {
      }
    }
  }
  // A folder the walk never comes to (a search folder, a branch beside the
  // top of the tree) writes nothing: what only it lists is written by its parent.
  const auto found = listedBy_.find(nid);
  if (found == listedBy_.end()) return 0;
  for (const std::uint32_t id : found->second)
    if (id != parent && InWalkLocked(id)) return id;
  return 0;
}

std::uint32_t PSTAssetStore::FolderWritingMessage(std::uint32_t nid, std::uint32_t folder, std::uint32_t parent) {
  ListedByAnotherFolder(nid, folder);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_) return folder;
  if (BesideTreeLocked(parent)) return 0;
  // A row copied into another folder's table leaves the message where its
  // parent link and its parent's table agree it is.
  const auto found = listedBy_.find(nid);
  if (found != listedBy_.end() && std::find(found->second.begin(), found->second.end(), parent) != found->second.end())
    return parent;
  // So do two tables swapped: the parent the link names finds the message
  // by that link.
  if (ParentLeavesUnlistedLocked(nid, parent) && TablesCrossedLocked(folder, parent)) return parent;
  return messageWriters_.emplace(nid, folder).first->second;
}

bool PSTAssetStore::ParentLeavesUnlisted(std::uint32_t nid, std::uint32_t parent) {
  ListedByAnotherFolder(nid, parent);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  return childrenFile_ && ParentLeavesUnlistedLocked(nid, parent);
}

std::uint32_t PSTAssetStore::ListedInPlaceOfParent(std::uint32_t nid, std::uint32_t parent) {
  ListedByAnotherFolder(nid, parent);  // the listings, read once
  std::lock_guard<std::mutex> lock(childrenMutex_);
  if (!childrenFile_ || !ParentLeavesUnlistedLocked(nid, parent)) return 0;
  const auto found = listedBy_.find(nid);
  if (found == listedBy_.end()) return 0;
  for (const std::uint32_t id : found->second)
    if (InWalkLocked(id) && TablesCrossedLocked(id, parent)) return id;
  return 0;
}

bool PSTAssetStore::ParentLeavesUnlistedLocked(std::uint32_t nid, std::uint32_t parent) const {
  if (pstdb::get_nid_type(parent) != pstdb::nid_type_folder || !folderEntries_.count(parent) || !InWalkLocked(parent))
    return false;
  const auto found = listedBy_.find(nid);
  return found == listedBy_.end() ||
         std::find(found->second.begin(), found->second.end(), parent) == found->second.end();
}

bool PSTAssetStore::TablesCrossedLocked(std::uint32_t folder, std::uint32_t parent) {
  const auto [at, fresh] = tablesCrossed_.emplace(std::pair(folder, parent), false);
  if (!fresh) return at->second;
  const auto children = childNodes_.find(folder);
  if (children == childNodes_.end()) return false;
  at->second = std::any_of(children->second.begin(), children->second.end(), [&](std::uint32_t child) {
    const auto listers = listedBy_.find(child);
    return pstdb::get_nid_type(child) == pstdb::nid_type_message && listers != listedBy_.end() &&
           std::find(listers->second.begin(), listers->second.end(), parent) != listers->second.end() &&
           std::find(listers->second.begin(), listers->second.end(), folder) == listers->second.end();
  });
  return at->second;
}

std::vector<std::wstring> PSTAssetStore::GetOpenWarnings() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return openWarnings_;
}

std::string PSTAssetStore::GetOpenDamage() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return openDamage_;
}

bool PSTAssetStore::HasOpenWarnings() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return !openWarnings_.empty();
}

std::vector<std::wstring> PSTAssetStore::GetSkippedFolderReports() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  std::vector<std::wstring> reports = walkStartReports_;
  reports.insert(reports.end(), skippedFolderReports_.begin(), skippedFolderReports_.end());
  return reports;
}

void PSTAssetStore::ReportSkippedFolder(const std::wstring& line, std::int64_t items) {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  skippedFolderReports_.push_back(line);
  skippedFolderItems_ += std::max<std::int64_t>(items, 0);
  // A folder found again by its parent link costs nothing; a skip may.
  if (missingItemsReason_.empty() && line.starts_with(L"Skipped")) missingItemsReason_ = line;
}

std::wstring PSTAssetStore::GetMissingItemsReason() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  if (!openDamage_.empty()) return L"the file is damaged (" + OrvaneStringUtilities::UTF8ToWString(openDamage_) + L")";
  // The root folder's own properties hold no item: losing them costs its name only.
  const std::size_t first = rootNameOnlyReport_ ? 1 : 0;
  if (walkStartReports_.size() > first) return walkStartReports_[first];
  return missingItemsReason_;
}

bool PSTAssetStore::CountBeyondFile(std::int64_t count) {
  const std::uint64_t nodes = nodeCount_.load();
  return nodes > 0 && count > 0 && static_cast<std::uint64_t>(count) > nodes;
}

std::int64_t PSTAssetStore::GetItemsOfSkippedFolders() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return skippedFolderItems_;
}

std::wstring PSTAssetStore::GetStoreObjectDamage() {
  auto file = GetPSTFile();
  if (!file) return {};
  std::lock_guard<std::mutex> lock(storeDamageMutex_);
  if (storeDamageFile_.lock() == file) return storeDamage_;
  storeDamageFile_ = file;
  storeDamage_.clear();
  // Every block of the node is read once here, through a view of its own: what
  // the items read of it later (the record key) is then told nowhere else.
  auto damage = std::make_shared<pstdb::block_damage_log>();
  try {
    auto view = pstdb::lookup_node_view(file->get_db(), pstdb::nid_message_store, damage);
    for (std::size_t i = 0; i < view->page_count(); ++i) view->page(i);
  } catch (const std::exception&) {
    // A store object that cannot be read is the record key's reader's to say.
  }
  storeDamage_ = OrvaneStringUtilities::UTF8ToWString(pstdb::describe_damage(damage->entries()));
  return storeDamage_;
}

}  // namespace OrvaneMIMEEngineCommon
