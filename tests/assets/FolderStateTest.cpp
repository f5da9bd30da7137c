// The store's SQLite folder-state database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "AssetTestStore.h"
#include "support/TestSupport.h"

namespace assettest {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Rows of a query as text ("NULL" for NULL), columns joined with '|'.
std::vector<std::string> Rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  // A prepare failure comes back as a single row holding SQLite's message, so a failed expectation
  // shows the reason instead of an empty list.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return {"<prepare failed: " + std::string(sqlite3_errmsg(db)) + ">"};
  }
  // Stops at the first step that is not a row, whether done or error, and keeps the rows read up
  // to that point.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c) row += '|';
      auto text = sqlite3_column_text(stmt, c);
      // sqlite3_column_text gives null for a NULL column, printed as NULL; e.g. the root row reads
      // Root|%2F|NULL|9.
      row += text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

void Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  // An ASSERT in a void helper returns only from the helper; the calling test carries on after a
  // failure here.
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
}

bool HasTable(sqlite3* db, const std::string& name) {
  // The name is pasted into the query unescaped, so callers pass only fixed table names without
  // quotes.
  return !Rows(db, "SELECT name FROM sqlite_master WHERE type='table' AND name='" + name + "'").empty();
}

std::string Describe(const FolderStateChange& c) {
  // Kind, folder id and detail joined by spaces; an empty detail leaves a trailing space, as in "1
  // %2FInbox%2F ".
  return std::to_string(c.kind) + " " + c.folderId + " " + c.detail;
}

std::vector<std::string> Describe(const std::vector<FolderStateChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(Describe(c));
  return out;
}

// Writes a database file with the given schema-version row (none when empty optional).
void MakeVersionedFile(const std::string& file, const char* version) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  Exec(db, "CREATE TABLE 'DBSchemaInfo' ('KEY' TEXT PRIMARY KEY, 'VALUE' TEXT);");
  // Null writes no row at all, while an empty string writes a row with an empty value; the version
  // table treats these as two cases.
  if (version) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO DBSchemaInfo VALUES('DB_SCHEMA_MINOR', ?1)", -1, &stmt, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need not outlive the
    // statement.
    sqlite3_bind_text(stmt, 1, version, -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// A tree of the store:
//   / (root)  Inbox (4) [Lists (7)], Sent (4), Tasks (6) [Sub (7)], Notes (5), Odd: name (7)
struct StateTree {
  // Members initialize in declaration order, so each parent exists before its children are added;
  // putting a child above its parent would call Add on a null pointer.
  std::shared_ptr<TestStore> store = MakeOpenStore();
  std::shared_ptr<TestFolder> root = store->Root();
  std::shared_ptr<TestFolder> inbox = root->Add(L"Inbox", FolderTypeMail);
  std::shared_ptr<TestFolder> lists = inbox->Add(L"Lists");
  std::shared_ptr<TestFolder> sent = root->Add(L"Sent", FolderTypeMail);
  std::shared_ptr<TestFolder> tasks = root->Add(L"Tasks", FolderTypeTasks);
  std::shared_ptr<TestFolder> taskSub = tasks->Add(L"Sub");
  std::shared_ptr<TestFolder> notes = root->Add(L"Notes", FolderTypeNotes);
  // The é, the colon and the space show how ids percent-encode UTF-8 bytes and punctuation: this
  // folder's id is %2FCaf%C3%A9%3A%20.draft%2F.
  std::shared_ptr<TestFolder> odd = root->Add(L"Caf\u00e9: .draft");
  sqlite3* db() { return store->GetDatabase(); }
  void Save() { store->SaveFolderState(store); }
};

// Kind 1 entries that every comparison of StateTree yields: tasks and notes
// folders are never compared.
const std::vector<std::string> kNeverMet = {"1 %2FNotes%2F ", "1 %2FTasks%2F ", "1 %2FTasks%2FSub%2F "};

// A store without a database path has an in-memory database at construction, already stamped with
// version 180425; the folder-state table appears only when the store opens.
TEST(FolderState, NewInMemoryDatabase) {
  auto store = std::make_shared<TestStore>();
  sqlite3* db = store->GetDatabase();
  ASSERT_NE(db, nullptr);
  EXPECT_THAT(Rows(db, "SELECT KEY, VALUE FROM DBSchemaInfo"), ElementsAre("DB_SCHEMA_MINOR|180425"));
  EXPECT_FALSE(store->IsSchemaOutdated());
  EXPECT_FALSE(HasTable(db, "AssetStoreBase.FolderStateV1"));
  EXPECT_EQ(store->OpenPlain(), StoreOpenResult::Loaded);
  EXPECT_TRUE(HasTable(db, "AssetStoreBase.FolderStateV1"));
  EXPECT_EQ(ReadDBSchemaVersion(db), 180425);
}

TEST(FolderState, AFileNamedMemoryInTheWorkingDirectoryChangesNothing) {
  orvtest::TempDir dir;
  // A real file named :memory: in the working directory, holding the outdated version 1, would
  // make the open fail if the store treated that name as a file path.
  const auto decoy = dir.path() / ":memory:";
  MakeVersionedFile(decoy.string(), "1");  // an outdated database by that name
  const auto sizeBefore = std::filesystem::file_size(decoy);
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Both the empty path and :memory: must select SQLite's in-memory database, shown by the schema
  // not being outdated and by the decoy keeping its size.
  for (const std::string databasePath : {"", ":memory:"}) {
    SCOPED_TRACE(databasePath);
    auto store = std::make_shared<TestStore>("", L"Store", databasePath);
    EXPECT_TRUE(store->IsInMemoryDatabase());
    EXPECT_EQ(store->OpenPlain(), StoreOpenResult::Loaded);
    EXPECT_FALSE(store->IsSchemaOutdated());
  }
  // chdir affects the whole process, so the old directory is restored before the final check.
  ASSERT_EQ(chdir(oldCwd), 0);
  EXPECT_EQ(std::filesystem::file_size(decoy), sizeBefore);
}

// Versions of 180425 and above load, including ones padded with spaces. Lower, empty or missing
// versions fail without output. Text that is not a whole 32-bit number fails with a BadCast line
// on the diagnostic stream.
TEST(FolderState, FileDatabaseSchemaVersions) {
  const struct {
    const char* what;
    const char* version;  // nullptr: no row
    bool createTable;
    StoreOpenResult openResult;
    std::string error;
  } rows[] = {
      {"one below", "180424", true, StoreOpenResult::Failed, ""},
      {"current", "180425", true, StoreOpenResult::Loaded, ""},
      {"newer", "190101", true, StoreOpenResult::Loaded, ""},
      {"spaces around", "  180425 ", true, StoreOpenResult::Loaded, ""},
      {"letters", "abc", true, StoreOpenResult::Failed, "ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n"},
      {"trailing letters", "180425x", true, StoreOpenResult::Failed,
       "ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n"},
      {"too big for 32 bits", "99999999999", true, StoreOpenResult::Failed,
       "ERROR: BadCast: on minorVersion in ReadDBSchemaVersion\n"},
      {"empty", "", true, StoreOpenResult::Failed, ""},
      {"missing row", nullptr, true, StoreOpenResult::Failed, ""},
  };
  orvtest::TempDir dir;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A fresh file per row (state0.db, state1.db, and so on) keeps each row from seeing another
    // row's database.
    const std::string file = (dir.path() / ("state" + std::to_string(n++) + ".db")).string();
    MakeVersionedFile(file, row.version);
    // Made before the store, so it is destroyed after it and covers everything the open writes.
    CapturedErrors errors;
    auto store = std::make_shared<TestStore>("", L"Store", file);
    EXPECT_FALSE(store->IsInMemoryDatabase());
    EXPECT_EQ(store->OpenPlain(), row.openResult);
    EXPECT_EQ(errors.Text(), row.error);
  }
}

TEST(FolderState, FileDatabaseCreatedAndKept) {
  orvtest::TempDir dir;
  const std::string file = (dir.path() / "new.db").string();
  {
    auto store = std::make_shared<TestStore>("", L"Store", file);
    // The database file exists right after construction, before any Open.
    EXPECT_TRUE(std::filesystem::exists(file));
    ASSERT_EQ(store->OpenPlain(), StoreOpenResult::Loaded);
    store->Root()->Add(L"Inbox", FolderTypeMail);
    store->SaveFolderState(store);
  }
  // A second store on the same file sees the rows saved before the first store was destroyed: the
  // root as %2F and the inbox as %2FInbox%2F.
  auto again = std::make_shared<TestStore>("", L"Store", file);
  ASSERT_EQ(again->OpenPlain(), StoreOpenResult::Loaded);
  EXPECT_THAT(Rows(again->GetDatabase(), "SELECT FOLDERID FROM `AssetStoreBase.FolderStateV1` ORDER BY FOLDERID"),
              ElementsAre("%2F", "%2FInbox%2F"));
  // Seen from the fresh tree, the saved Inbox is gone.
  EXPECT_THAT(Describe(again->DiffFolderState()), ElementsAre("1 %2FInbox%2F "));
}

TEST(FolderState, UnopenableDatabase) {
  // The directory does not exist, so the database cannot be opened at construction.
  auto store = std::make_shared<TestStore>("", L"Store", "/nonexistent-dir/for/sure/state.db");
  EXPECT_EQ(store->GetDatabase(), nullptr);
  // A repeated OpenDatabase reports 2 and the schema counts as outdated; the save, comparison and
  // migration calls below are expected to return without a database.
  EXPECT_EQ(store->OpenDatabase(), 2);
  EXPECT_TRUE(store->IsSchemaOutdated());
  EXPECT_EQ(store->OpenPlain(), StoreOpenResult::Failed);
  store->SaveFolderState(store);
  EXPECT_TRUE(store->DiffFolderState().empty());
  store->MigrateFolderState({});
}

TEST(FolderState, SavedRows) {
  StateTree tree;
  tree.Save();
  // Ids are paths with %2F for each slash, so sorting by FOLDERID puts the Caf folder between root
  // and Inbox. The root's parent is NULL, and DEFAULTTYPE holds the folder type: 9 for the root
  // and 7 for folders added without one.
  EXPECT_THAT(Rows(tree.db(), "SELECT NAME, FOLDERID, PARENTFOLDERID, DEFAULTTYPE FROM "
                              "`AssetStoreBase.FolderStateV1` ORDER BY FOLDERID"),
              ElementsAre("Root|%2F|NULL|9", "Caf\u00e9: .draft|%2FCaf%C3%A9%3A%20.draft%2F|%2F|7",
                          "Inbox|%2FInbox%2F|%2F|4", "Lists|%2FInbox%2FLists%2F|%2FInbox%2F|7",
                          "Notes|%2FNotes%2F|%2F|5", "Sent|%2FSent%2F|%2F|4", "Tasks|%2FTasks%2F|%2F|6",
                          "Sub|%2FTasks%2FSub%2F|%2FTasks%2F|7"));
  // Saving again replaces the rows.
  tree.sent->Delete();
  // After Sent is deleted, a second save leaves no row for it.
  tree.Save();
  EXPECT_TRUE(Rows(tree.db(), "SELECT 1 FROM `AssetStoreBase.FolderStateV1` WHERE FOLDERID='%2FSent%2F'").empty());
}

TEST(FolderState, SaveLeavesACallersTransactionToTheCaller) {
  StateTree tree;
  Exec(tree.db(), "BEGIN");
  // Eight rows, one per folder including root, are visible inside the caller's transaction and all
  // vanish on rollback, so Save neither committed nor ended it.
  tree.Save();
  EXPECT_EQ(Rows(tree.db(), "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), std::vector<std::string>{"8"});
  Exec(tree.db(), "ROLLBACK");
  EXPECT_EQ(Rows(tree.db(), "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), std::vector<std::string>{"0"});
}

TEST(FolderState, SaveSkipsFoldersMarkedNotSaved) {
  StateTree tree;
  // Marking Inbox not-saved also drops its child Lists, so six of the eight rows remain.
  tree.inbox->SetAttributes(AssetFolderBase::kAttributeNotSaved);
  tree.Save();
  EXPECT_TRUE(Rows(tree.db(), "SELECT FOLDERID FROM `AssetStoreBase.FolderStateV1` WHERE FOLDERID LIKE "
                              "'%2FInbox%'")
                  .empty());
  EXPECT_EQ(Rows(tree.db(), "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), std::vector<std::string>{"6"});
}

TEST(FolderState, NamesAreBoundNotPasted) {
  StateTree tree;
  // A name that would close the quote and drop the table if pasted into SQL; bound as a parameter,
  // it leaves the table in place and is stored verbatim.
  const std::wstring hostile = L"x'); DROP TABLE `AssetStoreBase.FolderStateV1`; --";
  tree.root->Add(hostile);
  tree.Save();
  ASSERT_TRUE(HasTable(tree.db(), "AssetStoreBase.FolderStateV1"));
  // 'x''%' is the SQL string for x' followed by anything, which matches only the stored name.
  EXPECT_THAT(Rows(tree.db(), "SELECT NAME FROM `AssetStoreBase.FolderStateV1` WHERE NAME LIKE 'x''%'"),
              ElementsAre(WStringToUTF8(hostile)));
  // The added folder is in the saved state, so the comparison yields nothing beyond the folders
  // never compared.
  EXPECT_THAT(Describe(tree.store->DiffFolderState()), UnorderedElementsAreArray(kNeverMet));
}

TEST(FolderState, EmptyStateComparesToNothing) {
  StateTree tree;
  // With nothing saved, the comparison reports nothing, rather than every live folder as new, and
  // leaves no temporary table behind.
  EXPECT_TRUE(tree.store->DiffFolderState().empty());
  EXPECT_FALSE(HasTable(tree.db(), "AssetStoreBase.FolderStateTemp"));
}

TEST(FolderState, CompareAfterChanges) {
  const struct {
    const char* what;
    std::function<void(StateTree&)> change;
    std::vector<std::string> expected;  // in order, before the never-met rows
  } rows[] = {
      // A name that file-name cleaning alters is not reported as renamed.
      {"unchanged", [](StateTree&) {}, {}},
      {"added", [](StateTree& t) { t.inbox->Add(L"New"); }, {"0 %2FInbox%2FNew%2F %2FInbox%2FNew%2F"}},
      {"deleted", [](StateTree& t) { t.lists->Delete(); }, {"1 %2FInbox%2FLists%2F "}},
      {"renamed with its sub-folder",
       [](StateTree& t) { t.inbox->Rename(L"Post"); },
       {"0 %2FPost%2F %2FPost%2F", "0 %2FPost%2FLists%2F %2FPost%2FLists%2F", "1 %2FInbox%2F ",
        "1 %2FInbox%2FLists%2F "}},
      {"moved",
       [](StateTree& t) { t.lists->MoveTo(t.sent); },
       {"0 %2FSent%2FLists%2F %2FSent%2FLists%2F", "1 %2FInbox%2FLists%2F "}},
  };
  // Each row starts from a freshly saved tree. Kind 0 lines carry the new id as detail; kind 1
  // lines carry none. Since ids are paths, a rename or move changes the ids of the folder and
  // everything under it, so it shows as additions plus removals, never as kind 2 or 3.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    StateTree tree;
    tree.Save();
    row.change(tree);
    auto changes = Describe(tree.store->DiffFolderState());
    // Live-tree entries come first in depth-first order; gone ones follow in
    // the order SQLite gives, so compare those as a set.
    std::vector<std::string> live, gone;
    // Kind 1 marks a saved folder missing from the tree; kinds here are single digits, so the
    // first character decides.
    for (const auto& c : changes) (c[0] == '1' ? gone : live).push_back(c);
    // Expected removals start from kNeverMet, because the tasks and notes folders come out as gone
    // in every comparison.
    std::vector<std::string> expectedLive, expectedGone = kNeverMet;
    for (const auto& e : row.expected) (e[0] == '1' ? expectedGone : expectedLive).push_back(e);
    EXPECT_EQ(live, expectedLive);
    EXPECT_THAT(gone, UnorderedElementsAreArray(expectedGone));
    EXPECT_EQ(changes.size(), expectedLive.size() + expectedGone.size());
    // The temporary comparison table must be dropped after every comparison, whatever it found.
    EXPECT_FALSE(HasTable(tree.db(), "AssetStoreBase.FolderStateTemp"));
  }
}

TEST(FolderState, NameAndParentChangesUnderTheSameId) {
  StateTree tree;
  tree.Save();
  // Edits the saved rows directly, so the live tree stays as built while the stored names and
  // parent differ.
  Exec(tree.db(), "UPDATE `AssetStoreBase.FolderStateV1` SET NAME='Old name' WHERE FOLDERID='%2FSent%2F'");
  Exec(tree.db(),
       "UPDATE `AssetStoreBase.FolderStateV1` SET NAME='Was', PARENTFOLDERID='%2FElsewhere%2F' "
       "WHERE FOLDERID='%2FInbox%2FLists%2F'");
  // Names are compared as saved, not as file-name cleaning would leave them:
  // this saved name is what cleaning makes of the live one, yet it differs.
  Exec(tree.db(), "UPDATE `AssetStoreBase.FolderStateV1` SET NAME='Cafe_ .draft' WHERE FOLDERID LIKE '%2FCaf%'");
  auto changes = Describe(tree.store->DiffFolderState());
  // Cuts off the trailing never-met rows, which relies on gone entries coming last. For Lists the
  // name change (kind 2, detail the live name) must precede the parent change (kind 3, detail the
  // live parent %2FInbox%2F).
  changes.resize(changes.size() - kNeverMet.size());
  EXPECT_THAT(changes, ElementsAre("2 %2FCaf%C3%A9%3A%20.draft%2F Caf\u00e9: .draft", "2 %2FInbox%2FLists%2F Lists",
                                   "3 %2FInbox%2FLists%2F %2FInbox%2F", "2 %2FSent%2F Sent"));
}

// The pre-V1 table with the same columns, ids that are not paths, and a three-level chain: root,
// inbox, lists.
void MakeLegacyTable(sqlite3* db) {
  Exec(db,
       "CREATE TABLE `AssetStoreBase.FolderState` (`NAME` TEXT, `FOLDERID` TEXT PRIMARY KEY UNIQUE, "
       "`PARENTFOLDERID` TEXT, `DEFAULTTYPE` INTEGER);"
       "INSERT INTO `AssetStoreBase.FolderState` VALUES('Root', 'old-root', NULL, 9);"
       "INSERT INTO `AssetStoreBase.FolderState` VALUES('Inbox', 'old-inbox', 'old-root', 4);"
       "INSERT INTO `AssetStoreBase.FolderState` VALUES('Lists', 'old-lists', 'old-inbox', 7);");
}

TEST(FolderState, MigrateTheEarlierTable) {
  auto store = MakeOpenStore();
  sqlite3* db = store->GetDatabase();
  MakeLegacyTable(db);
  // Mapped ids are rewritten both as FOLDERID and as PARENTFOLDERID, while an unmapped id such as
  // old-lists is copied unchanged; the legacy table is then dropped.
  store->MigrateFolderState({{"old-root", "%2F"}, {"old-inbox", "%2FInbox%2F"}});
  EXPECT_FALSE(HasTable(db, "AssetStoreBase.FolderState"));
  EXPECT_THAT(Rows(db, "SELECT NAME, FOLDERID, PARENTFOLDERID, DEFAULTTYPE FROM `AssetStoreBase.FolderStateV1` "
                       "ORDER BY NAME"),
              ElementsAre("Inbox|%2FInbox%2F|%2F|4", "Lists|old-lists|%2FInbox%2F|7", "Root|%2F|NULL|9"));
}

TEST(FolderState, MigrateWithoutTheEarlierTableChangesNothing) {
  StateTree tree;
  tree.Save();
  const auto before = Rows(tree.db(), "SELECT * FROM `AssetStoreBase.FolderStateV1` ORDER BY FOLDERID");
  // With no legacy table the id map is never applied, even when it names an id present in the V1
  // rows.
  tree.store->MigrateFolderState({{"%2FInbox%2F", "changed"}});
  EXPECT_EQ(Rows(tree.db(), "SELECT * FROM `AssetStoreBase.FolderStateV1` ORDER BY FOLDERID"), before);
}

TEST(FolderState, FailedMigrationKeepsTheEarlierTable) {
  auto store = MakeOpenStore();
  sqlite3* db = store->GetDatabase();
  MakeLegacyTable(db);
  // A row under one of the legacy ids makes the copy fail as a whole.
  Exec(db, "INSERT INTO `AssetStoreBase.FolderStateV1` VALUES('Clash', 'old-inbox', NULL, 7)");
  CapturedErrors errors;
  // The failure is reported on the diagnostic stream and undone as a unit: the legacy table keeps
  // three rows, and the V1 table keeps only the clashing row.
  store->MigrateFolderState({{"old-inbox", "%2FInbox%2F"}});
  EXPECT_TRUE(HasTable(db, "AssetStoreBase.FolderState"));
  EXPECT_EQ(Rows(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderState`"), std::vector<std::string>{"3"});
  // Nothing half-done either: the id update did not run.
  EXPECT_THAT(Rows(db, "SELECT NAME, FOLDERID FROM `AssetStoreBase.FolderStateV1`"), ElementsAre("Clash|old-inbox"));
  // Only a fragment of the message is checked, so the wording around it may change.
  EXPECT_THAT(errors.Text(), ::testing::HasSubstr("earlier folder state"));
  // Once the clash is gone the migration goes through.
  Exec(db, "DELETE FROM `AssetStoreBase.FolderStateV1`");
  // The same call on the kept legacy table now copies all three rows and drops it, so a failed
  // migration can simply be repeated.
  store->MigrateFolderState({{"old-inbox", "%2FInbox%2F"}});
  EXPECT_FALSE(HasTable(db, "AssetStoreBase.FolderState"));
  EXPECT_EQ(Rows(db, "SELECT COUNT(*) FROM `AssetStoreBase.FolderStateV1`"), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace assettest
