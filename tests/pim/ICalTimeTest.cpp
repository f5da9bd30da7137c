#include "pim/ICalTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

using namespace OrvaneMIMEEngineCommon;

namespace {

// The UTC fields of an instant through the C library, as the values were once
// printed: the oracle for the values written by hand.
std::string Oracle(std::time_t instant, const char *pattern) {
  std::tm t{};
  if (!gmtime_r(&instant, &t))
    return "gmtime failed";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern,
                static_cast<long long>(t.tm_year) + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

TEST(ICalTime, UTCValuesMatchPrintedFields) {
  const std::time_t day = 86400;
  const std::time_t instants[] = {
      0,
      -1,
      951782399,  // 2000-02-28 23:59:59
      951868800,  // 2000-02-29 (leap day of a century year)
      1700000000,
      253402300799,  // 9999-12-31 23:59:59, the last four-digit year
      253402300800,  // 10000-01-01
      -62167219200,  // 0000-01-01
      -62167219201,  // -0001-12-31 23:59:59
      -11644473600,  // 1601-01-01, the FILETIME epoch
      4102444800 + day / 2 - 1,  // 2100-01-01 11:59:59: rounds down to the day
      4102444800 + day / 2,  // 12:00:00 rounds up
  };
  for (const std::time_t at : instants) {
    SCOPED_TRACE(at);
    EXPECT_EQ(FormatUTCDateTime(at),
              Oracle(at, "%04lld%02d%02dT%02d%02d%02dZ"));
    const std::time_t midnight =
        (at + day / 2 >= 0 ? (at + day / 2) / day
                           : ((at + day / 2) - day + 1) / day) *
        day;
    EXPECT_EQ(NearestUTCDate(at), Oracle(midnight, "%04lld%02d%02d"));
    EXPECT_EQ(NearestUTCDate(at, true), Oracle(midnight, "%04lld-%02d-%02d"));
  }
}

} // namespace
