#pragma once
// Whether a vCard has anything to show in an address book.
#include <string_view>

namespace OrvaneMIMEEngineCommon {

// False when no property of the text other than BEGIN, END, VERSION, UID,
// PRODID and REV holds a value (separators and blanks alone, as in "N:;;;;",
// count as none): a card an address book would list as a nameless entry. True
// for text that cannot be read or holds no BEGIN line: nothing is dropped on a doubt.
bool VCardShowsSomething(std::string_view text);

}  // namespace OrvaneMIMEEngineCommon
