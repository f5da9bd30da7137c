#pragma once
// vCard and iCalendar TEXT values: "\" before "," ";" "\", every line end as
// "\n", folded into content lines of at most 75 octets (RFC 6350, RFC 5545).
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

#include "mime/PropertyStreamEncoders.h"

namespace OrvaneMIMEEngineCommon {

// The escaping over a stream of UTF-8 bytes fed in pieces, without folding
// (ContentLineFolder folds); a CR LF pair split between two calls is one line
// end. Call Finish once after the last byte.
class PIMTextEscaper {
 public:
  void Put(const unsigned char* bytes, std::size_t length, std::string& out);
  void Finish(std::string& out) { (void)out, afterCR_ = false; }

 private:
  bool afterCR_ = false;
};

// Appends `text` escaped in UTF-8 and folded with "\r\n " so that no line of
// the value passes 75 octets, the leading space of a continuation line counted
// (a line the caller begins with a property name is the caller's to measure);
// folds never split a UTF-8 character or an escape.
void EscapeAndFoldPIMText(const std::wstring& text, std::string& out);

// Appends `text` as UTF-8; with `escape` only up to its first NUL and
// escaped, without folding.
void AppendTextUTF8(std::string& out, const std::wstring& text, bool escape);

// The string property `tag` of `object` (a pstdb property object), when it
// exists and is not empty, appended as by AppendTextUTF8. `codePage` is not
// used: 8-bit strings are decoded with the object's own encoding.
template <class PropertyObject>
void AppendPropertyTextUTF8(std::string& out, const PropertyObject& object, std::uint32_t tag,
                            int codePage, bool escape) {
  (void)codePage;
  if (!object.has_property(tag)) return;
  AppendTextUTF8(out, read_prop_wstring(object, tag), escape);  // found by ADL in pstdb
}

// The whole value converted to UTF-8, escaped and folded as by
// EscapeAndFoldPIMText; NUL characters are left out. False, with nothing
// written, for an empty value or one whose first read gave at most 8 bytes,
// all NUL, CR or LF. Without `fold` the text is only escaped, for a caller
// that folds whole lines itself. Read errors of the value pass through.
bool WriteFoldedEscapedText(ValueStreamReader& stream, const EncodingPtr& source, std::ostream& out,
                            bool fold = true);
template <ValueSource Stream>
bool WriteFoldedEscapedText(Stream& stream, const EncodingPtr& source, std::ostream& out, bool fold = true) {
  auto reader = MakeValueReader(stream);
  return WriteFoldedEscapedText(reader, source, out, fold);
}

}  // namespace OrvaneMIMEEngineCommon
