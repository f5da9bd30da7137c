// Round trip over the fixtures: every contact, appointment and task the
// writers produce, in three host zones, is read back by the view converters
// and compared with the Outlook properties it came from; the content lines of
// the written text are checked against python3-icalendar too.
#include <gtest/gtest.h>
#include <unicode/timezone.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ContentLineOracle.h"
#include "PimFixtureWalk.h"
#include "core/DateUtils.h"
#include "core/TextConversion.h"
#include "pim/ICSToCalendarEventViewConverter.h"
#include "pim/PIMPropertySupport.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pim/PSTContactToVCFConverter.h"
#include "pim/VCFToContactViewConverter.h"
#include "pim/VCardLineParser.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

// A zero tag and an absent property both give an empty string, so callers treat missing and empty
// alike and tag 0 is never read.
std::wstring Text(const pstdb::const_property_object& object, pstdb::prop_tag tag) {
  if (tag == 0 || !object.has_property(tag)) return {};
  return pstdb::read_prop_wstring(object, tag);
}

// The writers escape CR LF as "\n", which reads back as a line feed.
std::wstring Lf(std::wstring text) {
  // Only the CR of a CR LF pair is dropped; a lone CR is kept. For example, L"a\r\nb" becomes
  // L"a\nb", while L"a\rb" stays as it is.
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    out += text[i];
  }
  return out;
}

// The writer puts names between double quotes: a quote in a name becomes an
// apostrophe and control characters are left out.
std::wstring CleanName(const std::wstring& name) {
  // Drops C0 controls, DEL and the C1 range 0x80 to 0x9F, and turns each double quote into an
  // apostrophe. For example, L"A\"B\tC" becomes L"A'BC".
  std::wstring out;
  for (wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    out += c == L'"' ? L'\'' : c;
  }
  return out;
}

// The address the writer chooses, as the reader gives it back: unfolded and unescaped.
bool HoldsSmtp(const pstdb::const_property_object& bag) {
  // True when either of the two SMTP address properties has non-empty text. The organizer check
  // uses it to decide whether the organizer row's address replaces the resolved one.
  return !Text(bag, 0x5D01001F).empty() || !Text(bag, 0x5D02001F).empty();
}

// The first of the SMTP addresses `smtp` the entry holds, else what its address resolves to.
std::wstring Address(const pstdb::const_property_object& object, std::initializer_list<pstdb::prop_tag> smtp,
                     pstdb::prop_tag address, pstdb::prop_tag type) {
  // The tags in `smtp` are tried in order and the first non-empty one wins. Only when all are
  // empty is the address resolved through the converter's own routine.
  for (pstdb::prop_tag tag : smtp)
    if (std::wstring text = Text(object, tag); !text.empty()) return text;
  std::string chosen = PSTAppointmentToICSConverter::ResolveSmtpAddress(object, address, type, 0x39FE001F, 0x403E001F);
  // The resolved value may hold folds (CR LF space). Each one is cut out by searching again from
  // the start until none is left, before unescaping.
  for (std::size_t fold; (fold = chosen.find("\r\n ")) != std::string::npos;) chosen.erase(fold, 3);
  return UTF8ToWString(UnescapeStructuredValue(chosen));
}

// Copies the text into a shared byte vector, the form the view converters' Parse takes.
std::shared_ptr<OVVectorData> Bytes(const std::string& text) {
  return std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(text.begin(), text.end()));
}

// The raw (decoded, not unescaped) values of every line with this name; with
// eventOnly, only the lines whose innermost component is a VEVENT.
// `zones` receives each such line's TZID parameter (empty when it has none).
std::vector<std::string> RawValues(const std::string& text, const char* wanted, bool eventOnly = false,
                                   std::vector<std::string>* zones = nullptr) {
  // State shared by the two parser callbacks through the user-data pointer. `kind` and `zone`
  // describe the current line, `value` gathers its chunks, and `stack` holds the names of the open
  // components.
  struct Collect {
    const char* wanted;
    bool eventOnly;
    int kind = 0;  // 0 other, 1 wanted, 2 BEGIN, 3 END
    std::string value, zone;
    std::vector<std::string> stack, values, zones;
  } collect{wanted, eventOnly, 0, {}, {}, {}, {}, {}};
  VCardLineParser* parser = VCardLineParser::Create();
  VCardLineParser::SetUserData(parser, &collect);
  // Runs at each line's name and parameters. It resets the zone and the value. The parameter list
  // ends at an entry whose name is null, and the last TZID wins. A leading quote strips the first
  // and last character, so "\"Pacific\"" gives "Pacific".
  VCardLineParser::SetPropertyHandler(parser, [](void* u, const char* name, const VCardParameter* parameters) {
    auto* c = static_cast<Collect*>(u);
    c->zone.clear();
    for (const VCardParameter* p = parameters; p->name; ++p)
      if (detail::EqualsIgnoreAsciiCase(p->name, "TZID") && p->value) c->zone = p->value;
    if (c->zone.size() >= 2 && c->zone.front() == '"') c->zone = c->zone.substr(1, c->zone.size() - 2);
    c->kind = detail::EqualsIgnoreAsciiCase(name, "BEGIN") ? 2
              : detail::EqualsIgnoreAsciiCase(name, "END") ? 3
              : detail::EqualsIgnoreAsciiCase(name, c->wanted) ? 1
                                                              : 0;
    c->value.clear();
  });
  // Non-null bytes are one chunk of the value; a null pointer marks the end of the line. Only then
  // does the line act: BEGIN pushes its value, END pops it (an END with nothing open is ignored),
  // and a wanted line is kept. Because the stack top is the innermost open component, a line
  // inside a VALARM nested in a VEVENT fails the eventOnly test.
  VCardLineParser::SetValueHandler(parser, [](void* u, const unsigned char* bytes, std::int32_t count) {
    auto* c = static_cast<Collect*>(u);
    if (bytes) {
      c->value.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
      return;
    }
    if (c->kind == 2) c->stack.push_back(c->value);
    if (c->kind == 3 && !c->stack.empty()) c->stack.pop_back();
    if (c->kind == 1 && (!c->eventOnly || (!c->stack.empty() && c->stack.back() == "VEVENT"))) {
      c->values.push_back(c->value);
      c->zones.push_back(c->zone);
    }
  });
  // The whole text is parsed in one call. Values and zones stay index-aligned, since both are
  // pushed together for each kept line.
  VCardLineParser::FeedWhole(parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  VCardLineParser::Free(parser);
  if (zones) *zones = collect.zones;
  return collect.values;
}

// Counts only items whose writer finished without failing; the test demands minimums of these per
// zone.
struct Totals {
  int contacts = 0, events = 0, tasks = 0;
};

// One instance per host zone. For each item it writes the text, parses it back with the view
// converter and compares the fields with the item's properties. It also appends every written text
// to cards_ or calendars_ for the content-line oracle.
class ReadBack {
 public:
  explicit ReadBack(const std::string& zone) : zone_(zone) {}

  void Contact(pstdb::pst& file, const std::shared_ptr<pstdb::message>& message, bool unicode,
               const std::string& where) {
    PSTContactToVCFConverter writer(0, 1252, unicode);
    // Named-property tags are resolved against this file before converting. The ResolvedTags read
    // later, for e-mail and work-address parts, come from this step.
    writer.ResolveNamedProperties(file);
    std::ostringstream out;
    try {
      // A non-zero result or an exception skips the item entirely: it is neither counted nor
      // appended.
      if (writer.Convert(out, message) != 0) return;
    } catch (const std::exception&) {
      return;  // the writer's own failure: nothing written to read back
    }
    const std::string text = out.str();
    cards_ += text;
    ++totals_.contacts;
    SCOPED_TRACE(where + "\n" + text);

    VCFToContactViewConverter view;
    // The parser must print nothing to stdout; any captured output fails the check.
    testing::internal::CaptureStdout();
    EXPECT_EQ(view.Parse(Bytes(text)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const auto& bag = message->get_property_bag();
    std::wstring composed;
    // Five name parts, in this order, joined by one space with empty parts skipped. For example,
    // "Ann", "", "Lee" give "Ann Lee".
    for (pstdb::prop_tag tag : {0x3A45001Fu, 0x3A06001Fu, 0x3A44001Fu, 0x3A11001Fu, 0x3A05001Fu}) {
      const std::wstring part = Lf(Text(bag, tag));
      if (part.empty()) continue;
      if (!composed.empty()) composed += L' ';
      composed += part;
    }
    // N comes first; FN (whatever the writer chose for it) replaces it when its
    // UTF-8 is longer than N's characters.
    const auto fnValues = RawValues(text, "FN");
    // Exactly one FN line is required; otherwise the ASSERT returns and the rest of this contact
    // is not checked.
    ASSERT_EQ(fnValues.size(), 1u);
    const std::wstring fn = UTF8ToWString(UnescapeStructuredValue(fnValues[0]));
    // FN's UTF-8 byte length is compared with the composed name's character count. For example, an
    // FN of "José Lee" is 9 bytes, which beats a composed "José" of 4 characters, so FN is
    // expected.
    const std::wstring fullName = UnescapeStructuredValue(fnValues[0]).size() > composed.size() ? fn : composed;
    EXPECT_EQ(view.fullName, fullName);
    EXPECT_EQ(view.organization, Lf(Text(bag, 0x3A16001F)));
    EXPECT_EQ(view.title, Lf(Text(bag, 0x3A17001F)));

    struct Phone {
      pstdb::prop_tag tag;
      VCardTypeCode code;
    };
    // Several tags share a type code. Their numbers accumulate in table order, and that order
    // matters because the vectors are compared as wholes.
    static const Phone phones[] = {
        {0x3A1A001F, VCardTypeCode::Other}, {0x3A09001F, VCardTypeCode::Home}, {0x3A2F001F, VCardTypeCode::Home},
        {0x3A1C001F, VCardTypeCode::Other}, {0x3A1E001F, VCardTypeCode::Other}, {0x3A21001F, VCardTypeCode::Other},
        {0x3A2D001F, VCardTypeCode::Other}, {0x3A25001F, VCardTypeCode::Other}, {0x3A57001F, VCardTypeCode::Work},
        {0x3A08001F, VCardTypeCode::Work},  {0x3A1B001F, VCardTypeCode::Work},  {0x3A23001F, VCardTypeCode::Other},
        {0x3A24001F, VCardTypeCode::Other}};
    std::map<VCardTypeCode, std::vector<std::wstring>> expectedPhones;
    for (const Phone& p : phones) {
      const std::wstring number = Lf(Text(bag, p.tag));
      if (!number.empty()) expectedPhones[p.code].push_back(number);
    }
    EXPECT_EQ(view.phones, expectedPhones);

    const auto& tags = writer.ResolvedTags();
    std::vector<std::wstring> expectedEmails;
    for (auto [type, address, original] : {std::array<int, 3>{16, 17, 10}, {19, 20, 11}, {22, 23, 12}}) {
      const bool smtp = !bag.has_property(tags[type]) || Text(bag, tags[type]) == L"SMTP";
      const std::wstring value = Lf(Text(bag, smtp ? tags[address] : tags[original]));
      if (value.empty()) continue;
      if (!smtp && value.find(L'.', value.find(L'@') == std::wstring::npos ? value.size() : value.find(L'@')) ==
                       std::wstring::npos)
        continue;
      expectedEmails.push_back(value);
    }
    std::vector<std::wstring> emails;
    // The view's addresses are flattened in the map's key order before the whole list is compared
    // with the expected order.
    for (const auto& [code, list] : view.emails) emails.insert(emails.end(), list.begin(), list.end());
    EXPECT_EQ(emails, expectedEmails);

    auto joined = [&](std::initializer_list<pstdb::prop_tag> parts) {
      std::wstring out;
      for (pstdb::prop_tag tag : parts) {
        const std::wstring part = Lf(Text(bag, tag));
        if (part.empty()) continue;
        if (!out.empty()) out += L'\n';
        out += part;
      }
      return out;
    };
    std::map<VCardTypeCode, std::vector<std::wstring>> expectedAddresses;
    // Home, work (from resolved tags) and postal are each six parts joined by line feeds; the
    // postal address is expected under Other.
    const std::wstring home = joined({0x3A5E001F, 0x3A5D001F, 0x3A59001F, 0x3A5C001F, 0x3A5B001F, 0x3A5A001F});
    const std::wstring work = joined({tags[9], tags[6], tags[4], tags[8], tags[7], tags[5]});
    const std::wstring postal = joined({0x3A64001F, 0x3A63001F, 0x3A5F001F, 0x3A62001F, 0x3A61001F, 0x3A60001F});
    if (!home.empty()) expectedAddresses[VCardTypeCode::Home].push_back(home);
    if (!work.empty()) expectedAddresses[VCardTypeCode::Work].push_back(work);
    if (!postal.empty()) expectedAddresses[VCardTypeCode::Other].push_back(postal);
    EXPECT_EQ(view.addresses, expectedAddresses);

    // The note holds the note lines, then the body, whose line ends come back
    // as line feeds; a body of blanks and line breaks alone is no note, and
    // gives way to the text of the HTML or RTF body.
    std::wstring stored = Text(bag, 0x1000001F);
    // A body of only spaces, tabs, CR, LF or NUL counts as blank. The text of the formatted body
    // then stands in, and its losses are ignored.
    if (stored.find_first_not_of(std::wstring(L" \t\r\n\0", 5)) == std::wstring::npos) {
      ItemLosses losses;
      if (const auto formatted = FormattedBodyText(losses, bag, "note")) stored = UTF8ToWString(*formatted);
    }
    std::wstring body;
    // CR LF and a lone CR both become one line feed. For example, "a\r\nb\rc" becomes "a\nb\nc".
    for (std::size_t i = 0; i < stored.size(); ++i) {
      body += stored[i] == L'\r' ? L'\n' : stored[i];
      if (stored[i] == L'\r' && i + 1 < stored.size() && stored[i + 1] == L'\n') ++i;
    }
    // Only a non-blank body is checked. The note must end with it, since the note lines may come
    // first.
    if (body.find_first_not_of(L" \t\r\n") != std::wstring::npos) {
      EXPECT_GE(view.note.size(), body.size());
      EXPECT_EQ(view.note.substr(view.note.size() - std::min(view.note.size(), body.size())), body);
    }
    const auto uids = RawValues(text, "UID");
    ASSERT_EQ(uids.size(), 1u);
    // The UID is compared raw, with no unescaping, as RawValues returns it.
    EXPECT_EQ(view.uid, uids[0]);
  }

  void Calendar(pstdb::pst& file, const std::shared_ptr<pstdb::message>& message, bool unicode, bool task,
                const std::string& where) {
    PSTAppointmentToICSConverter writer(false, unicode, 1252);
    writer.SetTask(task);
    writer.ResolveNamedProperties(file);
    std::ostringstream out;
    try {
      // The converter's return value is not checked here; only an exception skips the item.
      writer.Convert(out, nullptr, message, nullptr, nullptr, nullptr);
    } catch (const std::exception&) {
      return;
    }
    // The writer's output is wrapped in VCALENDAR lines so that the parser and the oracle both see
    // a complete calendar.
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + out.str() + "END:VCALENDAR\r\n";
    calendars_ += text;
    ++(task ? totals_.tasks : totals_.events);
    SCOPED_TRACE(where + " in " + zone_ + "\n" + text);

    ICSToCalendarEventViewConverter view;
    testing::internal::CaptureStdout();
    EXPECT_EQ(view.Parse(Bytes(text)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // For a task only emptiness is checked: the event view yields no summary, start or attendees
    // from it.
    if (task) {
      EXPECT_TRUE(view.summary.empty());
      EXPECT_EQ(view.start, 0);
      EXPECT_TRUE(view.attendees.empty());
      return;
    }
    const auto& bag = message->get_property_bag();
    const auto& tags = writer.ResolvedTags();
    // The number of DTSTART lines in VEVENTs gives the number of events; more than one means
    // modified occurrences follow the master.
    const auto events = RawValues(text, "DTSTART", true).size();
    const auto rules = RawValues(text, "RRULE", true);
    EXPECT_EQ(view.recurrenceRule, rules.empty() ? L"" : UTF8ToWString(rules.back()));
    const auto uids = RawValues(text, "UID", true);
    ASSERT_FALSE(uids.empty());
    EXPECT_EQ(view.uid, uids.back());
    if (events > 1) return;  // modified occurrences follow the master; the last event's fields win

    EXPECT_EQ(view.summary, Lf(Text(bag, 0x0037001F)));
    EXPECT_EQ(view.location, Lf(Text(bag, tags[10])));
    // All-day needs a resolved tag, the property present, and a non-zero byte.
    const bool allDay = tags[23] && bag.has_property(tags[23]) && bag.value_u8(tags[23]) != 0;
    EXPECT_EQ(view.dateOnlyOrRecurring, allDay || !rules.empty());

    // For DTSTART and DTEND: the ResolvedTags row, the property name and the seconds the view
    // read.
    for (auto [row, name, seconds] : {std::tuple{8, "DTSTART", view.start}, std::tuple{9, "DTEND", view.end}}) {
      std::vector<std::string> zones;
      const auto values = RawValues(text, name, true, &zones);
      if (values.empty()) continue;
      const std::string& value = values[0];
      // An empty or unrecognised TZID makes ICU give its unknown zone, which counts as not known.
      std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zones[0])));
      const bool known = !zones[0].empty() && zone && *zone != icu::TimeZone::getUnknown();
      // Eight characters is a date; fifteen is a local time without Z. Those, when no known zone
      // names them, are formatted back in the host zone and compared as text. A UTC value, or one
      // with a known TZID, is compared with the FILETIME property instead.
      if (value.size() == 8 || (value.size() == 15 && !known)) {
        // read in the host zone: the same text comes back
        char text[32];
        FormatICalDateTime(&seconds, text, sizeof text, nullptr, value.size() == 8);
        EXPECT_EQ(text, value) << name;
      } else {
        ASSERT_TRUE(bag.has_property(tags[row]));
        const auto filetime = static_cast<std::int64_t>(bag.value_u64(tags[row]));
        // FILETIME counts 100 ns ticks from 1601. For example, 116444736000000000 gives 0 seconds,
        // which is 1970-01-01 00:00 UTC.
        EXPECT_EQ(seconds, (filetime - 116444736000000000LL) / 10000000) << name << " " << value;
      }
    }

    std::vector<std::wstring> names, addresses;
    std::wstring organizerRowAddress;  // the SMTP address on the organizer's own row
    if (message->has_recipient_table()) {
      for (auto it = message->recipients_from_first_row(), end = message->recipients_past_last_row(); it != end;
           ++it) {
        const auto recipient = pstdb::recipient_row_dereference(it);
        // A row with bit 0x2 in this property is not expected as an attendee; the first such row's
        // SMTP address is remembered for the organizer.
        if (recipient->has_property(0x5FFD0003) && (recipient->value_u32(0x5FFD0003) & 0x2)) {
          if (organizerRowAddress.empty()) organizerRowAddress = Text(*recipient, 0x39FE001F);
          continue;
        }
        names.push_back(CleanName(Text(*recipient, 0x3001001F)));
        addresses.push_back(Address(*recipient, {0x39FE001F}, 0x3003001F, 0x3002001F));
      }
    }
    std::vector<std::wstring> viewNames, viewAddresses;
    // The view's attendee pairs are split so that names and addresses are each compared in order.
    for (const auto& [name, address] : view.attendees) {
      viewNames.push_back(name);
      viewAddresses.push_back(address);
    }
    EXPECT_EQ(viewNames, names);
    EXPECT_EQ(viewAddresses, addresses);
    // The body, unfolded and unescaped; CR LF comes back as a line feed. Without
    // a plain body, the text of the HTML or RTF one.
    std::wstring body = Text(bag, 0x1000001F);
    // Unlike the contact's note, only NUL, CR and LF make this body blank; spaces do not.
    if (body.find_first_not_of(std::wstring(L"\0\r\n", 3)) == std::wstring::npos) {
      ItemLosses losses;
      if (const auto formatted = FormattedBodyText(losses, bag, "description")) body = UTF8ToWString(*formatted);
    }
    // Checked only when a VEVENT holds a DESCRIPTION. Leading whitespace (space, tab, CR, LF, VT,
    // FF) is trimmed from the expected text, and an all-blank body expects an empty one.
    if (!RawValues(text, "DESCRIPTION", true).empty()) {
      const auto first = body.find_first_not_of(L" \t\r\n\v\f");
      EXPECT_EQ(view.description, first == std::wstring::npos ? L"" : Lf(body.substr(first)));
    }
    if (!RawValues(text, "ORGANIZER", true).empty()) {
      EXPECT_EQ(view.organizerName, CleanName(Text(bag, tags[0])));
      std::wstring organizer = Address(bag, {0x5D01001F, 0x5D02001F}, 0x0C1F001F, 0x0C1E001F);
      // When neither SMTP property has text and an organizer row gave an address, that row's
      // address is expected instead of the resolved one.
      if (!HoldsSmtp(bag) && !organizerRowAddress.empty()) organizer = organizerRowAddress;
      EXPECT_EQ(view.organizerAddress, organizer);
    }
  }

  const Totals& totals() const { return totals_; }
  const std::string& cards() const { return cards_; }
  const std::string& calendars() const { return calendars_; }

 private:
  std::string zone_;
  Totals totals_;
  std::string cards_, calendars_;
};

// Every .pst and .ost fixture is walked once per host zone with a fresh ReadBack. Contacts,
// appointments and tasks are dispatched by message-class prefix.
TEST(ReadBackTest, EveryFixtureItemReadsBackInThreeZones) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir dir;
  std::vector<std::filesystem::path> written;
  for (const char* zone : {"UTC", "America/Los_Angeles", "Asia/Kolkata"}) {
    orvtest::ScopedZone host(zone);
    ReadBack check(zone);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(orvtest::FixturesDir())) {
      const auto extension = entry.path().extension();
      if (extension != ".pst" && extension != ".ost") continue;
      std::unique_ptr<pstdb::pst> file;
      try {
        // Files that fail to open are skipped.
        file = std::make_unique<pstdb::pst>(entry.path().wstring(), true);
      } catch (const std::exception&) {
        continue;  // the damaged files
      }
      // A header version of 20 or more selects the Unicode form of the writers.
      const bool unicode = file->get_db()->get_header_version() >= 20;
      const std::string name = entry.path().filename().string();
      try {
        pimtest::WalkStore(*file, [&](const std::wstring& folder, const std::wstring& cls,
                                      const std::shared_ptr<pstdb::message>& message) {
          const std::string where = name + " " + WStringToUTF8(folder) + " " + WStringToUTF8(cls);
          if (pimtest::StartsWithClass(cls, L"IPM.Contact"))
            check.Contact(*file, message, unicode, where);
          else if (pimtest::StartsWithClass(cls, L"IPM.Appointment"))
            check.Calendar(*file, message, unicode, false, where);
          else if (pimtest::StartsWithClass(cls, L"IPM.Task"))
            check.Calendar(*file, message, unicode, true, where);
        });
      } catch (const std::exception&) {
        // a damaged file's tree; what it gave so far is checked
      }
    }
    // The minimum counts catch a walk that silently finds too few items.
    EXPECT_GT(check.totals().contacts, 80) << zone;
    EXPECT_GT(check.totals().events, 300) << zone;
    EXPECT_GT(check.totals().tasks, 0) << zone;
    // Turns '/' into '_', so "America/Los_Angeles" gives "America_Los_Angeles.vcf" and ".ics".
    std::string stem = zone;
    for (char& c : stem)
      if (c == '/') c = '_';
    written.push_back(dir.path() / (stem + ".vcf"));
    // The temporary stream is closed at the end of the statement, so each file is complete before
    // the oracle reads it.
    std::ofstream(written.back(), std::ios::binary) << check.cards();
    written.push_back(dir.path() / (stem + ".ics"));
    std::ofstream(written.back(), std::ios::binary) << check.calendars();
  }
  if (pimtest::OracleAvailable()) {
    // The oracle check runs only when the oracle is available; an empty string means it agrees
    // with every written file.
    EXPECT_EQ(pimtest::CompareWithOracle(written, dir.path()), "");
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
