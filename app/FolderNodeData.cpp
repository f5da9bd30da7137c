/*
 * Builds a tree row's payload from an engine folder once, at construction: its type, count, title
 * and bold count text, which later calls only read.
 */
#include "app/FolderNodeData.h"

#include "app/Transformers.h"
#include "assets/AssetTypes.h"
#include "assets/IAssetStore.h"
#include "stores/OutputFormats.h"

namespace OrvaneConverter {

using namespace OrvaneMIMEEngineCommon;

FolderNodeData::FolderNodeData(std::shared_ptr<IAssetFolder> folder) : assetFolder_(std::move(folder)) {
  const std::int32_t type = assetFolder_->GetFolderType();
  // Ordinary sub-folders take the mail type, so the kind filters treat them as mail.
  folderType_ = type == FolderTypeSubFolder ? FolderTypeMail : type;
  contentCount_ = assetFolder_->GetAssetCount();
  auto store = assetFolder_->GetStore();
  if (type == FolderTypeStoreRoot && store)
    name_ = store->GetName();
  else
    name_ = assetFolder_->GetName(true);
  if (contentCount_ > 0) {
    const OutputFormat* format = store ? FindOutputFormatByStoreType(store->GetStoreType()) : nullptr;
    // Where the store's output format counts bytes, the count is shown as a file size; otherwise
    // as a number, so 12 gives "  [12]".
    if (format && format->countsBytes)
      countText_ = L"  [" +
                   FileSizeToStringTransformer::getSingleton().transformedValue(static_cast<double>(contentCount_)).value() +
                   L"]";
    else
      countText_ = L"  [" + std::to_wstring(contentCount_) + L"]";
  }
}

std::wstring FolderNodeData::description() const {
  // A folder never counted has a negative count and is described by its name alone.
  if (contentCount_ < 0) return name_;
  return name_ + L" [" + std::to_wstring(contentCount_) + L"]";
}

}  // namespace OrvaneConverter
