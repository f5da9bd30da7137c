/*
 * Decides whether a vCard has content by running the line parser over the whole text with two
 * callbacks that share one Scan. The property callback records whether the current line lies
 * outside the card's frame and whether a BEGIN line was seen. The value callback looks in counted
 * values for a byte other than a blank or separator. The answer combines the scan with the
 * parser's return status.
 */
#include "pim/VCardContent.h"

#include <cstdint>
#include <memory>

#include "pim/ComponentParser.h"
#include "pim/VCardLineParser.h"

namespace OrvaneMIMEEngineCommon {

namespace {

struct Scan {
  bool counting = false;  // the current line is not one of the card's frame
  bool found = false;
  bool card = false;  // a BEGIN line was read
};

bool IsFrame(const char* name) {
  for (const char* frame : {"BEGIN", "END", "VERSION", "UID", "PRODID", "REV"})
    if (detail::EqualsIgnoreAsciiCase(name, frame)) return true;
  return false;
}

void OnName(void* user, const char* name, const VCardParameter*) {
  auto& scan = *static_cast<Scan*>(user);
  // This is set anew on every property line, so a frame line's value is skipped even after a
  // counted line.
  scan.counting = !IsFrame(name);
  scan.card = scan.card || detail::EqualsIgnoreAsciiCase(name, "BEGIN");
}

void OnValue(void* user, const unsigned char* bytes, std::int32_t count) {
  auto& scan = *static_cast<Scan*>(user);
  // The parser ends each value with a null call, which has nothing to examine.
  if (!bytes || !scan.counting) return;
  for (std::int32_t i = 0; i < count && !scan.found; ++i)
    scan.found = bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != ';' && bytes[i] != ',';
}

}  // namespace

bool VCardShowsSomething(std::string_view text) {
  std::unique_ptr<VCardLineParser, void (*)(VCardLineParser*)> parser(VCardLineParser::Create(),
                                                                       &VCardLineParser::Free);
  // A parser that cannot be created answers true, as unreadable text does.
  if (!parser) return true;
  Scan scan;
  VCardLineParser::SetUserData(parser.get(), &scan);
  VCardLineParser::SetPropertyHandler(parser.get(), &OnName);
  VCardLineParser::SetValueHandler(parser.get(), &OnValue);
  const int ok = VCardLineParser::FeedWhole(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                            text.size());
  // For a card whose only content line is "N:;;;;", every byte is ';', so found stays false; with
  // ok 1 and card true, the answer is false.
  return scan.found || ok == 0 || !scan.card;
}

}  // namespace OrvaneMIMEEngineCommon
