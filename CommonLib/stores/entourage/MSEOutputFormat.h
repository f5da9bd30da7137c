#pragma once
// The Entourage / Outlook for Mac archive output: one archive package per
// source store, made by the archive's own provider.
#include <memory>

#include "assets/IOutputStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

// The merge and default-folder lists do not apply: the archive decides for itself.
std::shared_ptr<IOutputStoreProvider> MakeEntourageOutputProvider(const OutputStoreRequest& request);

}  // namespace OrvaneMIMEEngineCommon
