#pragma once
// The payload of one row of the folder tree: the engine folder, its tick, its
// type as the tree sees it, its item count and its title.
#include <cstdint>
#include <memory>
#include <string>

#include "app/TreeNode.h"
#include "assets/IAssetFolder.h"

namespace OrvaneConverter {

class FolderNodeData : public ITreeNodeData {
 public:
  explicit FolderNodeData(std::shared_ptr<OrvaneMIMEEngineCommon::IAssetFolder> folder);

  std::shared_ptr<OrvaneMIMEEngineCommon::IAssetFolder> getFolder() const { return assetFolder_; }
  bool isSelected() const { return selected_; }
  void setIsSelected(bool selected) { selected_ = selected; }
  // Unticked because the output format has no place for its items, to be
  // ticked again when another format is chosen.
  bool isHeldOff() const { return heldOff_; }
  void setIsHeldOff(bool held) { heldOff_ = held; }
  // The folder's type, ordinary sub-folders counted as mail.
  std::int32_t folderType() const { return folderType_; }
  // Negative when the folder was not counted.
  std::int64_t contentCount() const { return contentCount_; }
  // The icon's name, resolved on first display; empty until then.
  const std::string& iconRep() const { return iconRep_; }
  void setIconRep(std::string icon) { iconRep_ = std::move(icon); }
  // The title: the name, then (shown in bold) the count text when there are items.
  const std::wstring& name() const { return name_; }
  const std::wstring& countText() const { return countText_; }
  std::wstring attributedDescription() const { return name_ + countText_; }
  std::wstring description() const override;

 private:
  std::shared_ptr<OrvaneMIMEEngineCommon::IAssetFolder> assetFolder_;
  bool selected_ = true;
  bool heldOff_ = false;
  std::int32_t folderType_ = 0;
  std::string iconRep_;
  std::int64_t contentCount_ = -1;
  std::wstring name_;
  std::wstring countText_;
};

}  // namespace OrvaneConverter
