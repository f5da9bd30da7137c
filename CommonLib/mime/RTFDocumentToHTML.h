#pragma once
// A complete HTML document for an RTF document of its own (not encapsulated
// HTML or text): paragraphs with their alignment, indents and spacing, lists,
// tables, hyperlinks and character formatting as inline styles. The HTML holds
// no script, no event attribute and no external resource.
#include <cstdint>
#include <span>
#include <string>

#include "mime/RTFReader.h"

namespace OrvaneMIMEEngineCommon {

// Never throws for damaged RTF: what can be read is converted, and the markup
// is always closed.
std::string ConvertRTFDocumentToHTML(std::span<const std::uint8_t> rtf);

// The same for a document whose header does not declare encapsulated HTML or
// text; for one that does, returns false with `html` unchanged and says which
// in `found`.
bool ConvertNativeRTFDocumentToHTML(std::span<const std::uint8_t> rtf, std::string& html,
                                    rtf::Encapsulation& found);

}  // namespace OrvaneMIMEEngineCommon
