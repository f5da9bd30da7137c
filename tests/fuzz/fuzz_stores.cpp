// The text the vCard, iCalendar and note stores read back from files, over
// arbitrary bytes: byte-order marks and line ends of a vCard file, the
// components of a calendar file and the time zones of a merged calendar.
// Properties checked (else abort): a normalised text has only CR LF line ends,
// extraction leaves no VCALENDAR line and every component closed, and dropping
// known time zones twice learns nothing new.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "stores/ics/ICSComponents.h"
#include "stores/vcf/VCFContactAsset.h"
#include "../support/TimeZoneOracle.h"

using namespace OrvaneMIMEEngineCommon;
using orvtest::DropKnownTimeZones;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool OnlyCrLfEnds(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  std::int64_t decoded = 0;
  const std::string card = NormaliseVCardText(raw, decoded);
  Check(OnlyCrLfEnds(card));
  Check(card.empty() || card.size() >= 2);

  const std::string components = ExtractCalendarComponents(raw);
  if (components != raw) {
    Check(OnlyCrLfEnds(components));
    // Every BEGIN line has its END line, and no calendar line is left.
    std::size_t depth = 0;
    for (std::size_t at = 0; at < components.size();) {
      const std::size_t end = components.find("\r\n", at);
      const std::string line = components.substr(at, end - at);
      at = end + 2;
      std::string upper(line);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      Check(upper != "BEGIN:VCALENDAR" && upper != "END:VCALENDAR");
      if (upper.rfind("BEGIN:", 0) == 0) ++depth;
      if (upper.rfind("END:", 0) == 0) {
        Check(depth > 0);
        --depth;
      }
    }
    Check(depth == 0);
  }

  std::set<std::string> zones;
  CollectTimeZoneIds(raw, zones);
  std::set<std::string> seen;
  const std::string once = DropKnownTimeZones(components, seen);
  std::set<std::string> again = seen;
  const std::string twice = DropKnownTimeZones(once, again);
  Check(again == seen);
  return 0;
}
