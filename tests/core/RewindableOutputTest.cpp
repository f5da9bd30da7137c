/*
 * Tests how streams find a buffer they can rewind, and how renders restart over it. StringBuffer
 * is a stream buffer that also implements RewindableOutput: it collects written text, counts
 * rewinds, and can be made to report that it cannot rewind or that a rewind failed. The first test
 * checks that RewindableOutput::Of returns the buffer only through a RewindableStream built over a
 * buffer that can rewind and still holds that buffer. The other tests run RenderRestarting with
 * renders that write and then throw, and check the returned result, the text left behind, the
 * rewind count and the stream state.
 */
#include "core/RewindableOutput.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

using OrvaneMIMEEngineCommon::RenderRestarting;
using OrvaneMIMEEngineCommon::RestartRendering;
using OrvaneMIMEEngineCommon::RewindableOutput;
using OrvaneMIMEEngineCommon::RewindableStream;

namespace {

// Keeps what it is given; rewinds when told it may.
class StringBuffer : public RewindableOutput {
 public:
  explicit StringBuffer(bool canRewind = true) : canRewind_(canRewind) {}
  std::string text;
  int rewinds = 0;
  bool failRewind = false;
  bool CanRewind() const override { return canRewind_; }
  // The count is kept even when failRewind is set. The text is cleared in every case, which is why
  // the failing-rewind row expects an empty buffer.
  bool Rewind() override {
    ++rewinds;
    text.clear();
    return !failRewind;
  }

 protected:
  // Takes one character at a time. eof is not stored, and not_eof(c) is returned so the stream
  // sees the write as a success.
  int overflow(int c) override {
    if (c != traits_type::eof()) text.push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  // Takes whole blocks of characters and always reports all n as written.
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
  // Here the buffer can rewind, but the stream is a plain ostream.
  std::ostream overRewindable(&rewinds);  // the buffer could, but the stream does not say so
  RewindableStream marked(rewinds);
  RewindableStream markedCannot(cannot);
  RewindableStream swapped(rewinds);
  // Of must return null here because the stream now holds a different buffer from the one it was
  // built with.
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

// Example with two restarts: attempts 0 and 1 each write and throw, and each throw is followed by
// a rewind that clears the text. Attempt 2 writes "attempt 2;" and returns, since 2 < 2 is false.
// The result is true with 2 rewinds. When the rewind fails after attempt 0, RenderRestarting
// returns false without starting again, leaving an empty buffer and 1 rewind.
TEST(RenderRestarting, EachStartAfterARestartFindsTheOutputRewound) {
  struct Row {
    const char* name;
    int restarts;       // attempts that write, then throw RestartRendering
    bool failRewind;
    bool expected;      // RenderRestarting's answer
    std::string text;   // what the buffer holds after
    int rewinds;
  };
  for (const Row& row : {Row{"no restart", 0, false, true, "attempt 0;", 0},
                         Row{"two restarts", 2, false, true, "attempt 2;", 2},
                         Row{"a rewind that fails", 1, true, false, "", 1}}) {
    SCOPED_TRACE(row.name);
    StringBuffer buffer;
    buffer.failRewind = row.failRewind;
    RewindableStream out(buffer);
    int attempts = 0;
    const bool result = RenderRestarting(out, buffer, [&] {
      out << "attempt " << attempts << ';';
      if (attempts++ < row.restarts) {
        // Setting failbit before the throw checks that RenderRestarting resets the stream state;
        // this is confirmed by out.good() below.
        out.setstate(std::ios_base::failbit);  // cleared for the next start
        throw RestartRendering();
      }
    });
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(buffer.text, row.text);
    EXPECT_EQ(buffer.rewinds, row.rewinds);
    if (row.expected) EXPECT_TRUE(out.good());
  }
}

// Any exception other than RestartRendering triggers a single rewind that clears the partial
// output, and is then thrown on to the caller unchanged.
TEST(RenderRestarting, AnythingElseThrownIsRewoundAndPassedOn) {
  StringBuffer buffer;
  RewindableStream out(buffer);
  EXPECT_THROW(RenderRestarting(out, buffer,
                                [&] {
                                  out << "half";
                                  throw std::runtime_error("broken");
                                }),
               std::runtime_error);
  EXPECT_EQ(buffer.text, "");
  EXPECT_EQ(buffer.rewinds, 1);
}

}  // namespace
