#include "core/ChunkedOutputBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using OrvaneMIMEEngineCommon::ChunkedOutputBuffer;

namespace {

std::string Pattern(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

TEST(ChunkedOutputBuffer, HandsOnFullChunksInOrderWhateverTheWriteSizes) {
  struct Row {
    const char* name;
    std::size_t piece;  // bytes per write; 1 writes with put()
    bool background;
  };
  const std::string text = Pattern(10000);
  for (const Row& row : {Row{"bytes", 1, false}, Row{"odd pieces", 7, false}, Row{"a chunk and one", 257, false},
                         Row{"whole", 10000, false}, Row{"bytes, background", 1, true},
                         Row{"odd pieces, background", 7, true}, Row{"whole, background", 10000, true}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> chunks;
    std::thread::id caller = std::this_thread::get_id();
    std::size_t elsewhere = 0;  // chunks written on another thread
    ChunkedOutputBuffer buffer(
        [&](const char* data, std::size_t size) {
          chunks.emplace_back(data, size);
          elsewhere += std::this_thread::get_id() != caller;
          return true;
        },
        256, nullptr, row.background);
    std::ostream out(&buffer);
    for (std::size_t at = 0; at < text.size(); at += row.piece) {
      if (row.piece == 1)
        out.put(text[at]);
      else
        out.write(text.data() + at, static_cast<std::streamsize>(std::min(row.piece, text.size() - at)));
    }
    if (!row.background) {  // nothing reaches the sink before the flush but full chunks
      EXPECT_EQ(chunks.size(), 39u);
    }
    out.flush();
    // The first chunk and the flushed rest are written by the caller; in the
    // background, only the whole chunks of a large write skip the thread.
    if (row.background && row.piece < 256) {
      EXPECT_EQ(elsewhere, 38u);
    }
    if (!row.background) {
      EXPECT_EQ(elsewhere, 0u);
    }
    ASSERT_TRUE(out.good());
    EXPECT_TRUE(buffer.ok());
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i + 1 < chunks.size()) {
        EXPECT_EQ(chunks[i].size(), 256u);
      }
      joined += chunks[i];
    }
    EXPECT_EQ(chunks.size(), 40u);
    EXPECT_EQ(joined, text);
    out.flush();  // nothing left: no empty chunk
    EXPECT_EQ(chunks.size(), 40u);
  }
}

// The buffer starts smaller than a chunk and grows: the sink is handed what a
// buffer of a whole chunk from the start would hand it, in place writes included.
TEST(ChunkedOutputBuffer, GrowsToAChunkBeforeHandingOnAndHandsOnTheSameChunks) {
  struct Row {
    const char* name;
    std::size_t piece;
    bool inPlace;  // through Space and Commit
    bool background;
  };
  constexpr std::size_t kChunk = 300000;  // larger than the first buffer, not a multiple of it
  const std::string text = Pattern(1000000);
  for (const Row& row : {Row{"small writes", 1000, false, false}, Row{"large writes", 170000, false, false},
                         Row{"in place", 77000, true, false}, Row{"small writes, background", 1000, false, true},
                         Row{"in place, background", 77000, true, true}}) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> chunks;
    ChunkedOutputBuffer buffer(
        [&](const char* data, std::size_t size) {
          chunks.emplace_back(data, size);
          return true;
        },
        kChunk, nullptr, row.background);
    std::ostream out(&buffer);
    // A chunk is handed on when full, or in place when the next piece does not fit.
    std::vector<std::size_t> expected;
    std::size_t held = 0;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::min(row.piece, text.size() - at);
      if (row.inPlace) {
        if (held + n > kChunk) {
          expected.push_back(held);
          held = 0;
        }
        held += n;
        char* space = buffer.Space(n);
        ASSERT_NE(space, nullptr);
        std::memcpy(space, text.data() + at, n);
        buffer.Commit(n);
      } else {
        for (held += n; held >= kChunk; held -= kChunk) expected.push_back(kChunk);
        out.write(text.data() + at, static_cast<std::streamsize>(n));
      }
      at += n;
      if (at < kChunk - row.piece) {
        EXPECT_TRUE(chunks.empty());
      }
    }
    out.flush();
    if (held > 0) expected.push_back(held);
    ASSERT_TRUE(out.good());
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& chunk : chunks) {
      sizes.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(joined, text);
  }
}

TEST(ChunkedOutputBuffer, WholeChunksOfALargeWriteAreHandedOnWithoutACopy) {
  const std::string text = Pattern(1000);
  std::vector<const char*> starts;
  std::string joined;
  ChunkedOutputBuffer buffer(
      [&](const char* data, std::size_t size) {
        starts.push_back(data);
        joined.append(data, size);
        return true;
      },
      256);
  std::ostream out(&buffer);
  out.write(text.data(), 100);  // the first chunk is completed from the next write
  out.write(text.data() + 100, 900);
  out.flush();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_NE(starts[0], text.data());        // 100 bytes waited in the buffer
  EXPECT_EQ(starts[1], text.data() + 256);  // whole chunks straight from the caller
  EXPECT_EQ(starts[2], text.data() + 512);
  EXPECT_NE(starts[3], text.data() + 768);  // the tail waited for the flush
  EXPECT_EQ(joined, text);
}

TEST(ChunkedOutputBuffer, ARefusedChunkFailsTheStreamAndEndsTheCalls) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "caller");
    int calls = 0;
    ChunkedOutputBuffer buffer(
        [&](const char*, std::size_t) {
          ++calls;
          return calls < 2;
        },
        16, nullptr, background);
    std::ostream out(&buffer);
    const std::string text = Pattern(100);
    for (char c : text) out.put(c);
    out.flush();
    EXPECT_FALSE(out.good());
    EXPECT_FALSE(buffer.ok());
    EXPECT_EQ(calls, 2);
    out.clear();
    out << "more";
    out.flush();
    EXPECT_EQ(calls, 2);
  }
}

// A rewind drops what waits in the buffer and takes back what the sink was
// handed; without an unsink, or once the sink failed, there is no rewind.
TEST(ChunkedOutputBuffer, RewindDropsHeldBytesAndTakesBackHandedOnOnes) {
  std::string sunk;
  bool refuse = false;
  auto sink = [&](const char* data, std::size_t size) {
    if (refuse) return false;
    sunk.append(data, size);
    return true;
  };
  ChunkedOutputBuffer plain(sink, 16);
  EXPECT_FALSE(plain.CanRewind());
  EXPECT_FALSE(plain.Rewind());

  ChunkedOutputBuffer buffer(
      sink, 16,
      [&] {
        sunk.clear();
        return true;
      },
      true);
  ASSERT_TRUE(buffer.CanRewind());
  std::ostream out(&buffer);
  const std::string text = Pattern(40);
  for (char c : text) out.put(c);  // two chunks handed on (one in the background), eight bytes held
  EXPECT_TRUE(buffer.Rewind());
  out << "again";
  out.flush();
  EXPECT_EQ(sunk, "again");

  refuse = true;
  out.write(text.data(), 40);
  out.flush();
  EXPECT_FALSE(buffer.Rewind());
}

}  // namespace
