#pragma once
// RTF bodies to UTF-8 HTML. HTML that Outlook encapsulated in RTF (\fromhtml1)
// is recovered as it was written; encapsulated plain text (\fromtext) becomes
// escaped HTML; other RTF becomes an HTML document that keeps its paragraph
// and character formatting, lists, tables and hyperlinks.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {

// Converts `rtf` and replaces `html` with the result. Returns false, with
// `html` unchanged, when the bytes are not an RTF document. Never throws for
// damaged RTF: what can be read is converted.
bool ConvertRTFToHTML(std::span<const std::uint8_t> rtf, std::vector<std::uint8_t>& html);

// The same conversion over narrow strings.
bool ConvertRTFStringToHTML(const std::string& rtf, std::string& html);

}  // namespace OrvaneMIMEEngineCommon
