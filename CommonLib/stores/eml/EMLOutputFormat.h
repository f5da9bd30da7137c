#pragma once
// The EML output: every e-mail one .eml file in a mirror of its source
// folder, beside the general provider's vCard, iCalendar and note outputs.
#include <memory>

#include "assets/IOutputStoreProvider.h"
#include "stores/OutputGeneralFormatStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

GeneralFormatMail EMLMailOutput();
std::shared_ptr<IOutputStoreProvider> MakeEMLOutputProvider(const OutputStoreRequest& request);

}  // namespace OrvaneMIMEEngineCommon
