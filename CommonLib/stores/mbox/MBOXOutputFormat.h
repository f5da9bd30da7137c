#pragma once
// The two outputs written as mailboxes: plain mbox files, and the Apple Mail
// mailbox archive (a Name.mbox package per folder, contacts in Apple Mail's
// vCard), each beside the general provider's vCard, iCalendar and note outputs.
#include <memory>

#include "assets/IOutputStoreProvider.h"
#include "stores/OutputGeneralFormatStoreProvider.h"

namespace OrvaneMIMEEngineCommon {

GeneralFormatMail MBOXMailOutput();
GeneralFormatMail AppleMailArchiveMailOutput();
std::shared_ptr<IOutputStoreProvider> MakeMBOXOutputProvider(const OutputStoreRequest& request);
std::shared_ptr<IOutputStoreProvider> MakeAppleMailArchiveOutputProvider(const OutputStoreRequest& request);

}  // namespace OrvaneMIMEEngineCommon
