/*
 * Builds the e-mails read back from stores: an EML file by its path, or one mbox entry from its
 * bytes, as shared EmailAssetBase.
 */
#include "stores/MIMEItemReaders.h"

#include "stores/eml/EMLEmailAsset.h"
#include "stores/mbox/MBOXEmailAsset.h"

namespace OrvaneMIMEEngineCommon {

std::shared_ptr<EmailAssetBase> MakeEMLFileAsset(const std::string& path) {
  return std::make_shared<EMLEmailAsset>(path);
}

std::shared_ptr<EmailAssetBase> MakeMBOXEntryAsset(const std::vector<unsigned char>& entry) {
  return std::make_shared<MBOXEmailAsset>(entry);
}

}  // namespace OrvaneMIMEEngineCommon
