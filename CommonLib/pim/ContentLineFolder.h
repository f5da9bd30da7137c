#pragma once
// The one line folder of the vCard and iCalendar writers: content lines of at
// most 75 octets (RFC 2425, RFC 5545), the line break not counted.
#include <cstddef>
#include <string>
#include <string_view>

namespace OrvaneMIMEEngineCommon {

// Folds text that arrives in pieces of any size: CR LF and one space go before
// the unit that would take a line past 75 octets. A unit is a UTF-8 character,
// a backslash with the ASCII byte it escapes, or any other byte; a unit is
// never split, and a continuation line takes at least one. CR LF ends a line;
// a lone CR or LF is a unit like any other. Lines already folded are measured
// as they stand, their leading space included. A unit split between two
// pieces is held until it is whole.
class ContentLineFolder {
 public:
  // `column`: the octets the current line holds already.
  explicit ContentLineFolder(std::size_t column = 0) : column_(column) {}

  void Put(std::string_view text, std::string& out);
  // Writes a unit still held (text that ends inside one).
  void Finish(std::string& out);

 private:
  void Emit(std::string_view unit, std::string& out);
  void Release(std::string& out);

  std::size_t column_;
  char held_[4] = {};
  std::size_t heldLength_ = 0;
};

// `text` folded by a ContentLineFolder from the start of a line.
std::string FoldContentLines(const std::string& text);
// Whether FoldContentLines would change `text`: a line of it (up to a CR LF
// or its end) is longer than 75 octets.
bool NeedsFolding(std::string_view text);

}  // namespace OrvaneMIMEEngineCommon
