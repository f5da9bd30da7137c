/*
 * Presents one sticky note as a note asset whose text form comes from PSTMessageToNoteConverter.
 * The constructor builds the display text and item name from the subject once. WriteText serves a
 * copy rendered ahead when one is held and otherwise converts the message into a string buffer
 * first.
 */
#include "assets/pst/PSTNoteAsset.h"

#include <ostream>
#include <sstream>

#include "core/OVFileSystem.h"
#include "core/ControlCharacters.h"
#include "pim/PSTMessageToNoteConverter.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

PSTNoteAsset::PSTNoteAsset(const std::shared_ptr<PSTAssetStore>& store, std::shared_ptr<pstdb::message> message)
    : PSTAssetSource(store, std::move(message)) {
  flags = 0;
  const std::wstring subject = ReadSubjectText(losses_, message_->get_property_bag());
  displayText = L"Note\r\nSubject : " + EscapeControlCharacters(subject);
  itemName = CleanFileName(subject);
}

PSTNoteAsset::~PSTNoteAsset() = default;

// Rendered by the note text converter.
// The note's text as UTF-8, reaching `out` only whole; what could not be read is recorded.
bool PSTNoteAsset::WriteText(std::ostream& out) {
  if (auto ahead = ServeAhead({RenderForm::NoteText}, out)) return *ahead;
  try {
    const auto file = GetPSTFile();
    // Without an open source file there is nothing to convert, so the call fails before any
    // output.
    if (!file) return false;
    std::ostringstream text;
    PSTMessageToNoteConverter converter;
    const std::int32_t converted = converter.Convert(*message_, *file, text);
    // Losses from the converter are kept even when it then reports failure.
    losses_.Append(converter.Losses());
    if (converted != 0) return false;
    const std::string bytes = text.str();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return out.good();
  } catch (const std::exception&) {
    // A standard exception while reading the message ends in false with nothing written to out.
    return false;
  }
}

bool PSTNoteAsset::RenderAhead(const RenderRequest& request, RenderBudget& budget) {
  if (request != RenderRequest{RenderForm::NoteText}) return false;
  return RenderAheadWith(request, budget, [this](std::ostream& out) { return WriteText(out); });
}

bool PSTNoteAsset::CopyToPSTMessage(pstdb::pst& destFile, std::shared_ptr<pstdb::message> destMessage) {
  return CopyMessageTo(destFile, destMessage);
}

std::int32_t PSTNoteAsset::ConvertToXML(std::ostream&) { return 0; }

std::int64_t PSTNoteAsset::GetSize() { return MessageSize(); }

}  // namespace OrvaneMIMEEngineCommon
