/*
 * Writes a note message's body as UTF-8 text: the plain body, transcoded from its source encoding,
 * unless it is absent, unreadable or blank, then the text of the HTML or RTF body, and only when
 * neither yields text the blank plain body. The file overload only picks the file's encoding; the
 * other clears the previous call's losses first.
 */
#include "pim/PSTMessageToNoteConverter.h"

#include <optional>
#include <sstream>
#include <string_view>

#include "core/TextConversion.h"
#include "mime/PropertyStreamEncoders.h"
#include "pim/PIMPropertySupport.h"
#include "pstdb/ltp/property_tags.h"

using namespace OrvaneMIMEEngineCommon;
using namespace OrvaneStringUtilities;
using namespace pstdb::tags;

std::int32_t PSTMessageToNoteConverter::Convert(pstdb::message& message, pstdb::pst& file, std::ostream& out) {
  TextEncodingInfoPtr encoding;
  // A file without a database leaves the encoding null, so code page 1252 is used.
  if (file.get_db()) encoding = file.get_db()->get_text_encoding();
  return Convert(message, encoding, out);
}

std::int32_t PSTMessageToNoteConverter::Convert(pstdb::message& message, const TextEncodingInfoPtr& fileEncoding,
                                                std::ostream& out) {
  losses_.Clear();
  pstdb::property_bag bag(message.get_property_bag());
  const std::int32_t fileCodePage = fileEncoding ? fileEncoding->GetCodePage() : 1252;
  // A plain body of blanks alone gives way to the HTML or RTF body, as a
  // missing one does; it is written only when neither has a text.
  std::optional<std::string> plain;
  if (bag.has_property(tag_body)) {
    try {
      std::ostringstream text;
      // With no source encoding nothing is copied and plain becomes empty text.
      if (const auto source = BodySourceEncoding(bag, tag_body, fileCodePage)) {
        auto stream = bag.open_value_stream(tag_body);
        CopyStreamTranscoded(stream, source, text, GetUTF8Encoding());
        losses_.RecordGaps(PropertyUnit(tag_body, "text body"), stream.gaps(), stream.size());
      }
      // Kept even when blank, as the last resort.
      plain = text.str();
      if (!IsBlankText(*plain)) {
        out << *plain;
        return 0;
      }
    } catch (const std::exception& e) {
      // Here plain stays unset, so a body that failed part-way is never written.
      losses_.Record(PropertyUnit(tag_body, "text body"), e);
    }
  }
  if (const auto text = FormattedBodyText(losses_, bag, "the note's text"))
    out << *text;
  else if (plain)
    out << *plain;
  return 0;
}
