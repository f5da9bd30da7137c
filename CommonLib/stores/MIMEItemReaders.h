#pragma once
// The e-mails read back from EML files and mbox entries parse their MIME with
// GMime. The folders make them through these functions, defined beside them
// in MIMEItemReaders.cpp; a program that only writes EML and mbox from
// personal-folder files links its own definitions answering null instead (an
// item it cannot read), and so starts without GMime and the libraries it loads.
#include <memory>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {

class EmailAssetBase;

// The message in the .eml file at `path` (EMLEmailAsset).
std::shared_ptr<EmailAssetBase> MakeEMLFileAsset(const std::string& path);
// One mbox entry's bytes as they stand in the mailbox (MBOXEmailAsset).
std::shared_ptr<EmailAssetBase> MakeMBOXEntryAsset(const std::vector<unsigned char>& entry);

}  // namespace OrvaneMIMEEngineCommon
