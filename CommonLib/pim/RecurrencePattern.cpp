#include "pim/RecurrencePattern.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "core/DateUtils.h"
#include "core/ErrorOutput.h"
#include "core/TextConversion.h"
#include "pim/ICalTime.h"
#include "pstdb/ndb/byte_reader.h"

namespace OrvaneMIMEEngineCommon {

namespace {

// Reads fields of a blob that may end anywhere: a field that does not fit
// reads as 0 and leaves the position where it was.
class BoundedReader {
 public:
  BoundedReader(const std::uint8_t* data, std::size_t length)
      : reader_(std::span<const std::uint8_t>(data, data ? length : 0), "recurrence blob") {}
  std::uint16_t u16() { return reader_.remaining() >= 2 ? reader_.u16() : 0; }
  std::uint32_t u32() { return reader_.remaining() >= 4 ? reader_.u32() : 0; }
  bool fits(std::uint64_t n) const { return n <= reader_.remaining(); }
  std::span<const std::uint8_t> bytes(std::size_t n) { return reader_.bytes(n); }
  void skip(std::size_t n) { reader_.skip(n); }
  std::size_t position() const { return reader_.position(); }
  std::size_t remaining() const { return reader_.remaining(); }
  std::vector<std::uint8_t> rest() {
    auto b = reader_.bytes(reader_.remaining());
    return {b.begin(), b.end()};
  }

 private:
  pstdb::byte_reader reader_;
};

// Outlook never writes more; a larger count is damage, not data.
constexpr std::uint32_t kMaxInstances = 499;
constexpr std::uint32_t kMaxReservedBlock = 65534;

bool InstanceCountOK(std::uint32_t n) { return n >= 1 && n <= kMaxInstances; }

std::optional<std::vector<std::uint32_t>> ReadDates(BoundedReader& r, std::uint32_t count) {
  if (!r.fits(std::uint64_t{count} * 4)) return std::nullopt;
  std::vector<std::uint32_t> dates(count);
  for (auto& d : dates) d = r.u32();
  return dates;
}

// Two 16-bit lengths and the 8-bit text of an exception's subject or location.
std::optional<std::string> ReadExceptionText(BoundedReader& r) {
  const std::uint16_t length = r.u16();
  const std::uint16_t length2 = r.u16();
  if (length2 == 0 || length != length2 + 1 || !r.fits(length2)) return std::nullopt;
  auto b = r.bytes(length2);
  return std::string(b.begin(), b.end());
}

std::vector<std::uint8_t> ReadReservedBlock(BoundedReader& r) {
  const std::uint32_t size = r.u32();
  if (size < 1 || size > kMaxReservedBlock || !r.fits(size)) return {};
  auto b = r.bytes(size);
  return {b.begin(), b.end()};
}

// Skips a 32-bit size and the block it announces; false when it does not fit.
bool SkipSizedBlock(BoundedReader& r, std::uint32_t minimum = 0) {
  if (!r.fits(4)) return false;
  const std::uint32_t size = r.u32();
  if (size < minimum || !r.fits(size)) return false;
  r.skip(size);
  return true;
}

std::optional<std::u16string> ReadWideText(BoundedReader& r) {
  if (!r.fits(2)) return std::nullopt;
  const std::uint16_t chars = r.u16();
  if (!r.fits(std::uint64_t{chars} * 2)) return std::nullopt;
  std::u16string text(chars, u'\0');
  for (auto& c : text) c = static_cast<char16_t>(r.u16());
  return text;
}

// The instance lists of a pattern as they lie in the blob: `at` is where the
// deleted instance count stands.
struct InstanceLists {
  std::uint32_t deleted = 0, modified = 0;
  std::size_t modifiedAt = 0, datesAt = 0;  // the modified count; the start date
};

constexpr std::uint32_t kReaderVersion2 = 0x3006;
constexpr std::uint32_t kNoEndDate = 0x5AE980DF;  // 31 December 4500, 23:59
constexpr std::uint32_t kMinutesPerDay = 1440;

std::uint32_t U32At(const std::uint8_t* blob, std::size_t at) {
  return std::uint32_t(blob[at]) | (std::uint32_t(blob[at + 1]) << 8) | (std::uint32_t(blob[at + 2]) << 16) |
         (std::uint32_t(blob[at + 3]) << 24);
}

// Whether `n` dates at `at` are days, in order (a 0 date is left out when
// written and may stand first).
bool DaysInOrder(const std::uint8_t* blob, std::size_t at, std::uint32_t n) {
  std::uint32_t last = 0;
  for (std::uint32_t k = 0; k < n; ++k, at += 4) {
    const std::uint32_t d = U32At(blob, at);
    if (d % kMinutesPerDay != 0 || d < last) return false;
    last = d;
  }
  return true;
}

// Whether every modified date is also a deleted one (both lists in order).
bool ModifiedAmongDeleted(const std::uint8_t* blob, std::size_t deletedAt, std::uint32_t deleted,
                          std::size_t modifiedAt, std::uint32_t modified) {
  std::uint32_t k = 0;
  for (std::uint32_t j = 0; j < modified; ++j) {
    const std::uint32_t m = U32At(blob, modifiedAt + 4 * std::size_t(j));
    while (k < deleted && U32At(blob, deletedAt + 4 * std::size_t(k)) < m) ++k;
    if (k == deleted || U32At(blob, deletedAt + 4 * std::size_t(k)) != m) return false;
  }
  return true;
}

// Whether `deleted` deleted and `modified` modified dates, the lists starting
// at `at` + 4, make a pattern that can be: both lists days in order, each
// modified date a deleted one, and, for an appointment, the appointment's
// version right after the start and end dates.
std::optional<InstanceLists> ListsAt(const std::uint8_t* blob, std::size_t length, std::size_t at,
                                     std::uint32_t deleted, std::uint32_t modified, bool appointment) {
  if (deleted > kMaxInstances || modified > deleted) return std::nullopt;
  InstanceLists lists{deleted, modified, at + 4 + 4 * std::size_t(deleted), 0};
  lists.datesAt = lists.modifiedAt + 4 + 4 * std::size_t(modified);
  if (lists.datesAt + 8 + (appointment ? 4 : 0) > length) return std::nullopt;
  if (appointment && U32At(blob, lists.datesAt + 8) != kReaderVersion2) return std::nullopt;
  if (!DaysInOrder(blob, at + 4, deleted) || !DaysInOrder(blob, lists.modifiedAt + 4, modified)) return std::nullopt;
  if (!ModifiedAmongDeleted(blob, at + 4, deleted, lists.modifiedAt + 4, modified)) return std::nullopt;
  return lists;
}

// The lists where their counts place them, their dates not judged: an
// appointment's version right after the start and end dates holds them there,
// a pattern alone ends with them.
std::optional<InstanceLists> ListsAsCounted(const std::uint8_t* blob, std::size_t length, std::size_t at,
                                            bool appointment) {
  if (at + 4 > length) return std::nullopt;
  const std::uint32_t deleted = U32At(blob, at);
  if (deleted > kMaxInstances) return std::nullopt;
  const std::size_t modifiedAt = at + 4 + 4 * std::size_t(deleted);
  if (modifiedAt + 4 > length) return std::nullopt;
  const std::uint32_t modified = U32At(blob, modifiedAt);
  if (modified > kMaxInstances) return std::nullopt;
  InstanceLists lists{deleted, modified, modifiedAt, modifiedAt + 4 + 4 * std::size_t(modified)};
  const bool held = appointment ? lists.datesAt + 12 <= length && U32At(blob, lists.datesAt + 8) == kReaderVersion2
                                : lists.datesAt + 8 == length;
  if (!held) return std::nullopt;
  return lists;
}

// The lists as their counts give them, or else where the data lies: the
// deleted count nearest the stored one whose lists can be, with the stored
// modified count or, for an appointment, the one the version after them gives.
// Counts that the data around them confirms place the lists even when a date
// in them cannot be right: that date alone is left out.
std::optional<InstanceLists> FindInstanceLists(const std::uint8_t* blob, std::size_t length, std::size_t at,
                                               bool appointment) {
  if (at + 4 > length) return std::nullopt;
  const std::uint32_t stored = U32At(blob, at);
  const auto tryDeleted = [&](std::uint32_t d) -> std::optional<InstanceLists> {
    const std::size_t modifiedAt = at + 4 + 4 * std::size_t(d);
    if (modifiedAt + 4 > length) return std::nullopt;
    if (auto lists = ListsAt(blob, length, at, d, U32At(blob, modifiedAt), appointment)) return lists;
    if (!appointment) return std::nullopt;
    for (std::uint32_t m = 0; m <= d && modifiedAt + 16 + 4 * std::size_t(m) <= length; ++m)
      if (U32At(blob, modifiedAt + 12 + 4 * std::size_t(m)) == kReaderVersion2)
        if (auto lists = ListsAt(blob, length, at, d, m, appointment)) return lists;
    return std::nullopt;
  };
  const std::uint32_t from = std::min(stored, kMaxInstances);
  if (auto lists = tryDeleted(from)) return lists;
  if (auto lists = ListsAsCounted(blob, length, at, appointment)) return lists;
  for (std::uint32_t step = 1; step <= kMaxInstances; ++step) {
    if (from >= step)
      if (auto lists = tryDeleted(from - step)) return lists;
    if (from + step <= kMaxInstances)
      if (auto lists = tryDeleted(from + step)) return lists;
  }
  return std::nullopt;
}

// A date of the blob as its user knows it ("2016-07-31"), with the time of
// day when it is not a day's start ("4501-01-01 23:59").
std::string DateText(std::uint32_t minutes) {
  using namespace std::chrono;
  const year_month_day ymd(sys_days(year{1601} / January / 1) + days(minutes / kMinutesPerDay));
  char text[32];
  const std::uint32_t time = minutes % kMinutesPerDay;
  const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()),
                              unsigned(ymd.day()));
  if (time != 0) std::snprintf(text + n, sizeof text - n, " %02u:%02u", time / 60, time % 60);
  return text;
}

// Leaves out, and tells, the listed dates no instance of the series can have:
// a deleted date that is no day or comes before the series' start, a modified
// date none of the deleted dates names. A 0 date is never written anyway.
void DropDatesThatCannotBe(_RecurrencePatternStruct& p) {
  std::vector<std::uint32_t> deleted;
  if (p.deletedInstanceDates) {
    std::erase_if(*p.deletedInstanceDates, [&](std::uint32_t d) {
      if (d == 0) return false;
      if (d % kMinutesPerDay != 0)
        p.faults.push_back("its deleted date " + DateText(d) + " is no day: it is left out");
      else if (p.startDate != 0 && d < p.startDate)
        p.faults.push_back("its deleted date " + DateText(d) + " comes before its start date " +
                           DateText(p.startDate) + ": it is left out");
      else
        return false;
      return true;
    });
    deleted = *p.deletedInstanceDates;
    std::sort(deleted.begin(), deleted.end());
  }
  if (p.modifiedInstanceDates)
    std::erase_if(*p.modifiedInstanceDates, [&](std::uint32_t d) {
      if (d == 0 || std::binary_search(deleted.begin(), deleted.end(), d)) return false;
      p.faults.push_back("its modified date " + DateText(d) + " is none of its deleted dates: it is left out");
      return true;
    });
}

std::string Hex16(std::uint32_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", v & 0xFFFF);
  return text;
}

bool KnownFrequency(std::uint16_t f) { return f >= 0x200A && f <= 0x200D; }
bool KnownPatternType(std::uint16_t t) { return t <= 4 || (t >= 0x000A && t <= 0x000C); }

// Bytes of the pattern-specific field of a pattern type.
std::size_t SpecificBytes(std::uint16_t type) {
  switch (type) {
    case 0x0001:
    case 0x0002:
    case 0x0004:
    case 0x000A:
    case 0x000C:
      return 4;
    case 0x0003:
    case 0x000B:
      return 8;
    default:
      return 0;
  }
}

constexpr std::size_t kFixedPatternBytes = 22;  // the fields before the pattern-specific one

constexpr std::uint16_t kOverrideSubject = 0x0001;
constexpr std::uint16_t kOverrideLocation = 0x0010;

// The ExtendedException records, one per exception; reading stops at the first
// that does not fit, keeping the texts of those before it.
void ReadExtendedExceptions(BoundedReader& r, std::vector<ExceptionRecord>& records) {
  for (auto& rec : records) {
    if (!SkipSizedBlock(r, 4)) return;  // change highlight: size, value and reserved bytes
    if (!SkipSizedBlock(r)) return;     // ReservedBlockEE1
    if (rec.overrideFlags & (kOverrideSubject | kOverrideLocation)) {
      if (!r.fits(12)) return;
      r.skip(12);  // start, end and original start repeat the ExceptionInfo's
      std::optional<std::u16string> subject, location;
      if (rec.overrideFlags & kOverrideSubject) {
        subject = ReadWideText(r);
        if (!subject) return;
      }
      if (rec.overrideFlags & kOverrideLocation) {
        location = ReadWideText(r);
        if (!location) return;
      }
      if (!SkipSizedBlock(r)) return;  // ReservedBlockEE2
      rec.wideSubject = std::move(subject);
      rec.wideLocation = std::move(location);
    }
  }
}

const char* const kDayCodes[7] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

std::wstring ExceptionText(const std::optional<std::u16string>& wide, const std::optional<std::string>& narrow,
                           const OrvaneStringUtilities::TextEncodingInfoPtr& encoding) {
  if (wide) return OrvaneStringUtilities::UTF16LEBytesToWString(wide->data(), wide->size() * 2);
  if (!narrow) return {};
  auto enc = encoding && encoding->IsSupported() ? encoding : OrvaneStringUtilities::FindEncodingByCodePage(1252);
  try {
    return OrvaneStringUtilities::MultiBytesToWString(std::vector<unsigned char>(narrow->begin(), narrow->end()), enc);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::shared_ptr<_RecurrencePatternStruct> ParseRecurrencePattern(std::size_t length, const std::uint8_t* blob,
                                                                 std::size_t* consumed) {
  if (!blob) return nullptr;
  auto p = std::make_shared<_RecurrencePatternStruct>();
  const bool appointment = consumed != nullptr;
  BoundedReader r(blob, length);
  p->readerVersion = r.u16();
  p->writerVersion = r.u16();
  p->recurFrequency = r.u16();
  p->patternType = r.u16();
  p->calendarType = r.u16();
  p->firstDateTime = r.u32();
  p->period = r.u32();
  p->slidingFlag = r.u32();
  const bool headed = r.position() == kFixedPatternBytes;
  const bool knownType = KnownPatternType(p->patternType);
  if (headed && !KnownFrequency(p->recurFrequency))
    p->faults.push_back("its frequency " + Hex16(p->recurFrequency) + " is unknown");
  if (headed && !knownType) p->faults.push_back("its pattern type " + std::to_string(p->patternType) + " is unknown");

  // The lists are placed by what can be; an unknown type leaves the size of
  // its specific field to them too.
  std::size_t specific = SpecificBytes(p->patternType);
  std::optional<InstanceLists> lists;
  if (headed) {
    const auto find = [&](std::size_t size, bool placed) {
      const std::size_t at = kFixedPatternBytes + size + 12;
      if (placed) return FindInstanceLists(blob, length, at, appointment);
      // A version of the appointment's part other than the one known: the lists as stored, if they can be.
      std::optional<InstanceLists> found;
      if (appointment && at + 8 <= length) {
        const std::uint32_t d = U32At(blob, at);
        const std::size_t modifiedAt = at + 4 + 4 * std::size_t(std::min(d, kMaxInstances + 1));
        if (modifiedAt + 4 <= length) found = ListsAt(blob, length, at, d, U32At(blob, modifiedAt), false);
      }
      return found;
    };
    const std::size_t sizes[] = {0, 4, 8};
    for (const bool placed : {true, false}) {
      if (knownType) {
        lists = find(specific, placed);
      } else {
        for (const std::size_t size : sizes)
          if ((lists = find(size, placed))) {
            specific = size;
            break;
          }
      }
      if (lists) break;
    }
  }
  if (specific >= 4) p->patternSpecific1 = r.u32();
  if (specific >= 8) p->patternSpecific2 = r.u32();
  p->endType = r.u32();
  p->occurrenceCount = r.u32();
  p->firstDayOfWeek = r.u32();
  p->deletedInstanceCount = r.u32();
  if (!lists) {
    // Read past as stored; no date of them is taken.
    if (InstanceCountOK(p->deletedInstanceCount) && r.fits(std::uint64_t{p->deletedInstanceCount} * 4))
      r.skip(std::size_t(p->deletedInstanceCount) * 4);
    p->modifiedInstanceCount = r.u32();
    if (InstanceCountOK(p->modifiedInstanceCount) && p->modifiedInstanceCount <= p->deletedInstanceCount &&
        r.fits(std::uint64_t{p->modifiedInstanceCount} * 4))
      r.skip(std::size_t(p->modifiedInstanceCount) * 4);
    r.u32();
    r.u32();
    if (headed)
      p->faults.push_back(
          "its deleted and modified instance lists cannot be placed: no instance and neither its start nor its end "
          "date is written");
  } else {
    p->listsPlaced = true;
    if (lists->deleted != p->deletedInstanceCount)
      p->faults.push_back("its deleted instance count " + std::to_string(p->deletedInstanceCount) +
                          " disagrees with the " + std::to_string(lists->deleted) + " dates its list holds");
    p->deletedInstanceCount = lists->deleted;
    if (InstanceCountOK(p->deletedInstanceCount)) p->deletedInstanceDates = ReadDates(r, p->deletedInstanceCount);
    p->modifiedInstanceCount = r.u32();
    if (lists->modified != p->modifiedInstanceCount)
      p->faults.push_back("its modified instance count " + std::to_string(p->modifiedInstanceCount) +
                          " disagrees with the " + std::to_string(lists->modified) + " dates its list holds");
    p->modifiedInstanceCount = lists->modified;
    if (InstanceCountOK(p->modifiedInstanceCount)) p->modifiedInstanceDates = ReadDates(r, p->modifiedInstanceCount);
    p->startDate = r.u32();
    p->endDate = r.u32();
    if (p->startDate % kMinutesPerDay != 0 || (p->endDate != kNoEndDate && p->endDate % kMinutesPerDay != 0) ||
        p->startDate > p->endDate) {
      // Which of the two is wrong cannot be told: the series starts where the item does.
      p->faults.push_back("its start date " + DateText(p->startDate) + " and end date " +
                          DateText(p->endDate) + " cannot both be right: the item's own start is written");
      p->startDate = 0;
    }
    DropDatesThatCannotBe(*p);
  }
  if (headed && p->firstDayOfWeek > 6)
    p->faults.push_back("its first day of the week " + std::to_string(p->firstDayOfWeek) +
                        " is no day: the series is written without it");
  if (consumed)
    *consumed = r.position();
  else
    p->remaining = r.rest();
  return p;
}

std::optional<AppointmentRecurrenceStruct> ParseAppointmentRecurrencePattern(std::size_t length,
                                                                             const std::uint8_t* blob) {
  if (!blob) return std::nullopt;
  AppointmentRecurrenceStruct a;
  std::size_t used = 0;
  a.pattern = ParseRecurrencePattern(length, blob, &used);
  BoundedReader r(blob + used, length - used);
  a.readerVersion2 = r.u32();
  a.writerVersion2 = r.u32();
  a.startTimeOffset = r.u32();
  a.endTimeOffset = r.u32();
  a.exceptionCount = r.u16();
  // One exception per modified instance: the list, placed by what can be, holds against the count.
  const std::uint32_t modified = a.pattern->modifiedInstanceCount;
  if (a.pattern->listsPlaced && a.exceptionCount != modified && r.position() == 18) {
    a.pattern->faults.push_back("its exception count " + std::to_string(a.exceptionCount) + " disagrees with its " +
                                std::to_string(modified) + " modified instances");
    if (InstanceCountOK(modified)) a.exceptionCount = static_cast<std::uint16_t>(modified);
  }
  if (InstanceCountOK(a.exceptionCount) && a.exceptionCount == modified && a.pattern->listsPlaced) {
    std::vector<ExceptionRecord> records;
    for (std::uint16_t i = 0; i < a.exceptionCount; ++i) {
      ExceptionRecord e;
      e.startDateTime = r.u32();
      e.endDateTime = r.u32();
      e.originalStartDate = r.u32();
      e.overrideFlags = r.u16();
      if (e.overrideFlags & 0x0001) e.subject = ReadExceptionText(r);
      if (e.overrideFlags & 0x0002) e.meetingType = r.u32();
      if (e.overrideFlags & 0x0004) e.reminderDelta = r.u32();
      if (e.overrideFlags & 0x0008) e.reminderSet = r.u32();
      if (e.overrideFlags & 0x0010) e.location = ReadExceptionText(r);
      if (e.overrideFlags & 0x0020) e.busyStatus = r.u32();
      if (e.overrideFlags & 0x0040) e.attachment = r.u32();
      if (e.overrideFlags & 0x0080) e.subType = r.u32();
      if (e.overrideFlags & 0x0100) e.appointmentColor = r.u32();
      records.push_back(std::move(e));
    }
    a.exceptions = std::move(records);
  }
  a.reservedBlock1 = ReadReservedBlock(r);
  if (a.exceptions && a.writerVersion2 >= 0x3009) {
    ReadExtendedExceptions(r, *a.exceptions);
    a.extendedExceptionsRead = true;
  }
  a.reservedBlock2 = ReadReservedBlock(r);
  a.remaining = r.rest();
  return a;
}

void AppendByDayList(std::uint32_t mask, std::string& text) {
  bool first = true;
  for (int bit = 0; bit < 7; ++bit) {
    if (!(mask & (1u << bit))) continue;
    if (!first) text += ',';
    text += kDayCodes[bit];
    first = false;
  }
}

std::string RecurrenceRuleText(const AppointmentRecurrenceStruct& a, const ICalTimeStyle& style, std::string* error) {
  const _RecurrencePatternStruct& p = *a.pattern;
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return std::string();
  };
  const std::uint16_t type = p.patternType;
  if (type >= 0x000A && type <= 0x000C) return fail("Hijri calendar recurrences are not supported");
  const bool typeOK = (p.recurFrequency == 0x200A && (type == 0 || type == 1)) ||
                      (p.recurFrequency == 0x200B && type == 1) ||
                      ((p.recurFrequency == 0x200C || p.recurFrequency == 0x200D) && type >= 2 && type <= 4);
  if (!typeOK)
    return fail("recurrence frequency " + std::to_string(p.recurFrequency) + " with pattern type " + std::to_string(type) +
                " has no iCalendar form");

  std::string rule = "FREQ=";
  std::uint32_t interval = 0;
  switch (p.recurFrequency) {
    case 0x200A:
      rule += "DAILY";
      if (type == 0) {
        interval = p.period / 1440;
        if (interval == 0) return fail("daily recurrence with period " + std::to_string(p.period));
        rule += ";INTERVAL=" + std::to_string(interval);
      }
      break;
    case 0x200B:
      if (p.period == 0) return fail("weekly recurrence with interval 0");
      rule += "WEEKLY;INTERVAL=" + std::to_string(p.period);
      break;
    case 0x200C:
      if (p.period == 0) return fail("monthly recurrence with interval 0");
      rule += "MONTHLY;INTERVAL=" + std::to_string(p.period);
      break;
    case 0x200D: {
      if (p.period / 12 == 0) return fail("yearly recurrence with period " + std::to_string(p.period));
      rule += "YEARLY;INTERVAL=" + std::to_string(p.period / 12);
      static const std::uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      const std::uint32_t days = p.firstDateTime / 1440;
      std::uint32_t month = 12, total = 0;
      for (std::uint32_t m = 1; m <= 11; ++m) {
        total += kMonthDays[m - 1];
        if (total > days) {
          month = m;
          break;
        }
      }
      rule += ";BYMONTH=" + std::to_string(month);
      break;
    }
  }

  switch (type) {
    case 1: {
      std::string days;
      AppendByDayList(p.patternSpecific1, days);
      if (days.empty()) return fail("recurrence on no day of the week");
      rule += ";BYDAY=" + days;
      break;
    }
    case 2: {
      const std::uint32_t day = p.patternSpecific1;
      if (day < 1 || day > 31) return fail("recurrence on day " + std::to_string(day) + " of the month");
      // Outlook moves days a month lacks to its last day.
      if (day == 31)
        rule += ";BYMONTHDAY=-1";
      else if (day >= 29)
        rule += ";BYMONTHDAY=" + std::to_string(day) + ",-1;BYSETPOS=1";
      else
        rule += ";BYMONTHDAY=" + std::to_string(day);
      break;
    }
    case 3: {
      std::string days;
      AppendByDayList(p.patternSpecific1, days);
      if (days.empty()) return fail("recurrence on no day of the week");
      const std::uint32_t n = p.patternSpecific2;
      if (n < 1 || n > 5) return fail("recurrence on occurrence " + std::to_string(n) + " of the month");
      rule += ";BYDAY=" + days + ";BYSETPOS=" + (n == 5 ? std::string("-1") : std::to_string(n));
      break;
    }
    case 4:
      rule += ";BYMONTHDAY=-1";
      break;
  }

  if (p.endType == 0x2021 && p.endDate == 0) return fail("recurrence ending on a date that cannot be read");
  if (p.endType == 0x2022) {
    if (p.occurrenceCount == 0) return fail("recurrence with 0 occurrences");
    rule += ";COUNT=" + std::to_string(p.occurrenceCount);
  } else if (p.endType == 0x2021) {
    // endDate is the last occurrence's day. UNTIL is the end of that day in the
    // item's zone, in UTC: it keeps the last occurrence (at endDate plus the
    // series' start time) and admits no other, since Outlook repeats at most
    // daily, and a reader that converts UNTIL with the offset of DTSTART
    // rather than of that day still sees the last occurrence after a
    // daylight-saving change.
    if (style.allDay) {
      rule += ";UNTIL=" + FormatMinutesAsDate(p.endDate);
    } else {
      auto host = style.zone ? nullptr : CreateHostZone();
      const icu::TimeZone& zone = style.zone ? *style.zone : *host;
      rule += ";UNTIL=" + FormatUTCDateTime(LocalMinutesToInstant(p.endDate + 1439, zone) + 59);
    }
  }
  if (p.firstDayOfWeek <= 6) rule += std::string(";WKST=") + kDayCodes[p.firstDayOfWeek];
  return rule;
}

ModifiedInstanceSpans WriteRecurrenceRule(const AppointmentRecurrenceStruct& a, const ICalTimeStyle& style,
                                          std::ostream& out, bool rdate) {
  const _RecurrencePatternStruct& p = *a.pattern;
  auto host = style.zone ? nullptr : CreateHostZone();
  const icu::TimeZone& zone = style.zone ? *style.zone : *host;

  std::string error;
  const std::string rule = RecurrenceRuleText(a, style, &error);
  if (rule.empty()) {
    ErrorPrintf("ERROR: recurrence not written: %s\n", error.c_str());
  } else {
    std::string text = "\r\nRRULE:" + rule;
    // Deleted (and modified) occurrences, in the form of DTSTART at the series' time.
    if (p.deletedInstanceCount != 0 && p.deletedInstanceDates) {
      for (std::uint32_t d : *p.deletedInstanceDates) {
        if (d == 0) continue;
        const std::time_t at = LocalMinutesToInstant(d + a.startTimeOffset, zone);
        text += "\r\n" + FormatICalProperty("EXDATE", at, style);
      }
    }
    out << text;
  }

  if (a.exceptionCount == 0 || !a.exceptions) return nullptr;
  if (rdate) {
    std::string text;
    for (const auto& e : *a.exceptions) {
      if (e.startDateTime == 0) continue;
      const std::time_t start = LocalMinutesToInstant(e.startDateTime, zone);
      const std::time_t end = LocalMinutesToInstant(e.endDateTime, zone);
      if (!text.empty()) text += ",\r\n ";
      if (style.allDay)
        text += FormatICalValue(start, style);
      else
        text += FormatICalValue(start, style) + "/" + FormatICalValue(end, style);
    }
    if (!text.empty()) {
      std::string head = FormatICalProperty("RDATE", 0, style);
      head = head.substr(0, head.rfind(':'));
      if (!style.allDay) head += ";VALUE=PERIOD";
      out << "\r\n" << head << ":" << text;
    }
    return nullptr;
  }
  auto spans = std::make_shared<std::vector<ModifiedInstanceSpan>>();
  for (const auto& e : *a.exceptions) {
    if (e.startDateTime == 0) continue;
    ModifiedInstanceSpan s;
    s.start = LocalMinutesToInstant(e.startDateTime, zone);
    s.end = LocalMinutesToInstant(e.endDateTime, zone);
    if (e.overrideFlags & kOverrideSubject) s.subject = ExceptionText(e.wideSubject, e.subject, style.textEncoding);
    if (e.overrideFlags & kOverrideLocation) s.location = ExceptionText(e.wideLocation, e.location, style.textEncoding);
    spans->push_back(std::move(s));
  }
  return spans;
}

ModifiedInstanceSpans WriteRecurrence(std::ostream& out, bool rdate, std::size_t length, const std::uint8_t* blob,
                                      const ICalTimeStyle& style) {
  if (length == 0 || !blob) return nullptr;
  auto parsed = ParseAppointmentRecurrencePattern(length, blob);
  if (!parsed) return nullptr;
  return WriteRecurrenceRule(*parsed, style, out, rdate);
}

}  // namespace OrvaneMIMEEngineCommon
