/*
 * Maps folder types to the asset kinds they hold, and writes 64-bit integers as wide decimal text.
 */
#include "assets/AssetTypes.h"

#include <charconv>

namespace OrvaneMIMEEngineCommon {

std::int32_t FolderTypeToAssetKind(std::int32_t folderType) {
  switch (folderType) {
    case FolderTypeCalendar: return AssetKindCalendarEvent;
    case FolderTypeContacts: return AssetKindContact;
    case FolderTypeJournal: return AssetKindJournal;
    case FolderTypeMail: return AssetKindEmail;
    case FolderTypeNotes: return AssetKindNote;
    case FolderTypeTasks: return AssetKindTask;
    default: return AssetKindAny;
  }
}

// Without std::to_wstring's swprintf: progress texts are made for every item.
std::wstring Int64ToWString(std::int64_t value) {
  char digits[24];
  // 24 bytes hold the 20 characters of the most negative value, sign included, so to_chars cannot
  // run out of room.
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  // Each ASCII digit or minus sign is widened to one wchar_t.
  return std::wstring(static_cast<const char*>(digits), end);
}

}  // namespace OrvaneMIMEEngineCommon
