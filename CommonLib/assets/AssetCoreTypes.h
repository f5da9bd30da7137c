#pragma once
// The core services the asset interfaces are declared over.
#include "core/OVNotification.h"
#include "core/ProgressPresenter.h"

namespace OrvaneMIMEEngineCommon {
class ILogger;
}  // namespace OrvaneMIMEEngineCommon
