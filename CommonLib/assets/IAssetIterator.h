#pragma once
// Folder iterators and the query results they hand out.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assets/IAsset.h"

namespace OrvaneMIMEEngineCommon {

// Why a source could not deliver an item: how the source names it ("node
// 0x200024, subject \"Lunch\"") and the reader's cause. Either may be empty.
struct DeliveryFailure {
  std::wstring item;
  std::wstring cause;
};

// What a source found wrong with a folder itself once its items were walked:
// damage to what names it or lists its items and sub-folders, and the items
// its own count gives that the walk did not reach.
struct FolderShortfall {
  std::vector<std::wstring> warnings;  // "the folder's name may be wrong: block 0x1a40: ..."
  std::int64_t itemsNotRead = 0;       // counted by the folder, not delivered
  std::wstring cause;                  // why those were not delivered
  // The folder is damaged: items of it may be missing though none is known lost.
  bool itemsMayBeMissing = false;
};

// One result of an iterator.
class IAssetQueryResult {
 public:
  virtual ~IAssetQueryResult() = default;
  // The asset; empty past the end.
  virtual std::shared_ptr<IAsset> GetAsset() = 0;
  virtual std::string GetName() = 0;
  // Progress weight of the item.
  virtual std::int64_t GetWeight() = 0;
  // 2 makes the export driver pass the result over.
  virtual std::int32_t GetKind() = 0;
  // Whether the source delivered the item.
  virtual QueryResultStatus GetStatus() = 0;
  // With status 2 or 4 at a position that holds an item: why it was not delivered.
  virtual DeliveryFailure GetDeliveryFailure() { return {}; }
};

class AssetQueryResultBase : public IAssetQueryResult {};

// The query result every iterator builds.
class NewAssetQueryResult : public AssetQueryResultBase {
 public:
  NewAssetQueryResult(std::shared_ptr<IAsset> asset, std::int64_t weight, std::string name, QueryResultStatus status);
  // An item the source could not deliver: status 2, no asset, and why.
  explicit NewAssetQueryResult(DeliveryFailure failure);
  std::shared_ptr<IAsset> GetAsset() override;
  std::string GetName() override;
  std::int64_t GetWeight() override;
  std::int32_t GetKind() override;
  QueryResultStatus GetStatus() override;
  DeliveryFailure GetDeliveryFailure() override;

 private:
  std::shared_ptr<IAsset> asset_;
  std::int64_t weight_;
  std::string name_;
  QueryResultStatus status_;
  DeliveryFailure failure_;
};

// A cursor over one folder's items, made by the folder's CreateIterator and
// owned by a shared pointer (which deletes the concrete type).
class IAssetIterator {
 public:
  // Positions on the first item; 0 = success.
  virtual std::int32_t Start() = 0;
  virtual std::int32_t NoOp() = 0;
  // A new result for the current position; past the end one with status 2 and no asset.
  virtual std::shared_ptr<IAssetQueryResult> Current() = 0;
  virtual void Increment() = 0;
  virtual bool IsPositioned() = 0;
  // Writes the folder's item count; 0 = success.
  virtual std::int32_t GetCount(std::int64_t& count) = 0;
  virtual bool HasMore() { return IsPositioned(); }
  // What Current would give, as a task that may run later on another thread
  // (the item is opened there); empty when this iterator cannot hand it out so,
  // and Current is called instead.
  virtual std::function<std::shared_ptr<IAssetQueryResult>()> CurrentLater() { return {}; }
  // Asked once the walk has stopped: what the folder itself lost. Items are
  // counted not read only when the walk went to its end.
  virtual FolderShortfall TakeFolderShortfall() { return {}; }

 protected:
  ~IAssetIterator() = default;
};

}  // namespace OrvaneMIMEEngineCommon
