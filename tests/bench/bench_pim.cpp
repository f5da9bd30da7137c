// Reading speed of vCard and iCalendar text, one thread: the content-line
// parser alone, the contact view over the cards, the event view over the
// calendars, and both views over the two merged into one text.
//
//   bench_pim [file.vcf|file.ics ...]
// Without files: every contact and appointment of the fixtures through the
// vCard and iCalendar writers (generated cards and events when the fixtures
// are absent). Prints MB/s per measurement.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../pim/PimFixtureWalk.h"
#include "core/OVDataStream.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pim/PSTContactToVCFConverter.h"
#include "pim/ICSToCalendarEventViewConverter.h"
#include "pim/VCFToContactViewConverter.h"
#include "pim/VCardLineParser.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

using Bytes = std::vector<unsigned char>;

// Appends the characters of text byte for byte with no terminator, so the pieces of each record
// join up directly.
void Append(Bytes& to, const std::string& text) { to.insert(to.end(), text.begin(), text.end()); }

// Cards and events shaped like the writers' output: folded text, quoted-printable
// notes, a base64 photo now and then, quoted CN and TZID parameters.
void Generate(Bytes& cards, Bytes& calendars) {
  // Built once: a PHOTO line whose value is folded onto 60 continuation lines of 76 characters,
  // each followed by CRLF and a space, so 60 × 79 = 4,740 bytes of folded value per photo.
  const std::string photo = [] {
    std::string s = "PHOTO;ENCODING=B;TYPE=JPEG:\r\n ";
    for (int i = 0; i < 60; ++i) s += std::string(76, 'Q') + "\r\n ";
    return s + "QUJD\r\n";
  }();
  // 4000 records of each kind, where i makes names, numbers and UIDs differ; every tenth card (400
  // in all) carries the photo and every fourth event (1000) carries the RRULE line.
  for (int i = 0; i < 4000; ++i) {
    const std::string n = std::to_string(i);
    Append(cards, "BEGIN:VCARD\r\nVERSION:3.0\r\nN;CHARSET=UTF-8:Doe" + n + ";John;Q.;Dr.;Jr.\r\n"
                  "FN;CHARSET=UTF-8:Dr. John Q. Doe" + n + " Jr.\r\n"
                  "ORG;CHARSET=UTF-8:Acme\\, Inc.;Sales\r\nTITLE;CHARSET=UTF-8:Engineer\r\n"
                  "TEL;TYPE=WORK;CHARSET=UTF-8:+1 555 01" + n + "\r\nTEL;TYPE=CELL;CHARSET=UTF-8:+1 555 02" + n + "\r\n"
                  "TEL;TYPE=HOME;CHARSET=UTF-8:+1 555 03" + n + "\r\n"
                  "ADR;CHARSET=UTF-8;TYPE=HOME:;;" + n + " Main Street\\nApt 2;Springfield;IL;62701;United States\r\n"
                  "ADR;CHARSET=UTF-8;TYPE=WORK:;;1 Business Park;Chicago;IL;60601;United States\r\n"
                  "EMAIL;TYPE=INTERNET;CHARSET=UTF-8:john" + n + "@example.com\r\n"
                  "URL;TYPE=WORK;CHARSET=UTF-8:https://example.com/people/john" + n + "\r\n"
                  "NOTE;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=\r\nMet at the conference in M=C3=BCnchen; ta=\r\n"
                  "lked about the new project and the schedule for the next quarter=0D=0AFollo=\r\n"
                  "w up in two weeks =E6=97=A5=E6=9C=AC=0D=0A\r\n" +
                  (i % 10 == 0 ? photo : std::string()) + "UID:" + n + "-4f1c-9a2b-77aa01c2d3e4\r\nEND:VCARD\r\n");
    // Each event is a whole VCALENDAR with one VEVENT holding a nested VALARM, and its DESCRIPTION
    // continues on a folded line that starts with a space.
    Append(calendars, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvane//PST Converter//EN\r\nBEGIN:VEVENT\r\n"
                      "UID:" + n + "-0b8e-4c5d-9f00-1234567890ab\r\nSUMMARY:Weekly project meeting number " + n + "\r\n"
                      "DTSTART;TZID=\"America/Los_Angeles\":20240305T090000\r\n"
                      "DTEND;TZID=\"America/Los_Angeles\":20240305T100000\r\n"
                      "LOCATION:Conference room 4\\, second floor\r\n"
                      "DESCRIPTION:Agenda:\\n1. Status of the migration\\n2. Risks and open questions\\n3. Next st\r\n"
                      " eps and owners for the coming week\\n\r\n"
                      "ORGANIZER;CN=\"Doe, John\":MAILTO:john@example.com\r\n"
                      "ATTENDEE;CN=\"Smith, Jane\";ROLE=REQ-PARTICIPANT;RSVP=TRUE:MAILTO:jane@example.com\r\n"
                      "ATTENDEE;CN=\"Front Desk\";ROLE=OPT-PARTICIPANT;RSVP=TRUE:MAILTO:desk@example.com\r\n" +
                      (i % 4 == 0 ? "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=TU\r\n" : std::string()) +
                      "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM\r\n"
                      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  }
}

// The fixtures' contacts and appointments as the writers render them.
bool FromFixtures(Bytes& cards, Bytes& calendars) {
  // The environment variable overrides the compiled-in ORV_FIXTURES_DIR; a missing directory
  // returns false, so main falls back to generated text.
  const char* env = std::getenv("ORV_FIXTURES_DIR");
  const std::filesystem::path dir = env ? env : ORV_FIXTURES_DIR;
  if (!std::filesystem::is_directory(dir)) return false;
  // Every .pst or .ost at any depth below the directory is read; the extension test is
  // case-sensitive and other files are skipped.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".pst" && entry.path().extension() != ".ost") continue;
    try {
      pstdb::pst file(entry.path().wstring(), true);
      const bool unicode = file.get_db()->get_header_version() >= 20;
      PSTContactToVCFConverter contact(0, 1252, unicode);
      PSTAppointmentToICSConverter event(false, unicode, 1252);
      // Named properties are resolved once per file, before any message of that file is converted.
      contact.ResolveNamedProperties(file);
      event.ResolveNamedProperties(file);
      // Messages are dispatched by class prefix and other classes ignored; a conversion that
      // throws skips its Append, so that item adds nothing.
      pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls,
                                   const std::shared_ptr<pstdb::message>& message) {
        std::ostringstream out;
        try {
          if (pimtest::StartsWithClass(cls, L"IPM.Contact")) {
            contact.Convert(out, message);
            Append(cards, out.str());
          } else if (pimtest::StartsWithClass(cls, L"IPM.Appointment")) {
            event.Convert(out, nullptr, message, nullptr, nullptr, nullptr);
            // The appointment writer's output gets a VCALENDAR envelope here, so each appointment
            // becomes one calendar in the text.
            Append(calendars, "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + out.str() + "END:VCALENDAR\r\n");
          }
        } catch (const std::exception&) {
        }
      });
    } catch (const std::exception&) {
      // damaged files
    }
  }
  // True when either stream got any bytes; false sends main to Generate, which then fills both.
  return !cards.empty() || !calendars.empty();
}

// Handlers that ignore their arguments, so the parser measurement covers splitting content lines
// and nothing built from them.
void NoProperty(void*, const char*, const VCardParameter*) {}
void NoValue(void*, const unsigned char*, std::int32_t) {}

// CPU seconds of the calling thread alone, which do not grow while the thread waits descheduled.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Wall-clock and thread CPU-time figures: on a loaded machine the second is the steadier.
// ORV_BENCH_ROUNDS fixes the number of timed rounds (for instruction counts under a profiler).
template <class Body>
void Measure(const char* label, std::size_t bytes, Body body) {
  using clock = std::chrono::steady_clock;
  const char* fixed = std::getenv("ORV_BENCH_ROUNDS");
  // An unset, non-numeric or zero value gives want 0, and the loop then runs for a second of wall
  // time instead of a fixed count.
  const std::size_t want = fixed ? std::strtoull(fixed, nullptr, 10) : 0;
  body();  // warm up
  std::size_t rounds = 0;
  const auto start = clock::now();
  const double cpuStart = ThreadSeconds();
  double seconds = 0;
  // One timed round always runs, and wall time is checked after each round, so the total can pass
  // one second by up to one round.
  do {
    body();
    ++rounds;
    seconds = std::chrono::duration<double>(clock::now() - start).count();
  } while (want ? rounds < want : seconds < 1.0);
  const double cpu = ThreadSeconds() - cpuStart;
  // Decimal megabytes of input per round: 20 MB parsed 50 times in 1.02 s gives 20 × 50 / 1.02 ≈
  // 980 MB/s wall; the cpu figure divides by thread CPU time instead.
  std::printf("%-40s %6.2f MB x %3zu %8.1f MB/s wall %8.1f MB/s cpu\n", label, bytes / 1e6, rounds,
              bytes * rounds / seconds / 1e6, bytes * rounds / cpu / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  Bytes cards, calendars;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string extension = std::filesystem::path(argv[i]).extension().string();
    // Only .ics or .ICS go to calendars; every other extension, .vcf included, counts as cards.
    Bytes& target = extension == ".ics" || extension == ".ICS" ? calendars : cards;
    target.insert(target.end(), bytes.begin(), bytes.end());
  }
  // Without arguments the fixtures are tried first; Generate runs only when they yield nothing.
  if (argc < 2) {
    const bool fixtures = FromFixtures(cards, calendars);
    if (!fixtures) Generate(cards, calendars);
    std::printf("%s: %zu bytes of vCards, %zu bytes of iCalendar\n",
                fixtures ? "fixtures through the writers" : "generated text", cards.size(), calendars.size());
  }

  // The merged text is the cards followed by the calendars; the data objects built here are reused
  // by every round.
  auto merged = std::make_shared<Bytes>(cards);
  merged->insert(merged->end(), calendars.begin(), calendars.end());
  const auto cardData = std::make_shared<OVVectorData>(std::make_shared<Bytes>(cards));
  const auto calendarData = std::make_shared<OVVectorData>(std::make_shared<Bytes>(calendars));
  const auto mergedData = std::make_shared<OVVectorData>(merged);

  // Each round creates, feeds and frees a parser, so setup is timed too; a failed FeedWhole aborts
  // rather than printing a rate.
  Measure("content-line parser, merged text", merged->size(), [&] {
    VCardLineParser* parser = VCardLineParser::Create();
    VCardLineParser::SetPropertyHandler(parser, &NoProperty);
    VCardLineParser::SetValueHandler(parser, &NoValue);
    if (!VCardLineParser::FeedWhole(parser, merged->data(), merged->size())) std::abort();
    VCardLineParser::Free(parser);
  });
  Measure("contact view, cards", cards.size(), [&] {
    VCFToContactViewConverter view;
    if (view.Parse(cardData) != 0) std::abort();
  });
  Measure("event view, calendars", calendars.size(), [&] {
    ICSToCalendarEventViewConverter view;
    if (view.Parse(calendarData) != 0) std::abort();
  });
  // Both views read the same merged data one after the other, so the rate is merged size over the
  // time of both parses; a failing contact parse skips the event parse and aborts.
  Measure("contact and event views, merged text", merged->size(), [&] {
    VCFToContactViewConverter contact;
    ICSToCalendarEventViewConverter event;
    if (contact.Parse(mergedData) != 0 || event.Parse(mergedData) != 0) std::abort();
  });
  return 0;
}
