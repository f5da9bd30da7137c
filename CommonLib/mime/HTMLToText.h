#pragma once
// HTML bodies to plain text: block elements end lines, head, style and script
// vanish, entities are decoded.
#include <optional>
#include <string>
#include <string_view>

namespace OrvaneMIMEEngineCommon {

// Appends the text of the UTF-8 `html` to `text`. Parses with gumbo; when gumbo
// gives no tree, falls back to libxml2's HTML parser with an XSLT text
// transformation, then to the text content of libxml2's tree. False only when
// every way failed, with `text` unchanged.
bool ConvertHTMLToText(const std::string& html, std::string& text);

// The fallback used when gumbo gives no tree, callable on its own. Replaces
// `text` on success; invalid UTF-8 gives an empty text and true.
bool ConvertHTMLToTextWithoutGumbo(const std::string& html, std::string& text);

// True only when the text ConvertHTMLToText gives for the UTF-8 `html` is
// certainly nothing but blanks, tabs, line ends and no-break spaces: the
// markup holds no character data but those, outside comments and styles.
// False whenever it may hold more, so a caller can skip the conversion of an
// empty body on true and must convert on false.
bool HTMLHoldsNoText(const std::string& html);

// The text of UTF-8 `text` as wide characters (one per code point), or none
// when it is not valid UTF-8.
std::optional<std::wstring> MakeNSString(const std::string& text);

namespace mime_detail {

// True when gumbo's work on `html` would grow faster than its size (thousands
// of unclosed tags nesting deep, or formatting elements re-opened after every
// block): ConvertHTMLToText gives such bodies to the linear libxml2 path.
bool TooHeavyForGumbo(const std::string& html);

// While set, the fallback acts as if libxml2 and libxslt could not be loaded,
// so that a test can reach the failure of ConvertHTMLToText.
void SetFallbackReaderUnavailable(bool unavailable);

}  // namespace mime_detail

}  // namespace OrvaneMIMEEngineCommon
