#include "assets/pst/PSTEmailAsset.h"

#include <ostream>

#include "core/ChunkedOutputBuffer.h"
#include "core/OVDataStream.h"
#include "core/OVFileSystem.h"
#include "core/TextConversion.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;

PSTEmailAsset::PSTEmailAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const auto& bag = message_->get_property_bag();
  displayText = MailDisplayText(losses_, bag);
  messageId = WStringToUTF8(ReadTextOrRecord(losses_, bag, tag_internet_message_id));
  itemName = CleanFileName(ReadSubjectText(losses_, bag));
}

PSTEmailAsset::~PSTEmailAsset() = default;

// Rendered by the MIME converter (mbox form: "From - " line, LF line ends).
// A large attachment is streamed, so a message that fails may leave part of
// its entry in `out`: the callers cut it back (mbox) or remove the file (EML).
// A failed write of `out` is a failure too. What the converter left out is
// recorded with the item.
bool PSTEmailAsset::WriteMIME(std::ostream& out) {
  if (!GetStore()) return false;
  if (auto ahead = ServeAhead({RenderForm::MboxEntry}, out)) return *ahead;
  PSTMessageToMIMEConverter converter(true, true, IsUnicodeStore(), GetDefaultCodePage());
  const bool written = converter.Convert(out, message_) == 0 && out.good();
  losses_.Append(converter.Warnings());
  return written;
}

// Rendered by the MIME converter (EML form: CR LF line ends, no "From - " line)
// straight to `out` in chunks of 256 KB, each Write taking every byte, on this
// thread: handing chunks to a writer thread cost more in wake-ups than the
// overlap saved, and a chunk is memory a run touches (1 MB chunks and a second
// one for the writer took a small file's heap past one huge page). A message
// that fails may leave a part of it there (the EML folder removes its file).
bool PSTEmailAsset::WriteMIMEToDataStream(std::shared_ptr<OVDataStreamOut> out) {
  if (!out || !GetStore()) return false;
  if (auto ahead = ServeAhead({RenderForm::EMLMessage}, out)) return *ahead;
  PSTMessageToMIMEConverter converter(false, false, IsUnicodeStore(), GetDefaultCodePage());
  OVDataLock<OVDataStreamOut> lock(out);
  // An output that can take back what it was given lets the converter stream
  // the message and start over when a part fails half-way; any other gets the
  // message held whole.
  OVDataRewindable* const rewindable = out->Rewinder();
  const std::uint64_t start = rewindable ? rewindable->WritePosition() : 0;
  ChunkedOutputBuffer buffer([&lock](const char* data, std::size_t size) { return lock->Write(data, size) == size; },
                             std::size_t{256} << 10,
                             rewindable ? ChunkedOutputBuffer::Unsink([rewindable, start] {
                               return rewindable->RewindTo(start);
                             })
                                        : nullptr,
                             false);
  RewindableStream text(buffer);
  const bool converted = converter.Convert(text, message_) == 0;
  losses_.Append(converter.Warnings());
  text.flush();
  return converted && text.good() && buffer.ok();
}

bool PSTEmailAsset::WriteEML(std::ostream& out) {
  if (!GetStore()) return false;
  PSTMessageToMIMEConverter converter(false, false, IsUnicodeStore(), GetDefaultCodePage());
  const bool written = converter.Convert(out, message_) == 0 && out.good();
  losses_.Append(converter.Warnings());
  return written;
}

bool PSTEmailAsset::RenderAhead(const RenderRequest& request, RenderBudget& budget) {
  // Each worker rendering through a chunk buffer kept up to a chunk more touched.
  if (request == RenderRequest{RenderForm::EMLMessage})
    return RenderAheadWith(request, budget, [this](std::ostream& out) { return WriteEML(out); });
  if (request == RenderRequest{RenderForm::MboxEntry})
    return RenderAheadWith(request, budget, [this](std::ostream& out) { return WriteMIME(out); });
  return false;
}

bool PSTEmailAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int64_t PSTEmailAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
