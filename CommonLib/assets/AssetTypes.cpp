#include "assets/AssetTypes.h"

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

std::wstring Int64ToWString(std::int64_t value) { return std::to_wstring(value); }

}  // namespace OrvaneMIMEEngineCommon
