/*
 * Pins the numeric codes of the asset model to fixed numbers, checks the mapping from folder type
 * to asset kind, and checks the text form of 64-bit integers. Each table-driven test runs every
 * row under SCOPED_TRACE, so a failure names the constant or input and the remaining rows still
 * run.
 */
#include "assets/AssetTypes.h"

#include <gtest/gtest.h>

#include <climits>

namespace OrvaneMIMEEngineCommon {
namespace {

// Trace label, the value the header defines, and the number it must equal.
struct CodeRow {
  const char* name;
  std::int32_t value;
  std::int32_t expected;
};

// The gaps in the expected numbers are part of what is checked: no folder type 8, no add result 4,
// no query result 1 or 3, no store type 3 to 5. A constant renumbered into a gap fails here.
TEST(CodeLists, ValuesMatchTheSharedCodes) {
  const CodeRow rows[] = {
      {"AssetKindAny", AssetKindAny, 1},
      {"AssetKindEmail", AssetKindEmail, 2},
      {"AssetKindContact", AssetKindContact, 3},
      {"AssetKindCalendarEvent", AssetKindCalendarEvent, 4},
      {"AssetKindTask", AssetKindTask, 5},
      {"AssetKindNote", AssetKindNote, 6},
      {"AssetKindJournal", AssetKindJournal, 7},
      {"AssetKindGeneric", AssetKindGeneric, 8},
      {"FolderTypeCalendar", FolderTypeCalendar, 1},
      {"FolderTypeContacts", FolderTypeContacts, 2},
      {"FolderTypeJournal", FolderTypeJournal, 3},
      {"FolderTypeMail", FolderTypeMail, 4},
      {"FolderTypeNotes", FolderTypeNotes, 5},
      {"FolderTypeTasks", FolderTypeTasks, 6},
      {"FolderTypeSubFolder", FolderTypeSubFolder, 7},
      {"FolderTypeStoreRoot", FolderTypeStoreRoot, 9},
      {"AddAssetWritten", AddAssetWritten, 0},
      {"AddAssetFailed", AddAssetFailed, 1},
      {"AddAssetSkipped", AddAssetSkipped, 2},
      {"AddAssetError", AddAssetError, 3},
      {"AddAssetStoreFull", AddAssetStoreFull, 5},
      {"QueryResultItemPresent", QueryResultItemPresent, 0},
      {"QueryResultNoItem", QueryResultNoItem, 2},
      {"QueryResultFatalError", QueryResultFatalError, 4},
      {"ExportSuccess", ExportSuccess, 0},
      {"ExportCancelled", ExportCancelled, 1},
      {"ExportError", ExportError, 2},
      {"ExportCompletedWithFailures", ExportCompletedWithFailures, 3},
      {"StoreTypeAppleMailArchive", StoreTypeAppleMailArchive, 1},
      {"StoreTypeEntourageArchive", StoreTypeEntourageArchive, 2},
      {"StoreTypeMbox", StoreTypeMbox, 6},
      {"StoreTypeEML", StoreTypeEML, 7},
      {"StoreTypePST", StoreTypePST, 10},
      {"StoreTypeVCardAndNotes", StoreTypeVCardAndNotes, 11},
      {"StoreTypeICalendar", StoreTypeICalendar, 12},
      {"StoreTypeOST", StoreTypeOST, 40},
      {"OutputFormatAppleMailArchive", OutputFormatAppleMailArchive, 0},
      {"OutputFormatEntourageArchive", OutputFormatEntourageArchive, 1},
      {"OutputFormatEML", OutputFormatEML, 2},
      {"OutputFormatMbox", OutputFormatMbox, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.value, row.expected);
  }
}

TEST(CodeLists, FolderTypeToAssetKind) {
  const struct {
    std::int32_t folderType;
    std::int32_t kind;
  } rows[] = {
      {1, 4}, {2, 3}, {3, 7}, {4, 2}, {5, 6}, {6, 5}, {7, 1}, {9, 1}, {0, 1}, {8, 1}, {-1, 1}, {INT32_MAX, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folderType);
    EXPECT_EQ(FolderTypeToAssetKind(row.folderType), row.kind);
  }
}

TEST(CodeLists, Int64ToWString) {
  EXPECT_EQ(Int64ToWString(0), L"0");
  EXPECT_EQ(Int64ToWString(1234567890123LL), L"1234567890123");
  EXPECT_EQ(Int64ToWString(-42), L"-42");
  // INT64_MIN has no positive counterpart in 64 bits, so this catches a conversion that negates
  // the value before printing its digits.
  EXPECT_EQ(Int64ToWString(INT64_MIN), L"-9223372036854775808");
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
