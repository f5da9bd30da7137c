#include "core/RewindableOutput.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <string>

using OrvaneMIMEEngineCommon::RewindableOutput;
using OrvaneMIMEEngineCommon::RewindableStream;

namespace {

// Keeps what it is given; rewinds when told it may.
class StringBuffer : public RewindableOutput {
 public:
  explicit StringBuffer(bool canRewind = true) : canRewind_(canRewind) {}
  std::string text;
  int rewinds = 0;
  bool CanRewind() const override { return canRewind_; }
  bool Rewind() override {
    ++rewinds;
    text.clear();
    return true;
  }

 protected:
  int overflow(int c) override {
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  bool canRewind_;
};

TEST(RewindableOutput, OnlyARewindableStreamOverABufferThatCanRewindIsFound) {
  StringBuffer rewinds(true), cannot(false), other;
  std::ostringstream plain;
  std::ostream overRewindable(&rewinds);  // the buffer could, but the stream does not say so
  RewindableStream marked(rewinds);
  RewindableStream markedCannot(cannot);
  RewindableStream swapped(rewinds);
  swapped.rdbuf(&other);  // says nothing about a buffer it was given later
  struct Row {
    const char* name;
    std::ostream& out;
    RewindableOutput* expected;
  };
  for (const Row& row : {Row{"a string stream", plain, nullptr}, Row{"a plain stream over one", overRewindable, nullptr},
                         Row{"a rewindable stream", marked, &rewinds},
                         Row{"a buffer that cannot rewind now", markedCannot, nullptr},
                         Row{"a buffer swapped in", swapped, nullptr}}) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RewindableOutput::Of(row.out), row.expected);
  }
}

}  // namespace
