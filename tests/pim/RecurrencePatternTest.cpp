/*
 * Builds synthetic recurrence blobs with BlobSpec, turns them into iCalendar text through
 * WriteRecurrence, and checks the RRULE, EXDATE and RDATE lines, the modified-occurrence spans it
 * returns, and the ERROR lines caught by redirecting ErrorOutput. The parse tests give
 * ParseAppointmentRecurrencePattern and ParseRecurrencePattern whole blobs, every truncation of
 * one, implausible counts and task blobs that lack the appointment part. They check which fields
 * and lists are read and which fault texts are recorded. All blob times come from Minutes, so
 * every expected value can be traced from a calendar date.
 */
#include "pim/RecurrencePattern.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/ErrorOutput.h"
#include "pim/OutlookTimeZone.h"
#include "PimTestSupport.h"
#include "support/ScopedZone.h"

using namespace OrvaneMIMEEngineCommon;
using pimtest::BlobSpec;
using pimtest::Minutes;

namespace {

// Captures the ERROR lines written while it lives.
class CaptureErrors {
 public:
  // Swaps the global ErrorOutput for a temporary file. The destructor restores the previous stream
  // before closing the file, so nothing writes to a closed file.
  CaptureErrors() : old_(ErrorOutput), file_(std::tmpfile()) { ErrorOutput = file_; }
  ~CaptureErrors() {
    ErrorOutput = old_;
    std::fclose(file_);
  }
  // Flushes and reads from the start each time, so it returns everything written since
  // construction.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file_)) s.append(buffer, n);
    return s;
  }

 private:
  FILE* old_;
  FILE* file_;
};

// Builds the blob and writes it. The `spans` out-parameter receives the modified-occurrence spans,
// and `rdate` selects the RDATE form.
std::string Write(const BlobSpec& spec, const ICalTimeStyle& style, ModifiedInstanceSpans* spans = nullptr,
                  bool rdate = false) {
  const auto blob = spec.Blob();
  std::ostringstream out;
  auto s = WriteRecurrence(out, rdate, blob.size(), blob.data(), style);
  if (spans) *spans = s;
  return out.str();
}

// The GMT clone is static so that the pointer stored in the style outlives the call. All other
// style fields keep their defaults.
ICalTimeStyle UTCStyle() {
  static std::unique_ptr<icu::TimeZone> gmt(icu::TimeZone::getGMT()->clone());
  ICalTimeStyle s;
  s.zone = gmt.get();
  return s;
}

struct RuleCase {
  const char* name;
  BlobSpec spec;
  const char* rule;  // empty: no RRULE, an ERROR line instead
};

// Count defaults to 0 here, unlike BlobSpec's 10. The cases that keep endType 0x2023 expect
// neither COUNT nor UNTIL in their rule, and count 0 is rejected only with 0x2022.
BlobSpec Spec(std::uint16_t frequency, std::uint16_t type, std::uint32_t period, std::uint32_t s1 = 0,
              std::uint32_t s2 = 0, std::uint32_t endType = 0x2023, std::uint32_t count = 0) {
  BlobSpec b;
  b.frequency = frequency;
  b.type = type;
  b.period = period;
  b.specific1 = s1;
  b.specific2 = s2;
  b.endType = endType;
  b.count = count;
  return b;
}

TEST(RecurrenceRule, PatternsBecomeRulesReadersExpandAsOutlookDoes) {
  // firstDateTime counts minutes into the year: 59 days lands in March, 58 in February and 334 in
  // December. A period of 12 months gives INTERVAL=1 and 24 gives 2.
  BlobSpec yearlyMarch3 = Spec(0x200D, 2, 12, 3);
  yearlyMarch3.firstDateTime = 59 * 1440;
  BlobSpec yearlyFeb = yearlyMarch3;
  yearlyFeb.firstDateTime = 58 * 1440;
  BlobSpec yearlyDec = yearlyMarch3;
  yearlyDec.firstDateTime = 334 * 1440;
  BlobSpec noWeekStart = Spec(0x200B, 1, 1, 0x02);
  noWeekStart.firstDay = 7;
  BlobSpec mondayStart = Spec(0x200B, 1, 2, 0x02);
  mondayStart.firstDay = 1;
  // Day masks use bit 0 for Sunday: 0x3E is Monday to Friday and 0x0A is Monday and Wednesday. An
  // N of 5 gives BYSETPOS=-1, and a daily period of 2880 minutes is INTERVAL=2.
  const RuleCase cases[] = {
      {"daily every 2 days, 10 times", Spec(0x200A, 0, 2880, 0, 0, 0x2022, 10), "FREQ=DAILY;INTERVAL=2;COUNT=10;WKST=SU"},
      {"every weekday", Spec(0x200A, 1, 0, 0x3E), "FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR;WKST=SU"},
      {"weekly Monday and Wednesday", Spec(0x200B, 1, 1, 0x0A), "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE;WKST=SU"},
      {"monthly day 15 every 2 months", Spec(0x200C, 2, 2, 15), "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=15;WKST=SU"},
      {"monthly last Friday", Spec(0x200C, 3, 1, 0x20, 5), "FREQ=MONTHLY;INTERVAL=1;BYDAY=FR;BYSETPOS=-1;WKST=SU"},
      {"monthly second Tuesday", Spec(0x200C, 3, 1, 0x04, 2), "FREQ=MONTHLY;INTERVAL=1;BYDAY=TU;BYSETPOS=2;WKST=SU"},
      {"monthly first weekday", Spec(0x200C, 3, 3, 0x3E, 1),
       "FREQ=MONTHLY;INTERVAL=3;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1;WKST=SU"},
      {"month end every 2 months", Spec(0x200C, 4, 2, 31), "FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=-1;WKST=SU"},
      {"monthly day 29 takes a short month's last day", Spec(0x200C, 2, 1, 29),
       "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=29,-1;BYSETPOS=1;WKST=SU"},
      {"monthly day 30", Spec(0x200C, 2, 1, 30), "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=30,-1;BYSETPOS=1;WKST=SU"},
      {"monthly day 31 is the last day", Spec(0x200C, 2, 1, 31), "FREQ=MONTHLY;INTERVAL=1;BYMONTHDAY=-1;WKST=SU"},
      {"yearly 3 March", yearlyMarch3, "FREQ=YEARLY;INTERVAL=1;BYMONTH=3;BYMONTHDAY=3;WKST=SU"},
      {"yearly, 58 days is February", yearlyFeb, "FREQ=YEARLY;INTERVAL=1;BYMONTH=2;BYMONTHDAY=3;WKST=SU"},
      {"yearly, 334 days is December", yearlyDec, "FREQ=YEARLY;INTERVAL=1;BYMONTH=12;BYMONTHDAY=3;WKST=SU"},
      {"yearly month end", Spec(0x200D, 4, 12, 31), "FREQ=YEARLY;INTERVAL=1;BYMONTH=1;BYMONTHDAY=-1;WKST=SU"},
      {"yearly last Monday", Spec(0x200D, 3, 24, 0x02, 5), "FREQ=YEARLY;INTERVAL=2;BYMONTH=1;BYDAY=MO;BYSETPOS=-1;WKST=SU"},
      {"week starting Monday", mondayStart, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO;WKST=MO"},
      {"first day of week out of range: no WKST", noWeekStart, "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO"},
      {"unknown frequency", Spec(0x2000, 0, 1440), ""},
      {"daily period below one day", Spec(0x200A, 0, 60), ""},
      {"weekly interval 0", Spec(0x200B, 1, 0, 0x02), ""},
      {"weekly on no day", Spec(0x200B, 1, 1, 0x80), ""},
      {"monthly day 0", Spec(0x200C, 2, 1, 0), ""},
      {"monthly day 32", Spec(0x200C, 2, 1, 32), ""},
      {"Nth weekday with N 0", Spec(0x200C, 3, 1, 0x02, 0), ""},
      {"Nth weekday with N 6", Spec(0x200C, 3, 1, 0x02, 6), ""},
      {"yearly period below 12 months", Spec(0x200D, 2, 11, 3), ""},
      {"count 0", Spec(0x200B, 1, 1, 0x02, 0, 0x2022, 0), ""},
      {"Hijri month", Spec(0x200C, 0x0A, 1, 5), ""},
      {"Hijri Nth weekday", Spec(0x200C, 0x0B, 1, 0x02, 1), ""},
      {"Hijri month end", Spec(0x200C, 0x0C, 1, 31), ""},
      {"weekly frequency with a monthly type", Spec(0x200B, 2, 1, 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlobSpec spec = c.spec;
    // Each case gets one deleted date, 2020-01-07 at midnight, so that a valid rule's EXDATE is
    // checked too.
    spec.deleted = {Minutes(2020, 1, 7)};
    CaptureErrors errors;
    const std::string text = Write(spec, UTCStyle());
    if (*c.rule) {
      EXPECT_EQ(text, std::string("\r\nRRULE:") + c.rule + "\r\nEXDATE:20200107T000000Z");
      EXPECT_EQ(errors.Text(), "");
    } else {
      // An invalid rule writes nothing: an EXDATE alone would be meaningless.
      EXPECT_EQ(text, "");
      // rfind at position 0 tests that the captured text starts with the ERROR prefix.
      EXPECT_EQ(errors.Text().rfind("ERROR: recurrence not written: ", 0), 0u) << errors.Text();
    }
  }
}

TEST(RecurrenceRule, AppendByDayListKeepsBitOrder) {
  std::string text;
  // Bits 0 to 6 map to SU to SA in bit order; bit 7 alone (0x80) names no day and writes nothing.
  AppendByDayList(0x7F, text);
  EXPECT_EQ(text, "SU,MO,TU,WE,TH,FR,SA");
  text.clear();
  AppendByDayList(0x80, text);
  EXPECT_EQ(text, "");
}

// The series times are wall-clock minutes of the item's zone: UNTIL keeps the
// last occurrence and EXDATE hits the occurrence at the series' time.
TEST(RecurrenceRule, UntilAndExdateFollowTheItemZone) {
  // The host zone differs from the item zone, so any leak of the host zone into the result would
  // show.
  orvtest::ScopedZone host("Asia/Kolkata");  // the host's zone must not matter
  const auto pacific = ZoneFromTZStruct(pimtest::Pacific().Bytes(), L"Pacific");
  ASSERT_TRUE(pacific);
  BlobSpec spec = Spec(0x200B, 1, 1, 0x04, 0, 0x2021);
  spec.startDate = Minutes(2016, 8, 2);
  spec.endDate = Minutes(2016, 10, 4);
  spec.startOffset = 8 * 60;
  spec.endOffset = 8 * 60 + 30;
  // The zero date writes no EXDATE, while 2016-12-06, past the end date, still does.
  spec.deleted = {0, Minutes(2016, 8, 9), Minutes(2016, 12, 6)};
  ICalTimeStyle style;
  style.zone = pacific->zone.get();
  style.tzid = pacific->tzid;
  style.itemZone = true;
  // UNTIL is the end date's last second in Pacific time: 2016-10-04 23:59:59 PDT (UTC-7) gives
  // 20161005T065959Z. EXDATE uses the 08:00 start offset.
  EXPECT_EQ(Write(spec, style),
            "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU;UNTIL=20161005T065959Z;WKST=SU"
            "\r\nEXDATE;TZID=\"Pacific\":20160809T080000"
            "\r\nEXDATE;TZID=\"Pacific\":20161206T080000");

  // Without a TZID the values are UTC; an all-day series uses dates throughout.
  style.tzid.clear();
  // 08:00 PDT on 9 August is 15:00 UTC, and 08:00 PST on 6 December is 16:00 UTC.
  EXPECT_EQ(Write(spec, style),
            "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU;UNTIL=20161005T065959Z;WKST=SU"
            "\r\nEXDATE:20160809T150000Z\r\nEXDATE:20161206T160000Z");
  style.allDay = true;
  spec.startOffset = 0;
  spec.endOffset = 1440;
  // An all-day series gives UNTIL as a date and each EXDATE with VALUE=DATE.
  EXPECT_EQ(Write(spec, style),
            "\r\nRRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=TU;UNTIL=20161004;WKST=SU"
            "\r\nEXDATE;VALUE=DATE:20160809\r\nEXDATE;VALUE=DATE:20161206");
}

TEST(RecurrenceRule, ModifiedOccurrencesComeBackWithTheirOverrides) {
  orvtest::ScopedZone host("UTC");
  BlobSpec spec = Spec(0x200B, 1, 1, 0x04, 0, 0x2022, 10);
  spec.startDate = Minutes(2016, 8, 2);
  spec.startOffset = 8 * 60;
  // 9 August is only deleted; 16 and 23 August are both deleted and modified, each with an
  // exception record.
  spec.deleted = {Minutes(2016, 8, 9), Minutes(2016, 8, 16), Minutes(2016, 8, 23)};
  spec.modified = {Minutes(2016, 8, 16), Minutes(2016, 8, 23)};
  pimtest::ExceptionSpec moved;
  moved.start = Minutes(2016, 8, 16, 9);
  moved.end = Minutes(2016, 8, 16, 10);
  moved.original = Minutes(2016, 8, 16, 8);
  // Flags 0x0011 carry both subject and location overrides; `plain` keeps flags 0 and has no
  // override.
  moved.flags = 0x0011;
  moved.subject = "Old";
  moved.wideSubject = u"Ren\u00e9";
  moved.location = "Room 5";
  moved.wideLocation = u"Room 5";
  pimtest::ExceptionSpec plain;
  plain.start = Minutes(2016, 8, 23, 10);
  plain.end = Minutes(2016, 8, 23, 11);
  plain.original = Minutes(2016, 8, 23, 8);
  spec.exceptions = {moved, plain};

  ModifiedInstanceSpans spans;
  const std::string text = Write(spec, UTCStyle(), &spans);
  // In the default form the modified occurrences are returned as spans, not written as RDATE.
  EXPECT_EQ(text.find("\r\nRDATE"), std::string::npos);
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].start, 1471338000);  // 2016-08-16 09:00 UTC
  EXPECT_EQ((*spans)[0].end, 1471341600);
  EXPECT_EQ((*spans)[0].subject, L"Ren\u00e9");
  EXPECT_EQ((*spans)[0].location, L"Room 5");
  // 1471946400 is 2016-08-23 10:00 UTC, one week and one hour after the first span's start.
  EXPECT_EQ((*spans)[1].start, 1471946400);
  EXPECT_FALSE((*spans)[1].subject);

  // Without the extended records the 8-bit overrides are used.
  spec.extended = false;
  // Without the extended records the blob has no wide strings, so the 8-bit subject "Old" is
  // taken.
  Write(spec, UTCStyle(), &spans);
  ASSERT_TRUE(spans);
  EXPECT_EQ((*spans)[0].subject, L"Old");

  // The RDATE form lists them as periods and returns none.
  EXPECT_NE(Write(spec, UTCStyle(), &spans, true)
                .find("\r\nRDATE;VALUE=PERIOD:20160816T090000Z/20160816T100000Z,\r\n 20160823T100000Z/20160823T110000Z"),
            std::string::npos);
  EXPECT_FALSE(spans);

  // An invalid rule still gives its modified occurrences.
  spec.period = 0;
  CaptureErrors errors;
  EXPECT_EQ(Write(spec, UTCStyle(), &spans), "");
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->size(), 2u);
}

TEST(RecurrenceParse, ReadsOnlyWhatFitsAndWhatIsPlausible) {
  BlobSpec spec = Spec(0x200C, 3, 1, 0x20, 5, 0x2022, 4);
  spec.deleted = {Minutes(2020, 1, 31)};
  spec.modified = {Minutes(2020, 1, 31)};
  pimtest::ExceptionSpec e;
  e.start = Minutes(2020, 1, 30, 9);
  e.end = Minutes(2020, 1, 30, 10);
  e.flags = 0x0001;
  e.subject = "S";
  e.wideSubject = u"S";
  spec.exceptions = {e};
  const auto blob = spec.Blob();

  auto whole = ParseAppointmentRecurrencePattern(blob.size(), blob.data());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pattern->patternSpecific2, 5u);
  ASSERT_TRUE(whole->exceptions);
  EXPECT_EQ((*whole->exceptions)[0].wideSubject, u"S");
  EXPECT_TRUE(whole->remaining.empty());

  // Every cut: no throw.
  CaptureErrors errors;
  // Every prefix length, zero included, with a non-null pointer gives a result, and writing its
  // rule must not throw.
  for (std::size_t n = 0; n <= blob.size(); ++n) {
    auto cut = ParseAppointmentRecurrencePattern(n, blob.data());
    ASSERT_TRUE(cut);
    std::ostringstream out;
    WriteRecurrenceRule(*cut, UTCStyle(), out, false);
  }
  // Seven bytes hold both versions and the frequency, but the type needs bytes 6 and 7, so it
  // stays 0.
  auto head = ParseAppointmentRecurrencePattern(7, blob.data());
  EXPECT_EQ(head->pattern->recurFrequency, 0x200C);
  EXPECT_EQ(head->pattern->patternType, 0);  // needed 8 bytes
  EXPECT_FALSE(ParseAppointmentRecurrencePattern(0, nullptr));
  EXPECT_FALSE(ParseRecurrencePattern(0, nullptr));

  // Counts outside 1..499, or more modified than deleted dates, are not read.
  BlobSpec many = spec;
  // A count of 500 is outside 1 to 499: the count is stored but its list is not read.
  many.deleted.assign(500, Minutes(2020, 1, 31));
  many.modified.clear();
  many.exceptions.clear();
  auto b = many.Blob();
  auto p = ParseRecurrencePattern(b.size(), b.data());
  EXPECT_EQ(p->deletedInstanceCount, 500u);
  EXPECT_FALSE(p->deletedInstanceDates);
  BlobSpec moreModified = spec;
  // One modified date against no deleted dates: ParseRecurrencePattern reads no modified list.
  moreModified.deleted.clear();
  b = moreModified.Blob();
  p = ParseRecurrencePattern(b.size(), b.data());
  EXPECT_FALSE(p->modifiedInstanceDates);
  // An appointment's version after the lists confirms their counts: the
  // exception is kept, its date that no deleted date names left out and told.
  auto a = ParseAppointmentRecurrencePattern(b.size(), b.data());
  ASSERT_TRUE(a->exceptions);
  EXPECT_EQ(a->exceptions->size(), 1u);
  EXPECT_EQ(a->pattern->modifiedInstanceDates, std::vector<std::uint32_t>{});
  EXPECT_EQ(a->pattern->faults,
            std::vector<std::string>{"its modified date 2020-01-31 is none of its deleted dates: it is left out"});
}

// A task keeps the pattern alone, with no version after it to place the
// lists by: the lists that can be are still found, and the counts told.
TEST(RecurrenceParse, TaskListsArePlacedByWhatCanBe) {
  // Weekly on Monday, five times, from 4 May 2020. Two dates are deleted and one of them is
  // modified.
  BlobSpec spec = Spec(0x200B, 1, 1, 0x02, 0, 0x2022, 5);
  spec.deleted = {Minutes(2020, 5, 11), Minutes(2020, 5, 18)};
  spec.modified = {Minutes(2020, 5, 18)};
  spec.startDate = Minutes(2020, 5, 4);
  std::vector<std::uint8_t> sound = spec.Blob();
  // 26 bytes is the appointment part with no exceptions: the marker, version, two offsets (16),
  // the exception count (2) and two reserved blocks (8).
  sound.resize(sound.size() - 26);  // no appointment part
  // Ten bytes of header, then firstDateTime, period, sliding, one specific value, endType, count
  // and firstDay (28), put the deleted count at offset 38.
  constexpr std::size_t kDeletedAt = 38;
  struct Row {
    const char* name;
    std::uint32_t deleted;
    std::vector<std::string> faults;
  };
  const Row rows[] = {
      {"sound", 2, {}},
      {"one more", 3, {"its deleted instance count 3 disagrees with the 2 dates its list holds"}},
      {"one less", 1, {"its deleted instance count 1 disagrees with the 2 dates its list holds"}},
      {"far past any list", 0x01000000, {"its deleted instance count 16777216 disagrees with the 2 dates its list holds"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> blob = sound;
    // Overwrites the 32-bit count in little-endian order; 0x01000000 becomes the bytes 00 00 00
    // 01.
    for (int k = 0; k < 4; ++k) blob[kDeletedAt + k] = static_cast<std::uint8_t>(row.deleted >> (8 * k));
    const auto p = ParseRecurrencePattern(blob.size(), blob.data());
    // Whatever the count, both lists and the dates after them are found in place. Only a count
    // that differs from the list's two dates is recorded as a fault.
    EXPECT_EQ(p->faults, row.faults);
    EXPECT_EQ(p->deletedInstanceDates, (std::vector<std::uint32_t>{Minutes(2020, 5, 11), Minutes(2020, 5, 18)}));
    EXPECT_EQ(p->modifiedInstanceDates, (std::vector<std::uint32_t>{Minutes(2020, 5, 18)}));
    EXPECT_EQ(p->startDate, Minutes(2020, 5, 4));
    EXPECT_EQ(p->endDate, 0x5AE980DFu);
  }
}

}  // namespace
