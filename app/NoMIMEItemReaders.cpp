// The executable converts personal-folder files and never reads EML files or
// mbox entries back: these definitions stand in for the engine's
// (stores/MIMEItemReaders.cpp), so the executable links neither GMime nor
// GLib's I/O and type libraries and starts without loading them. The window
// module and the tests link the engine's own.
#include "stores/MIMEItemReaders.h"

namespace OrvaneMIMEEngineCommon {

std::shared_ptr<EmailAssetBase> MakeEMLFileAsset(const std::string&) { return nullptr; }

std::shared_ptr<EmailAssetBase> MakeMBOXEntryAsset(const std::vector<unsigned char>&) { return nullptr; }

}  // namespace OrvaneMIMEEngineCommon
