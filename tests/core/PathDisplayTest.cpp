#include "core/PathDisplay.h"

#include <gtest/gtest.h>

#include <string>

using namespace OrvaneMIMEEngineCommon;

namespace {

struct Row {
  const char* name;
  std::string path;
  std::wstring shown;
};

const Row kRows[] = {
    {"plain", "/data/archive.pst", L"/data/archive.pst"},
    {"UTF-8", "/data/\xE6\x97\xA5\xE6\x9C\xAC/caf\xC3\xA9.pst", L"/data/\u65E5\u672C/caf\u00E9.pst"},
    {"four-byte UTF-8", "/x/\xF0\x9F\x93\xA7.pst", L"/x/\U0001F4E7.pst"},
    {"Latin-1 byte", "/data/caf\xE9.pst", L"/data/caf\\xE9.pst"},
    {"byte 0xFF", "/data/\xFF.pst", L"/data/\\xFF.pst"},
    {"overlong slash", "/a\xC0\xAF" "b", L"/a\\xC0\\xAFb"},
    {"surrogate", "/\xED\xA0\x80", L"/\\xED\\xA0\\x80"},
    {"cut short at the end", "/a\xE6\x97", L"/a\\xE6\\x97"},
    {"lead then ASCII", "/\xC3" "a", L"/\\xC3a"},
    {"past U+10FFFF", "/\xF4\x90\x80\x80", L"/\\xF4\\x90\\x80\\x80"},
    {"line break", "/a\nb\tc", L"/a\\nb\\tc"},
    {"escape byte", "/a\x1B", L"/a\\x1B"},
};

}  // namespace

// Every byte can be shown, and a name that is not UTF-8 is told apart from
// one that is: its bytes show as \xHH, as control characters do.
TEST(PathDisplay, BytesThatAreNotUTF8ShowEscaped) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PathToDisplay(row.path), row.shown);
  }
  EXPECT_EQ(PathToDisplayUTF8("/data/caf\xE9.pst"), "/data/caf\\xE9.pst");
  EXPECT_EQ(PathToDisplayUTF8("/data/caf\xC3\xA9.pst"), "/data/caf\xC3\xA9.pst");
}
