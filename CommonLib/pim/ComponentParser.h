#pragma once
// Component-aware readers of vCard and iCalendar text: the content lines of an
// input become OnProperty calls with the decoded value, and the BEGIN/END
// lines of the components a reader knows become begin and end calls. The
// shared machinery is one template; ICSParser.h and VCFParser.h name the two
// readers. Also the value helpers the converters share.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/OVDataStream.h"

namespace OrvaneMIMEEngineCommon {

struct VCardParameter;

using ContentLineParameters = std::vector<std::pair<std::string, std::string>>;

// One queued content line.
struct ContentLineEvent {
  std::int32_t kind = 2;  // 0 BEGIN, 1 END, 2 any other property
  std::string name;       // as written; empty for BEGIN and END
  ContentLineParameters parameters;  // in line order; a bare parameter has an empty value
};

// The TYPE of a vCard TEL, ADR or EMAIL.
enum class VCardTypeCode : std::int32_t { Home = 0, Work = 1, Other = 2 };

// The first TYPE parameter's value up to its first ",": HOME gives Home, WORK
// gives Work, anything else Other; no TYPE parameter gives Home.
VCardTypeCode ParseTypeParameter(const ContentLineParameters& parameters);

// Removes TEXT escapes: "\n" and "\N" become a line feed, "\\" a backslash;
// a backslash before any other byte, or at the end, disappears.
std::string UnescapeStructuredValue(const std::string& text);

// Splits at unescaped semicolons and unescapes each part; an empty text gives
// one empty part.
std::vector<std::string> SplitStructuredValue(const std::string& text);

namespace detail {
// Whole-text comparison ignoring ASCII case; `upper` is upper-case ASCII.
inline bool EqualsIgnoreAsciiCase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}
}  // namespace detail

// A component name and its code, for the table of one reader.
struct ComponentName {
  const char* name;
  std::int32_t code;
};

// The reader over one component table. Parse runs Reset (virtual, so a derived
// view empties itself too), then delivers the input's lines in order.
template <class Components>
class ComponentParser {
 public:
  ComponentParser() = default;
  virtual ~ComponentParser() = default;
  ComponentParser(const ComponentParser&) = default;
  ComponentParser& operator=(const ComponentParser&) = default;

  // 0 when every byte of the container's vector was parsed (its read position
  // is neither used nor moved), 2 when the content-line parser rejected a byte
  // or could not be created. Lines before a rejected byte stay delivered.
  // Throws nothing: an exception out of a handler ends the parse with 2.
  virtual std::int32_t Parse(const std::shared_ptr<OVVectorData>& input);
  // The value is the decoded value bytes, not unescaped.
  virtual void OnProperty(const ContentLineEvent& event, const std::string& value) = 0;
  virtual void OnBeginComponent(std::int32_t code) = 0;
  virtual void OnEndComponent(std::int32_t code) = 0;
  virtual void Reset();

 protected:
  std::deque<ContentLineEvent> eventQueue;  // BEGIN and END events stay until Reset
  std::vector<unsigned char> valueBuffer;
  std::deque<std::int32_t> componentStack;  // innermost last

 private:
  static void HandleProperty(void* self, const char* name, const VCardParameter* parameters);
  static void HandleValue(void* self, const unsigned char* bytes, std::int32_t count);
  void EndOfValue();
};

// Component tables.
struct ICSComponents {
  static constexpr ComponentName kNames[] = {{"VCALENDAR", 0}, {"VTIMEZONE", 1}, {"VEVENT", 2}, {"VALARM", 3}};
};
struct VCFComponents {
  static constexpr ComponentName kNames[] = {{"VCARD", 0}};
};

extern template class ComponentParser<ICSComponents>;
extern template class ComponentParser<VCFComponents>;

}  // namespace OrvaneMIMEEngineCommon
