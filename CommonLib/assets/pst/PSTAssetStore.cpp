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
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/open_tolerant.h"

namespace OrvaneMIMEEngineCommon {

namespace fs = std::filesystem;

namespace {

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
  DecideLayout();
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

std::string PSTAssetStore::GetTopChange() {
  std::lock_guard<std::mutex> lock(reportsMutex_);
  return topChange_;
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
