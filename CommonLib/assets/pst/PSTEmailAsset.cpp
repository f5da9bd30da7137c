#include "assets/pst/PSTEmailAsset.h"

#include <ostream>
#include <sstream>

#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

namespace {
constexpr pstdb::prop_tag kTagInternetMessageId = 0x1035001F;
}  // namespace

PSTEmailAsset::PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  displayText = MailDisplayText(bag);
  messageId = WStringToUTF8(ReadStringOrEmpty(bag, kTagInternetMessageId));
  itemName = CleanFileName(ReadSubjectText(bag));
}

PSTEmailAsset::~PSTEmailAsset() = default;

// Rendered by the MIME converter (mbox form: "From - " line, LF line ends).
// The converter renders the whole entry before writing it, so a message that
// fails leaves nothing in `out`; a failed write of `out` is a failure too.
bool PSTEmailAsset::WriteMIME(std::ostream& out) {
  if (!GetStore()) return false;
  PSTMessageToMIMEConverter converter(true, true, IsUnicodeStore(), GetDefaultCodePage());
  return converter.Convert(out, message_) == 0 && out.good();
}

// Rendered by the MIME converter (EML form: CR LF line ends, no "From - " line)
// into memory, then written with one Write that must take every byte.
bool PSTEmailAsset::WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) {
  if (!out || !GetStore()) return false;
  PSTMessageToMIMEConverter converter(false, false, IsUnicodeStore(), GetDefaultCodePage());
  std::ostringstream text;
  if (converter.Convert(text, message_) != 0) return false;
  const std::string bytes = std::move(text).str();
  OVDataLock<OVDataStreamOut> lock(out);
  return lock->Write(bytes.data(), bytes.size()) == bytes.size();
}

bool PSTEmailAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int64_t PSTEmailAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
