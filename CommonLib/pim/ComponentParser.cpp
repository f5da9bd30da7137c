/*
 * Drives a content-line parser over a whole input and turns its callbacks into calls on a derived
 * reader. HandleProperty queues an event for each line's name and parameters, and HandleValue
 * gathers the value bytes. At the value's end, EndOfValue delivers the line: OnProperty for
 * ordinary properties, and begin and end calls for BEGIN and END of a name in the reader's table,
 * with componentStack tracking the nesting. Lines before the first BEGIN are dropped.
 */
#include "pim/ComponentParser.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <string_view>

#include "pim/VCardLineParser.h"

namespace OrvaneMIMEEngineCommon {

namespace {

using detail::EqualsIgnoreAsciiCase;

// A component name as the END and BEGIN lines compare it: every character
// upper-cased, the whole text matching (trailing white space prevents a match).
template <class Components>
bool FindComponent(const std::string& value, std::int32_t& code) {
  for (const ComponentName& component : Components::kNames) {
    const std::string_view name(component.name);
    if (value.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(value[i])) == static_cast<unsigned char>(name[i]);
    if (same) {
      code = component.code;
      return true;
    }
  }
  return false;
}

}  // namespace

VCardTypeCode ParseTypeParameter(const ContentLineParameters& parameters) {
  for (const auto& [name, value] : parameters) {
    if (!EqualsIgnoreAsciiCase(name, "TYPE")) continue;
    // Only the part before the first comma counts: "work,voice" gives "work", so Work; a value
    // without a comma is taken whole.
    const std::string_view first = std::string_view(value).substr(0, value.find(','));
    if (EqualsIgnoreAsciiCase(first, "HOME")) return VCardTypeCode::Home;
    if (EqualsIgnoreAsciiCase(first, "WORK")) return VCardTypeCode::Work;
    return VCardTypeCode::Other;
  }
  return VCardTypeCode::Home;
}

std::string UnescapeStructuredValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool escape = false;
  for (const char c : text) {
    if (c == '\\') {
      // Two backslashes give one: in the text a\\n the second backslash is written and clears the
      // escape, so the n stays a letter.
      if (escape) out += '\\';
      escape = !escape;
    } else if (escape && (c == 'n' || c == 'N')) {
      out += '\n';  // both spellings are a line break in vCard and iCalendar
      escape = false;
    } else {
      out += c;
      escape = false;
    }
  }
  return out;
}

std::vector<std::string> SplitStructuredValue(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  bool escape = false;
  for (const char c : text) {
    if (c == ';' && !escape) {
      parts.push_back(UnescapeStructuredValue(part));
      part.clear();
      continue;
    }
    part += c;
    // The flag toggles on each backslash. In x\;y the semicolon stays in the part and becomes ";"
    // when unescaped, while in x\\;y the backslashes pair up and the semicolon splits.
    escape = c == '\\' ? !escape : false;
  }
  parts.push_back(UnescapeStructuredValue(part));
  return parts;
}

template <class Components>
std::int32_t ComponentParser<Components>::Parse(const std::shared_ptr<OVVectorData>& input) {
  try {
    // Runs first, so a reused reader starts with an empty queue, stack and buffer, and derived
    // views clear their own fields.
    Reset();
    std::unique_ptr<VCardLineParser, void (*)(VCardLineParser*)> parser(VCardLineParser::Create(),
                                                                       &VCardLineParser::Free);
    if (!parser) return 2;
    VCardLineParser::SetUserData(parser.get(), this);
    VCardLineParser::SetPropertyHandler(parser.get(), &ComponentParser::HandleProperty);
    VCardLineParser::SetValueHandler(parser.get(), &ComponentParser::HandleValue);

    const std::vector<unsigned char>* bytes = input ? input->GetContainer().get() : nullptr;
    const std::size_t size = bytes ? bytes->size() : 0;
    if (!VCardLineParser::FeedWhole(parser.get(), size ? bytes->data() : nullptr, size)) return 2;
    return 0;
  } catch (const std::exception&) {
    return 2;  // no memory for a value or an event: the lines before it stay delivered
  }
}

template <class Components>
void ComponentParser<Components>::Reset() {
  valueBuffer.clear();
  componentStack.clear();
  eventQueue.clear();
}

template <class Components>
void ComponentParser<Components>::HandleProperty(void* userData, const char* name, const VCardParameter* parameters) {
  auto* self = static_cast<ComponentParser*>(userData);
  // BEGIN is queued even into an empty queue. BEGIN and END events are never popped, so after the
  // first BEGIN the queue is never empty and every later line is accepted.
  if (EqualsIgnoreAsciiCase(name, "BEGIN")) {
    self->eventQueue.push_back(ContentLineEvent{0, {}, {}});
    return;
  }
  if (self->eventQueue.empty()) {
    std::fputs("ERROR:Property encountered with no BEGIN:\n", stdout);
    std::fflush(stdout);
    return;
  }
  if (EqualsIgnoreAsciiCase(name, "END")) {
    self->eventQueue.push_back(ContentLineEvent{1, {}, {}});
    return;
  }
  ContentLineEvent event{2, name, {}};
  for (const VCardParameter* p = parameters; p && p->name; ++p)
    event.parameters.emplace_back(p->name, p->value ? p->value : "");
  self->eventQueue.push_back(std::move(event));
}

template <class Components>
void ComponentParser<Components>::HandleValue(void* userData, const unsigned char* bytes, std::int32_t count) {
  auto* self = static_cast<ComponentParser*>(userData);
  if (self->eventQueue.empty()) return;  // a line before the first BEGIN
  // A non-null pointer is one piece of the value, which may arrive in several; a null pointer
  // marks its end.
  if (bytes) {
    if (count > 0) self->valueBuffer.insert(self->valueBuffer.end(), bytes, bytes + count);
    return;
  }
  self->EndOfValue();
}

template <class Components>
void ComponentParser<Components>::EndOfValue() {
  const std::string value(valueBuffer.begin(), valueBuffer.end());
  valueBuffer.clear();
  ContentLineEvent& last = eventQueue.back();
  std::int32_t code = 0;
  switch (last.kind) {
    case 2: {
      // The event leaves the queue before the call; the converter gets it whole.
      const ContentLineEvent event = std::move(last);
      eventQueue.pop_back();
      OnProperty(event, value);
      break;
    }
    case 1:
      // An END closes only the innermost open component: with VCALENDAR and VEVENT open,
      // END:VCALENDAR matches nothing and is ignored. OnEndComponent runs before the pop, so the
      // component is still on top during the call.
      if (FindComponent<Components>(value, code) && !componentStack.empty() && componentStack.back() == code) {
        OnEndComponent(code);
        componentStack.pop_back();
      }
      break;
    case 0:
      if (FindComponent<Components>(value, code)) {
        // The push comes first so the new component is on top during OnBeginComponent; names
        // outside the table are never pushed.
        componentStack.push_back(code);
        OnBeginComponent(code);
      }
      break;
    default:
      break;
  }
}

// The member definitions live in this file, so each reader the header declares extern is
// instantiated here.
template class ComponentParser<ICSComponents>;
template class ComponentParser<VCFComponents>;

}  // namespace OrvaneMIMEEngineCommon
