/*
 * Table tests for two line helpers: ReadLineAnyEnding hands out one line per call, ending at LF,
 * CR LF or a lone CR, and NormalizeHeaderBlockToCRLF appends a header block up to its blank line
 * with every line ended by CR LF.
 */
#include "stores/LineEndings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {
namespace {

using ::testing::IsEmpty;

TEST(ReadLineAnyEndingTest, EveryLineEnding) {
  struct Row {
    const char* name;
    std::string in;
    std::vector<std::string> lines;
  };
  // "CR CR" gives an empty line between, so a lone CR ends a line by itself; "trailing LF" gives
  // no empty last line.
  const Row rows[] = {
      {"mixed", "a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"trailing LF", "a\n", {"a"}},
      {"empty lines", "\n\r\n\r", {"", "", ""}},
      {"CR CR", "a\r\rb", {"a", "", "b"}},
      {"empty", "", {}},
      {"binary", std::string("x\0y", 3), {std::string("x\0y", 3)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.in);
    std::vector<unsigned char> line;
    std::vector<std::string> got;
    while (ReadLineAnyEnding(in, line)) got.emplace_back(line.begin(), line.end());
    EXPECT_EQ(got, row.lines);
    // Once the input is used up, another call still fails and leaves the line buffer empty.
    EXPECT_FALSE(ReadLineAnyEnding(in, line));
    EXPECT_THAT(line, IsEmpty());
  }
}

TEST(NormalizeHeaderBlockToCRLFTest, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Here a lone CR is dropped, not taken as a line end, and a last line without an ending still
  // gets CR LF.
  const Row rows[] = {
      {"LF block and body", "A: 1\nB: 2\n\nbody\n", "A: 1\r\nB: 2\r\n"},
      {"CR LF block", "A: 1\r\nB: 2\r\n\r\nbody", "A: 1\r\nB: 2\r\n"},
      {"no line end at the end", "A: 1\n B", "A: 1\r\n B\r\n"},
      {"stray CR dropped", "A:\r 1\n", "A: 1\r\n"},
      {"starts blank", "\nA: 1", ""},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The leading 'X' shows the function appends to `out` rather than clearing it.
    std::vector<unsigned char> out = {'X'};
    NormalizeHeaderBlockToCRLF(row.in.data(), row.in.data() + row.in.size(), out);
    EXPECT_EQ(std::string(out.begin(), out.end()), "X" + row.out);
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
