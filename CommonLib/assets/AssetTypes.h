#pragma once
// Code lists shared by the asset model, the output stores and the front end.
#include <cstdint>
#include <string>

namespace OrvaneMIMEEngineCommon {

// What an asset is.
enum AssetKind : std::int32_t {
  AssetKindAny = 1,  // fallback in folder lookups
  AssetKindEmail = 2,
  AssetKindContact = 3,
  AssetKindCalendarEvent = 4,
  AssetKindTask = 5,
  AssetKindNote = 6,
  AssetKindJournal = 7,
  AssetKindGeneric = 8,
};

// What a folder holds.
enum FolderType : std::int32_t {
  FolderTypeCalendar = 1,
  FolderTypeContacts = 2,
  FolderTypeJournal = 3,
  FolderTypeMail = 4,
  FolderTypeNotes = 5,
  FolderTypeTasks = 6,
  FolderTypeSubFolder = 7,
  FolderTypeStoreRoot = 9,
};

// Result of an output folder's AddAsset.
enum AddAssetStatus : std::int32_t {
  AddAssetWritten = 0,
  AddAssetFailed = 1,  // the run goes on and ends with ExportCompletedWithFailures
  AddAssetSkipped = 2,
  AddAssetError = 3,  // ends the run with ExportError (as does any value not listed here)
  AddAssetStoreFull = 5,  // nothing counted; the driver offers the same item again
};

// Item retrieval status of a query result.
enum QueryResultStatus : std::int32_t {
  QueryResultItemPresent = 0,
  QueryResultNoItem = 2,      // the source failed to deliver the item (or past the end)
  QueryResultFatalError = 4,  // as 2, and the run ends
};

// Run result of the export driver.
enum ExportStatus : std::int32_t {
  ExportSuccess = 0,
  ExportCancelled = 1,
  ExportError = 2,
  ExportCompletedWithFailures = 3,
};

// Store type given to the store base constructor.
enum StoreTypeCode : std::int32_t {
  StoreTypeAppleMailArchive = 1,
  StoreTypeEntourageArchive = 2,
  StoreTypeMbox = 6,
  StoreTypeEML = 7,
  StoreTypePST = 10,
  StoreTypeVCardAndNotes = 11,  // vCard and text-note stores share it
  StoreTypeICalendar = 12,
  StoreTypeOST = 40,  // a PST store whose file name ends in ".ost"
};

// The front end's output choice.
enum OutputFormatIndex : std::int32_t {
  OutputFormatAppleMailArchive = 0,
  OutputFormatEntourageArchive = 1,
  OutputFormatEML = 2,
  OutputFormatMbox = 3,
};

// Asset kind that a folder of the given FolderType holds; AssetKindAny for
// plain sub-folders, roots and unknown types.
std::int32_t FolderTypeToAssetKind(std::int32_t folderType);

// Decimal digits of a 64-bit integer as wide text.
std::wstring Int64ToWString(std::int64_t value);

}  // namespace OrvaneMIMEEngineCommon
