// The store's SQLite folder-state database: schema version, saving the folder
// tree, comparing it with the live tree, and taking over the earlier table.
#include <charconv>
#include <filesystem>
#include <system_error>

#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"
#include "core/ErrorOutput.h"
#include "core/TextConversion.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Deleter that lets StmtPtr finalize its statement when it goes out of scope, so every early
// return below releases it.
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// Compiles one statement; on failure any partly made statement is finalized as the StmtPtr leaves
// scope and a null pointer is returned, so callers test the result before binding or stepping.
StmtPtr Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  StmtPtr stmt(raw);
  if (rc != SQLITE_OK) return nullptr;
  return stmt;
}

void BindText(sqlite3_stmt* s, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as a WStringToUTF8 result
  // may be destroyed before the statement is stepped; the explicit length keeps embedded NULs.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Copies by byte count; a NULL column gives an empty string, so a saved NULL parent equals the
// empty parent id that CompareFolder uses for a live folder without a parent.
std::string ColumnText(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

// sqlite3_exec row callbacks: a single non-NULL column per row.
int CountReader(void* target, int columns, char** values, char**) {
  // Only a one-column row with a non-NULL value is read, so the target keeps 0 otherwise; for a
  // COUNT(*) query there is exactly one such row.
  if (columns == 1 && values[0]) {
    std::int64_t value = 0;
    const char* text = values[0];
    std::from_chars(text, text + std::char_traits<char>::length(text), value);
    *static_cast<std::int64_t*>(target) = value;
  }
  // Returning 0 lets sqlite3_exec go on to the next row; a nonzero value would abort it.
  return 0;
}

int TextCollector(void* target, int columns, char** values, char**) {
  // Appends rather than assigns; the key column is a primary key, so ReadDBSchemaVersion gets at
  // most one value.
  if (columns == 1 && values[0]) *static_cast<std::string*>(target) += values[0];
  return 0;
}

// Gives 0 both for a zero count and for a failed query such as one on a missing table, so callers
// treat an absent table like an empty one.
std::int64_t CountRows(sqlite3* db, const char* sql) {
  std::int64_t count = 0;
  if (sqlite3_exec(db, sql, CountReader, &count, nullptr) != SQLITE_OK) return 0;
  return count;
}

// Nonzero tells SQLite to retry the locked operation, so calls wait for another connection's lock
// instead of failing with SQLITE_BUSY.
int RetryWhenBusy(void*, int) {
  sqlite3_sleep(10);  // wait without limit, but without spinning
  return 1;
}

// CompareFolder returns before marking such a folder or its sub-folders, so rows SaveFolderRows
// wrote for them stay unprocessed and DiffFolderState reports them as FolderStateGone.
bool IsSkippedInDiff(std::int32_t folderType) {
  return folderType == FolderTypeJournal || folderType == FolderTypeNotes || folderType == FolderTypeTasks;
}

// Rebuilds a scratch copy of FolderStateV1 with a PROCESSED flag set to 0 on every row;
// CompareFolder sets it for each live folder and DiffFolderState reports the rest.
constexpr const char* kCreateFolderStateTemp =
    "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;\t\t\t\t\t\tCREATE TABLE "
    "`AssetStoreBase.FolderStateTemp` (\t\t\t\t\t\t`NAME`\tTEXT,\t\t\t\t\t\t`FOLDERID`\tTEXT UNIQUE,"
    "\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,\t\t\t\t\t\t`DEFAULTTYPE`\tINTEGER,\t\t\t\t\t\t`PROCESSED` INTEGER,"
    "\t\t\t\t\t\tPRIMARY KEY(FOLDERID));\t\t\t\t\t\tINSERT INTO `AssetStoreBase.FolderStateTemp` SELECT "
    "`NAME`,`FOLDERID`,`PARENTFOLDERID`,`DEFAULTTYPE`, 0 from `AssetStoreBase.FolderStateV1`;";

}  // namespace

// Returns 0 when the handle is null, the table or key is missing, or the text is blank or not a
// whole number; " +3\n" gives 3.
std::int32_t ReadDBSchemaVersion(sqlite3* db) {
  if (!db) return 0;
  std::string text;
  if (sqlite3_exec(db, "SELECT VALUE from  'DBSchemaInfo' WHERE KEY='DB_SCHEMA_MINOR'", TextCollector, &text,
                   nullptr) != SQLITE_OK)
    return 0;
  // from_chars takes neither surrounding whitespace nor a leading plus, so both are stripped; a
  // lone "+" is kept and then fails to parse.
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return 0;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  std::string_view digits(text.data() + first, last - first + 1);
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  std::int32_t version = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Requiring the parse to reach the last character rejects trailing text such as "3.1"; a value
  // beyond int32 gives result_out_of_range and also lands here.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    ErrorPrintf("ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n");
    return 0;
  }
  return version;
}

void WriteDBSchemaVersion(sqlite3* db) {
  if (!db) return;
  // Errors of both statements are ignored; INSERT OR REPLACE overwrites an older value under the
  // same key.
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS 'DBSchemaInfo' ('KEY' TEXT PRIMARY KEY, 'VALUE' TEXT);", nullptr,
               nullptr, nullptr);
  const std::string insert = "INSERT OR REPLACE INTO DBSchemaInfo VALUES('DB_SCHEMA_MINOR', '" +
                             std::to_string(kFolderStateSchemaVersion) + "');";
  sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
}

void CreateFolderStateTable(sqlite3* db) {
  // Creates the current-format table only when absent, keeping any saved rows.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS `AssetStoreBase.FolderStateV1` (\t\t\t\t\t\t\t`NAME`\tTEXT,"
               "\t\t\t\t\t\t\t`FOLDERID`\tTEXT PRIMARY KEY UNIQUE,\t\t\t\t\t\t\t`PARENTFOLDERID`\tTEXT,"
               "\t\t\t\t\t\t\t`DEFAULTTYPE`\tINTEGER);",
               nullptr, nullptr, nullptr);
}

std::int32_t AssetStoreBase::OpenDatabase() {
  std::lock_guard<std::mutex> lock(databaseMutex_);
  // Marking an in-memory database as made first keeps Database() from opening it again and from
  // creating the folder-state table on it.
  if (inMemoryDatabase_) inMemoryMade_ = true;
  return OpenDatabaseLocked();
}

sqlite3* AssetStoreBase::Database() {
  std::lock_guard<std::mutex> lock(databaseMutex_);
  // An in-memory database is opened on first use here, with the folder-state table made then when
  // folderStateTableDue_ is set; otherwise the handle opened earlier, possibly null, is returned.
  if (inMemoryDatabase_ && !inMemoryMade_) {
    inMemoryMade_ = true;
    OpenDatabaseLocked();
    if (database && folderStateTableDue_) CreateFolderStateTable(database.get());
  }
  return database.get();
}

std::int32_t AssetStoreBase::OpenDatabaseLocked() {
  // The caller holds databaseMutex_. An open handle or an empty path also returns 0, leaving the
  // handle as it is.
  if (database || databasePath.empty()) return 0;
  // An in-memory database is always new; only a real file is looked for on disk.
  bool isNew = inMemoryDatabase_;
  if (!isNew) {
    std::error_code ec;
    // With an error_code, status does not throw; an error other than absence, e.g. no permission,
    // does not count as new, so no version row is written.
    isNew = std::filesystem::status(databasePath, ec).type() == std::filesystem::file_type::not_found;
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(databasePath.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  std::unique_ptr<sqlite3, SqliteClose> opened(raw);  // SQLite hands out a handle even when opening fails
  // 2 on a failed open; `opened` closes the handle SQLite returned.
  if (rc != SQLITE_OK) return 2;
  // Only a newly created database gets the current version; an existing file keeps its own, which
  // IsSchemaOutdated then reads.
  if (isNew) WriteDBSchemaVersion(raw);
  sqlite3_busy_handler(raw, RetryWhenBusy, nullptr);
  database = std::move(opened);
  return 0;
}

bool AssetStoreBase::IsSchemaOutdated() {
  {
    // A new database holds the current version: one not made yet will too.
    std::lock_guard<std::mutex> lock(databaseMutex_);
    if (inMemoryDatabase_ && !inMemoryMade_) return false;
  }
  // The lock is released first because Database() takes the same non-recursive mutex. A database
  // lacking the info table reads as version 0.
  return ReadDBSchemaVersion(Database()) < kFolderStateSchemaVersion;
}

void AssetStoreBase::WriteSchemaVersion() {
  std::lock_guard<std::recursive_mutex> lock(storeMutex);
  WriteDBSchemaVersion(Database());
}

// Replaces every saved row with the tree of `source`, written under this store's root id.
void AssetStoreBase::SaveFolderState(std::shared_ptr<IAssetStoreMutable> source) {
  sqlite3* db = Database();
  if (!db || !source) return;
  // One transaction, so a file database is not synced once per folder and a save
  // cut short leaves the previous state; but a transaction that an embedding has
  // open on the handle is its own to commit.
  const bool ownTransaction = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_exec(db, "DELETE FROM `AssetStoreBase.FolderStateV1`;", nullptr, nullptr, nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(folderTreeMutex);
    auto ownRoot = GetRootFolderMutable();
    // The rows take this store's root id in place of the source root's, so DiffFolderState can
    // match and skip the root.
    const std::string rootId = ownRoot ? ownRoot->GetId() : std::string();
    if (auto root = source->GetRootFolderMutable()) SaveFolderRows(db, root, rootId, 0);
  }
  if (ownTransaction) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void AssetStoreBase::SaveFolderRows(sqlite3* db, const std::shared_ptr<IAssetFolder>& folder,
                                    const std::string& rootId, std::size_t depth) {
  // A folder marked not-saved is skipped together with all its sub-folders, as the recursion below
  // is never reached.
  if (folder->GetAttributes() & AssetFolderBase::kAttributeNotSaved) return;
  auto stmt = Prepare(db,
                      "INSERT OR REPLACE INTO `AssetStoreBase.FolderStateV1` (`NAME`,`FOLDERID`,`PARENTFOLDERID`,"
                      "`DEFAULTTYPE`) VALUES(?1,?2, ?3, ?4)");
  if (stmt) {
    BindText(stmt.get(), 1, WStringToUTF8(folder->GetName(true)));
    // Only a store-root folder is renamed, and only when a root id was given; otherwise the
    // folder's own id is stored.
    const bool isRoot = folder->GetFolderType() == FolderTypeStoreRoot && !rootId.empty();
    BindText(stmt.get(), 2, isRoot ? rootId : folder->GetId());
    if (auto parentFolder = folder->GetParent()) {
      const bool parentIsRoot = parentFolder->GetFolderType() == FolderTypeStoreRoot && !rootId.empty();
      BindText(stmt.get(), 3, parentIsRoot ? rootId : parentFolder->GetId());
    } else {
      sqlite3_bind_null(stmt.get(), 3);
    }
    sqlite3_bind_int(stmt.get(), 4, folder->GetFolderType());
    // The step's result is not checked; INSERT OR REPLACE makes a repeated id keep the row written
    // last.
    sqlite3_step(stmt.get());
  }
  // Finalized before recursing, so only one statement is open however deep the tree goes.
  stmt.reset();
  // The root is depth 0; folders below kMaxFolderDepth are not saved.
  if (depth < kMaxFolderDepth)
    for (const auto& child : folder->GetSubFolders()) SaveFolderRows(db, child, rootId, depth + 1);
}

std::vector<FolderStateChange> AssetStoreBase::DiffFolderState() {
  // Takes storeMutex before folderTreeMutex; other code taking both must use this order.
  std::lock_guard<std::recursive_mutex> storeLock(storeMutex);
  std::lock_guard<std::recursive_mutex> treeLock(folderTreeMutex);
  std::vector<FolderStateChange> changes;
  sqlite3* db = Database();
  if (!db) return changes;
  // An empty saved table gives no changes rather than reporting every live folder as new.
  if (CountRows(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`") == 0) return changes;
  if (sqlite3_exec(db, kCreateFolderStateTemp, nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Removes any half-made scratch table so the next call starts clean.
    sqlite3_exec(db, "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;", nullptr, nullptr, nullptr);
    return changes;
  }
  auto root = GetRootFolderMutable();
  const std::string rootId = root ? root->GetId() : std::string();
  if (root) CompareFolder(db, root, rootId, changes, 0);

  if (auto stmt = Prepare(db, "SELECT FOLDERID FROM `AssetStoreBase.FolderStateTemp` WHERE PROCESSED=0;")) {
    while (sqlite3_step(stmt.get()) == SQLITE_ROW)
      changes.push_back({ColumnText(stmt.get(), 0), std::string(), FolderStateGone});
  }
  sqlite3_exec(db, "DROP TABLE IF EXISTS `AssetStoreBase.FolderStateTemp`;", nullptr, nullptr, nullptr);
  return changes;
}

void AssetStoreBase::CompareFolder(sqlite3* db, const std::shared_ptr<IAssetFolder>& folder,
                                   const std::string& rootId, std::vector<FolderStateChange>& changes,
                                   std::size_t depth) {
  if (IsSkippedInDiff(folder->GetFolderType())) return;
  const std::string id = folder->GetId();
  // Stops at the same depth as SaveFolderRows, so deeper folders that were never saved are not
  // reported as new.
  const auto subFolders =
      depth < kMaxFolderDepth ? folder->GetSubFolders() : std::vector<std::shared_ptr<IAssetFolder>>();
  // The root is marked too, so its saved row is not reported gone even though it is not compared
  // below.
  if (auto stmt = Prepare(db, "UPDATE `AssetStoreBase.FolderStateTemp` SET PROCESSED=1 WHERE FOLDERID = ?1")) {
    BindText(stmt.get(), 1, id);
    sqlite3_step(stmt.get());
  }
  if (id != rootId) {
    if (auto stmt = Prepare(db,
                            "SELECT NAME, PARENTFOLDERID, DEFAULTTYPE FROM `AssetStoreBase.FolderStateTemp` "
                            "WHERE FOLDERID = ?1")) {
      BindText(stmt.get(), 1, id);
      if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const std::wstring savedName = UTF8ToWString(ColumnText(stmt.get(), 0));
        const std::string savedParentId = ColumnText(stmt.get(), 1);
        // Saved rows hold the name as GetName gives it, so compare that form: a
        // cleaned name would differ from it whenever cleaning alters the name, and
        // cleaning both would hide renames that only cleaning undoes.
        const std::wstring liveName = folder->GetName(true);
        if (liveName != savedName) changes.push_back({id, WStringToUTF8(liveName), FolderStateRenamed});
        auto parentFolder = folder->GetParent();
        const std::string parentId = parentFolder ? parentFolder->GetId() : std::string();
        // Moved carries the new parent's id; a root child's parent id equals the saved root id,
        // since SaveFolderRows stored the same rootId.
        if (parentId != savedParentId) changes.push_back({id, parentId, FolderStateMoved});
      } else {
        // New entries carry the folder's id in both fields.
        changes.push_back({id, id, FolderStateNew});
      }
    }
  }
  // Children are visited after their parent, so changes come in pre-order.
  for (const auto& child : subFolders) CompareFolder(db, child, rootId, changes, depth + 1);
}

// Runs only when the earlier table exists and BEGIN succeeds; rows are copied, ids rewritten
// through the map, then that table dropped, all in one transaction.
void AssetStoreBase::MigrateFolderState(const std::map<std::string, std::string>& oldToNewIds) {
  sqlite3* db = Database();
  if (!db) return;
  if (CountRows(db, "SELECT COUNT(*) FROM sqlite_master WHERE TYPE='table' AND name='AssetStoreBase.FolderState'") !=
      1)
    return;
  // All or nothing: the earlier table goes only once its rows are safely copied.
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  auto rollback = [db] { sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr); };
  // A plain INSERT: an id already present in FolderStateV1 breaks uniqueness, the whole copy is
  // rolled back and the earlier table stays.
  if (sqlite3_exec(db,
                   "INSERT INTO `AssetStoreBase.FolderStateV1` (`NAME`,`FOLDERID`, `PARENTFOLDERID`, `DEFAULTTYPE`) "
                   "SELECT `NAME`,`FOLDERID`, `PARENTFOLDERID`, `DEFAULTTYPE` FROM `AssetStoreBase.FolderState`;",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    ErrorPrintf("ERROR: Could not copy the earlier folder state; it is kept\n");
    rollback();
    return;
  }
  // Folder ids and parent references are rewritten with the same map, so parent links still point
  // at the renamed rows.
  for (const char* sql : {"UPDATE 'AssetStoreBase.FolderStateV1' SET FOLDERID = ?1 where FOLDERID= ?2;",
                          "UPDATE 'AssetStoreBase.FolderStateV1' SET PARENTFOLDERID = ?1 where PARENTFOLDERID= ?2;"}) {
    auto stmt = Prepare(db, sql);
    if (!stmt) {
      rollback();
      return;
    }
    // Each pair rebinds both parameters; the reset below lets the same statement run again.
    for (const auto& [oldId, newId] : oldToNewIds) {
      BindText(stmt.get(), 1, newId);
      BindText(stmt.get(), 2, oldId);
      sqlite3_step(stmt.get());  // a row whose new id is taken keeps its old one
      sqlite3_reset(stmt.get());
    }
  }
  // A failed drop or commit rolls back the copy and renames, leaving the earlier table for a later
  // call.
  if (sqlite3_exec(db, "DROP TABLE 'AssetStoreBase.FolderState'", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    rollback();
  }
}

}  // namespace OrvaneMIMEEngineCommon
