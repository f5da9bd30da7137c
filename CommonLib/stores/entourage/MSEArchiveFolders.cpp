/*
 * Names each new contacts or calendar file of the archive from its template and the folder's
 * current count. The count is clamped to the range the seven letter-digits can hold. Both folders
 * take every file in their directory as an item.
 */
#include "stores/entourage/MSEArchiveFolders.h"

#include "core/OVFileSystem.h"

namespace OrvaneMIMEEngineCommon {

namespace {

constexpr wchar_t kContactsTemplate[] = L"OUTLOOKEXPORTEDADR00000000";
constexpr wchar_t kCalendarTemplate[] = L"OUTLOOKEXPORTEDCAL00000000";
// Seven letter-digits: counts from here on would not fit the name.
constexpr std::int64_t kMaxCount = 9999999;

}  // namespace

std::wstring MSEArchiveFileName(const wchar_t* templateName, std::int64_t count) {
  // Example: a count of -3 names from 0, and a count of 12000000 names from 9999999.
  if (count < 0) count = 0;
  if (count > kMaxCount) count = kMaxCount;
  return ReplaceTailWithLetterNumber(templateName, count);
}

MSEVCFAssetFolder::MSEVCFAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                                     std::weak_ptr<IAssetFolderMutable> parent)
    : VCFAssetFolder(location, std::move(store), std::move(parent), 2, false, true) {}

MSEVCFAssetFolder::~MSEVCFAssetFolder() = default;

std::wstring MSEVCFAssetFolder::MapFileName(std::shared_ptr<IAsset>) {
  // An uncounted folder would name its first file from -1.
  if (GetAssetCount() < 0) RefreshAssetCount();
  // The name follows the count as it stands, so the count has to move on between files for their
  // names to differ.
  return MSEArchiveFileName(kContactsTemplate, GetAssetCount());
}

bool MSEVCFAssetFolder::ShouldHandleThisFile(const std::string&) { return true; }

MSEICSAssetFolder::MSEICSAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                                     std::weak_ptr<IAssetFolderMutable> parent)
    : ICSAssetFolder(location, std::move(store), std::move(parent), false, true, false) {}

MSEICSAssetFolder::~MSEICSAssetFolder() = default;

std::wstring MSEICSAssetFolder::MapFileName(std::shared_ptr<IAsset>) {
  // As in the contacts folder, an uncounted calendar folder is counted once before its first name
  // is made.
  if (GetAssetCount() < 0) RefreshAssetCount();
  return MSEArchiveFileName(kCalendarTemplate, GetAssetCount());
}

bool MSEICSAssetFolder::ShouldHandleThisFile(const std::string&) { return true; }

}  // namespace OrvaneMIMEEngineCommon
