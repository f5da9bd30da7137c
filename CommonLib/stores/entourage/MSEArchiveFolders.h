#pragma once
// The Entourage archive's contacts and calendar folders: the ordinary vCard
// and iCalendar folders, one new file per item, named from the templates
// "OUTLOOKEXPORTEDADR00000000" and "OUTLOOKEXPORTEDCAL00000000" with the
// folder's count in letter-digits (0 -> ...0000000A, 10 -> ...000000BA).
#include <memory>
#include <string>

#include "stores/ics/ICSAssetFolder.h"
#include "stores/vcf/VCFAssetFolder.h"

namespace OrvaneMIMEEngineCommon {

class MSEVCFAssetFolder : public VCFAssetFolder {
 public:
  MSEVCFAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                    std::weak_ptr<IAssetFolderMutable> parent);
  ~MSEVCFAssetFolder() override;

  // The letter-digit name for the current count (counted first when it is not yet).
  std::wstring MapFileName(std::shared_ptr<IAsset> asset) override;
  // Every file of the directory is a contact.
  bool ShouldHandleThisFile(const std::string& path) override;

 protected:
  bool WritesFilePerItem() override { return true; }
};

class MSEICSAssetFolder : public ICSAssetFolder {
 public:
  MSEICSAssetFolder(const std::string& location, std::weak_ptr<IAssetStoreMutable> store,
                    std::weak_ptr<IAssetFolderMutable> parent);
  ~MSEICSAssetFolder() override;

  std::wstring MapFileName(std::shared_ptr<IAsset> asset) override;
  bool ShouldHandleThisFile(const std::string& path) override;
};

// The template with its tail replaced by the count's letter-digits.
std::wstring MSEArchiveFileName(const wchar_t* templateName, std::int64_t count);

}  // namespace OrvaneMIMEEngineCommon
