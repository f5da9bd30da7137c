/*
 * Tests the zstd compression and decompression filters over in-memory sources. Memory wraps the
 * bytes as a source, Compress runs the compression filter, and Drain pulls a filter's output in
 * fixed-size chunks. Together they check round trips across every pairing of chunk sizes, an empty
 * source, bytes after the frame, truncated and corrupt frames with their logged error text, short
 * buffers, zero-length reads, a source moved by other readers between reads, and the plain
 * pass-through filter.
 */
#include "core/ZStdFilters.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "ErrorCapture.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

using Bytes = std::vector<unsigned char>;

// Moves the bytes into a shared vector, so the returned source owns them and needs no outside
// storage.
std::shared_ptr<OVVectorData> Memory(Bytes bytes) {
  return std::make_shared<OVVectorData>(std::make_shared<Bytes>(std::move(bytes)));
}

// Holds the filter's lock for the whole drain. Each Read fills at most chunk bytes, only the n
// bytes it reports are kept, and a read of 0 ends the loop.
Bytes Drain(OVDataStreamIn& filter, size_t chunk) {
  Bytes out;
  std::vector<unsigned char> buffer(chunk);
  filter.Lock();
  for (std::uint64_t n; (n = filter.Read(buffer.data(), chunk)) != 0;) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  filter.Unlock();
  return out;
}

Bytes Sample(size_t n) {
  // Text-like and partly random, so the frame has several blocks and is not trivially small.
  std::mt19937 rng(42);
  Bytes b(n);
  // Alternates 300-byte runs: i = 0..299 repeats the text line, 300..599 takes random bytes, and
  // so on. The generator is reseeded on every call, so equal n always gives equal bytes, which
  // later tests rely on when they compare against a second Sample call.
  for (size_t i = 0; i < n; ++i) b[i] = (i / 300) % 2 ? static_cast<unsigned char>(rng()) : "log line\r\n"[i % 10];
  return b;
}

Bytes Compress(const Bytes& plain, size_t chunk = 4096) {
  ZStdCompressionFilter filter(Memory(plain));
  return Drain(filter, chunk);
}

}  // namespace

TEST(ZStdFilters, RoundTripWhateverTheChunkSizes) {
  const Bytes plain = Sample(300000);
  for (size_t compressChunk : {1, 13, 4096, 100000}) {
    const Bytes frame = Compress(plain, compressChunk);
    ASSERT_FALSE(frame.empty());
    // The frame does not record its content size, so the decompressor below is told the size and
    // reports it through GetSize.
    EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    for (size_t readChunk : {1, 7, 4096, 65536}) {
      SCOPED_TRACE(std::to_string(compressChunk) + "/" + std::to_string(readChunk));
      ZStdDecompressionFilter back(Memory(frame), plain.size());
      EXPECT_EQ(back.GetSize(), plain.size());
      EXPECT_EQ(Drain(back, readChunk), plain);
      EXPECT_FALSE(back.HasReadError());
    }
  }
}

TEST(ZStdFilters, EmptySourceGivesOneEmptyFrame) {
  ZStdCompressionFilter filter(Memory({}));
  EXPECT_EQ(filter.GetSize(), 0u);
  const Bytes frame = Drain(filter, 4096);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  unsigned char c;
  filter.Lock();
  EXPECT_EQ(filter.Read(&c, 1), 0u);
  filter.Unlock();
  ZStdDecompressionFilter back(Memory(frame), UINT64_MAX);
  EXPECT_TRUE(Drain(back, 10).empty());
  EXPECT_FALSE(back.HasReadError());
}

TEST(ZStdFilters, StopsAtTheFramesEnd) {
  Bytes frame = Compress(Sample(5000));
  // Bytes after a complete frame are neither decoded nor treated as a read error.
  frame.insert(frame.end(), {'t', 'r', 'a', 'i', 'l'});
  ZStdDecompressionFilter back(Memory(frame), UINT64_MAX);
  EXPECT_EQ(Drain(back, 333), Sample(5000));
  EXPECT_FALSE(back.HasReadError());
}

TEST(ZStdFilters, TruncatedFrameIsAFailedRead) {
  const Bytes plain = Sample(200000);
  const Bytes frame = Compress(plain);
  // Cuts the frame one byte short, in half, and down to 6 bytes; each cut must fail the read and
  // log the same message.
  for (size_t cut : {frame.size() - 1, frame.size() / 2, size_t{6}}) {
    SCOPED_TRACE(cut);
    orvtest::ErrorCapture errors;
    auto back = std::make_shared<ZStdDecompressionFilter>(Memory(Bytes(frame.begin(), frame.begin() + cut)), UINT64_MAX);
    const Bytes got = Drain(*back, 4096);
    EXPECT_LT(got.size(), plain.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin()));  // what was decoded is kept
    EXPECT_TRUE(back->HasReadError());
    EXPECT_EQ(errors.Text(), "ERROR: Decompression error : Truncated asset stream.\n");

    // CopyDataStream must report the same truncation as a failure.
    auto out = std::make_shared<OVVectorData>(std::make_shared<Bytes>());
    auto again = std::make_shared<ZStdDecompressionFilter>(Memory(Bytes(frame.begin(), frame.begin() + cut)), 0);
    EXPECT_FALSE(CopyDataStream(again, out));
  }
}

TEST(ZStdFilters, CorruptFrameReportsAndKeepsDecodedBytes) {
  Bytes frame = Compress(Sample(1000));
  // Flipping every bit of the first byte makes the frame unrecognisable, so nothing is decoded.
  frame[0] ^= 0xFF;  // bad magic
  orvtest::ErrorCapture errors;
  ZStdDecompressionFilter back(Memory(frame), UINT64_MAX);
  EXPECT_TRUE(Drain(back, 100).empty());
  EXPECT_TRUE(back.HasReadError());
  // The 52 characters cover the message line and its newline; any text that follows is not
  // compared.
  EXPECT_EQ(errors.Text().substr(0, 52), "ERROR: Decompression error : Error in asset stream.\n");
}

TEST(ZStdFilters, SmallBufferGetsTheRestOfTheFrameNextTime) {
  const Bytes frame = Compress(Sample(100));
  ZStdCompressionFilter filter(Memory(Sample(100)));
  filter.Lock();
  // Compressing the same sample gives the same frame, so a buffer 3 bytes short leaves exactly 3
  // bytes for the next read, and the read after that returns 0.
  Bytes first(frame.size() - 3);
  EXPECT_EQ(filter.Read(first.data(), first.size()), first.size());
  Bytes rest(100);
  EXPECT_EQ(filter.Read(rest.data(), rest.size()), 3u);
  EXPECT_EQ(filter.Read(rest.data(), rest.size()), 0u);
  filter.Unlock();
}

TEST(ZStdFilters, ZeroLengthReadTouchesNothing) {
  auto source = Memory(Compress(Sample(10)));
  ZStdDecompressionFilter back(source, UINT64_MAX);
  back.Lock();
  EXPECT_EQ(back.Read(nullptr, 0), 0u);
  back.Unlock();
  // A zero-length read, even with a null buffer, must leave the source's position where it was.
  EXPECT_EQ(source->Seek(0, kSeekCurrent), 0u);
}

TEST(ZStdFilters, ResumesWhereItStoppedAfterOthersMovedTheSource) {
  const Bytes plain = Sample(50000);
  auto source = Memory(Compress(plain));
  ZStdDecompressionFilter back(source, UINT64_MAX);
  Bytes got(1000);
  back.Lock();
  ASSERT_EQ(back.Read(got.data(), got.size()), got.size());
  back.Unlock();
  source->Lock();
  // Moves the shared source between reads; decoding must still resume from the filter's own place
  // in the frame.
  source->Seek(3, kSeekBegin);  // someone else reads elsewhere
  unsigned char junk[10];
  source->Read(junk, sizeof junk);
  source->Unlock();
  Bytes rest = Drain(back, 777);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, plain);
}

TEST(ZStdFilters, PlainFilterPassesThrough) {
  auto source = Memory({'a', 'b', 'c'});
  OVDataFilter filter(source);
  EXPECT_EQ(filter.GetSize(), 3u);
  // The pass-through filter returns the source unchanged, here split into reads of 2 and 1 bytes.
  EXPECT_EQ(Drain(filter, 2), (Bytes{'a', 'b', 'c'}));
}
