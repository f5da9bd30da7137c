/*
 * Holds one answer of an asset query: either a found asset with its weight, name and status, or a
 * delivery failure with no asset. The getters return what the constructor stored.
 */
#include "assets/IAssetIterator.h"

#include <utility>

#include "assets/AssetTypes.h"

namespace OrvaneMIMEEngineCommon {

NewAssetQueryResult::NewAssetQueryResult(std::shared_ptr<IAsset> asset, std::int64_t weight, std::string name,
                                         QueryResultStatus status)
    : asset_(std::move(asset)), weight_(weight), name_(std::move(name)), status_(status) {}

// A failure result has no asset, an empty name, weight 0 and the no-item status.
NewAssetQueryResult::NewAssetQueryResult(DeliveryFailure failure)
    : weight_(0), status_(QueryResultNoItem), failure_(std::move(failure)) {}

std::shared_ptr<IAsset> NewAssetQueryResult::GetAsset() { return asset_; }
std::string NewAssetQueryResult::GetName() { return name_; }
std::int64_t NewAssetQueryResult::GetWeight() { return weight_; }
// The kind is 0 for every result, whatever the asset.
std::int32_t NewAssetQueryResult::GetKind() { return 0; }
QueryResultStatus NewAssetQueryResult::GetStatus() { return status_; }
DeliveryFailure NewAssetQueryResult::GetDeliveryFailure() { return failure_; }

}  // namespace OrvaneMIMEEngineCommon
