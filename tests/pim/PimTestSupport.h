#pragma once
// Helpers of the pim tests: recurrence blobs, time-zone structures and UID masking.
#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "support/ltp_test_util.h"

namespace pimtest {

using ltptest::bytes;

// Minutes since 1601 of a UTC calendar time (wall-clock time in blob terms).
inline std::uint32_t Minutes(int y, int m, int d, int hh = 0, int mm = 0) {
  // days from civil (Howard Hinnant)
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days1970 = era * 146097LL + doe - 719468;
  const long long minutes = (days1970 + 134774LL) * 1440 + hh * 60 + mm;
  return static_cast<std::uint32_t>(minutes);
}

struct ExceptionSpec {
  std::uint32_t start = 0, end = 0, original = 0;
  std::uint16_t flags = 0;
  std::string subject, location;     // 8-bit overrides
  std::u16string wideSubject, wideLocation;
};

// The fields of an AppointmentRecurrencePattern; Blob() lays them out.
struct BlobSpec {
  std::uint16_t frequency = 0x200B, type = 1, calendar = 0;
  std::uint32_t firstDateTime = 0, period = 1, sliding = 0;
  std::uint32_t specific1 = 0x04, specific2 = 0;
  std::uint32_t endType = 0x2023, count = 10, firstDay = 0;
  std::vector<std::uint32_t> deleted, modified;
  std::uint32_t startDate = 0, endDate = 0x5AE980DF;
  std::uint32_t writerVersion2 = 0x3009, startOffset = 0, endOffset = 30;
  std::vector<ExceptionSpec> exceptions;
  bool extended = true;

  bytes Blob() const {
    using namespace ltptest;
    bytes b;
    append16(b, 0x3004);
    append16(b, 0x3004);
    append16(b, frequency);
    append16(b, type);
    append16(b, calendar);
    append32(b, firstDateTime);
    append32(b, period);
    append32(b, sliding);
    switch (type) {
      case 1: case 2: case 4: case 0xA: case 0xC: append32(b, specific1); break;
      case 3: case 0xB: append32(b, specific1); append32(b, specific2); break;
      default: break;
    }
    append32(b, endType);
    append32(b, count);
    append32(b, firstDay);
    append32(b, static_cast<std::uint32_t>(deleted.size()));
    for (auto d : deleted) append32(b, d);
    append32(b, static_cast<std::uint32_t>(modified.size()));
    for (auto d : modified) append32(b, d);
    append32(b, startDate);
    append32(b, endDate);
    append32(b, 0x3006);
    append32(b, writerVersion2);
    append32(b, startOffset);
    append32(b, endOffset);
    append16(b, static_cast<std::uint16_t>(exceptions.size()));
    for (const auto& e : exceptions) {
      append32(b, e.start);
      append32(b, e.end);
      append32(b, e.original);
      append16(b, e.flags);
      auto text = [&](const std::string& s) {
        append16(b, static_cast<std::uint16_t>(s.size() + 1));
        append16(b, static_cast<std::uint16_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
      };
      if (e.flags & 0x0001) text(e.subject);
      if (e.flags & 0x0002) append32(b, 0);
      if (e.flags & 0x0004) append32(b, 15);
      if (e.flags & 0x0008) append32(b, 1);
      if (e.flags & 0x0010) text(e.location);
      if (e.flags & 0x0020) append32(b, 2);
      if (e.flags & 0x0040) append32(b, 0);
      if (e.flags & 0x0080) append32(b, 0);
      if (e.flags & 0x0100) append32(b, 0);
    }
    append32(b, 0);  // reserved block 1
    if (extended && writerVersion2 >= 0x3009) {
      for (const auto& e : exceptions) {
        append32(b, 4);
        append32(b, 0);  // change highlight
        append32(b, 0);  // reserved EE1
        if (e.flags & 0x11) {
          append32(b, e.start);
          append32(b, e.end);
          append32(b, e.original);
          auto wide = [&](const std::u16string& s) {
            append16(b, static_cast<std::uint16_t>(s.size()));
            for (char16_t c : s) append16(b, static_cast<std::uint16_t>(c));
          };
          if (e.flags & 0x0001) wide(e.wideSubject);
          if (e.flags & 0x0010) wide(e.wideLocation);
          append32(b, 0);  // reserved EE2
        }
      }
    }
    append32(b, 0);  // reserved block 2
    return b;
  }
};

// A TZSTRUCT: bias (UTC = local + bias), standard and daylight bias and the
// two yearly transitions {month, day of week, week (5 = last), hour}.
struct TZSpec {
  std::int32_t bias = 0, standardBias = 0, daylightBias = -60;
  std::uint16_t stdMonth = 0, stdDow = 0, stdWeek = 0, stdHour = 0;
  std::uint16_t dstMonth = 0, dstDow = 0, dstWeek = 0, dstHour = 0;
  bytes Bytes() const {
    using namespace ltptest;
    bytes b;
    append32(b, static_cast<std::uint32_t>(bias));
    append32(b, static_cast<std::uint32_t>(standardBias));
    append32(b, static_cast<std::uint32_t>(daylightBias));
    append16(b, 0);
    for (std::uint16_t v : {std::uint16_t(0), stdMonth, stdDow, stdWeek, stdHour, std::uint16_t(0), std::uint16_t(0), std::uint16_t(0)})
      append16(b, v);
    append16(b, 0);
    for (std::uint16_t v : {std::uint16_t(0), dstMonth, dstDow, dstWeek, dstHour, std::uint16_t(0), std::uint16_t(0), std::uint16_t(0)})
      append16(b, v);
    return b;
  }
};
// Pacific time as Outlook stores it.
inline TZSpec Pacific() { return {480, 0, -60, 11, 0, 1, 2, 3, 0, 2, 2}; }

// Replaces every random UUID with "*".
inline std::string MaskUUIDs(const std::string& text) {
  static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "*");
}

// What a value naming heap item 0x7FE0, which no heap here holds, is told to cost.
inline std::string UnreadableHeapItem(const std::string& node) {
  return "its value (heap item 0x7fe0) cannot be read from the heap of node " + node + ": index > num_allocs";
}

// Content lines joined again (CR LF and one blank removed).
inline std::string Unfold(const std::string& text) { return orvtest::Unfolded(text); }

// Strict base64: only the alphabet, padding at the end; `ok` false otherwise.
inline bytes DecodeBase64(const std::string& text, bool& ok) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes out;
  ok = text.size() % 4 == 0;
  std::uint32_t group = 0;
  std::size_t held = 0, padding = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (c == '=') {
      ++padding;
      group <<= 6;
    } else if (at == std::string::npos || padding > 0) {
      ok = false;
      return out;
    } else {
      group = (group << 6) | static_cast<std::uint32_t>(at);
    }
    if (++held == 4) {
      for (std::size_t k = 0; k < 3 - padding; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
      group = 0;
      held = 0;
    }
  }
  ok = ok && padding <= 2;
  return out;
}

// One ATTACH line of an iCalendar text: its parameters and its decoded value.
struct AttachLine {
  std::string parameters;  // ";FMTTYPE=...;X-FILENAME=..."
  bytes data;
  bool base64Ok = false;
};

inline std::vector<AttachLine> AttachLines(const std::string& text) {
  std::vector<AttachLine> found;
  const std::string unfolded = Unfold(text);
  for (std::size_t pos = 0; pos < unfolded.size();) {
    std::size_t end = unfolded.find("\r\n", pos);
    if (end == std::string::npos) end = unfolded.size();
    const std::string line = unfolded.substr(pos, end - pos);
    pos = end + 2;
    if (line.rfind("ATTACH;", 0) != 0) continue;
    // The value begins at the first colon outside a quoted parameter value.
    bool quoted = false;
    std::size_t colon = 6;
    for (; colon < line.size(); ++colon) {
      if (line[colon] == '"') quoted = !quoted;
      if (line[colon] == ':' && !quoted) break;
    }
    AttachLine a;
    a.parameters = line.substr(6, colon - 6);
    a.data = DecodeBase64(line.substr(std::min(colon + 1, line.size())), a.base64Ok);
    found.push_back(std::move(a));
  }
  return found;
}

// The longest line (in octets, the line end not counted) and whether a fold
// falls inside a UTF-8 character (a continuation line starting with a trail byte).
struct LineShape {
  std::size_t longest = 0;
  bool foldInsideCharacter = false;
};
inline LineShape Shape(const std::string& text) {
  LineShape shape;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    shape.longest = std::max(shape.longest, end - pos);
    if (end - pos >= 2 && text[pos] == ' ' && (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80)
      shape.foldInsideCharacter = true;
    pos = end + 2;
  }
  return shape;
}

}  // namespace pimtest
