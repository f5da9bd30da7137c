/*
 * Tests the data stream family: file, vector, fixed array and string streams, read-only windows
 * over another stream, shared locks, and CopyDataStream. Each test builds a stream, drives Seek,
 * Read, Write, GetSize and Flush, and checks both the returned counts and the bytes left in the
 * backing store, reading files back through plain fstreams. Files live in a TempDir, and
 * ErrorCapture records what a failed open reports.
 */
#include "core/OVDataStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <numeric>

#include "ErrorCapture.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& p, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default chunk of 7 makes reads cross buffer boundaries. Reading stops at the first zero
// count.
std::string ReadAll(OVDataStreamIn& in, size_t chunk = 7) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (std::uint64_t n; (n = in.Read(buffer.data(), chunk)) != 0;) out.append(buffer.data(), n);
  return out;
}

std::string Digits(size_t n) {
  std::string s(n, '0');
  // Byte i holds digit i % 10, so a read shows its position: offset 42 reads "234".
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

TEST(OVFileData, MissingFileReportsAndCreatesOnWrite) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "new.bin";
  OVFileData file(p.string());
  // A file that does not exist yet reports size 0 instead of failing.
  EXPECT_EQ(file.GetSize(), 0u);
  {
    orvtest::ErrorCapture errors;
    char c;
    EXPECT_EQ(file.Read(&c, 1), 0u);
    // The capture ends before the write, so only the failed read's message is checked.
    EXPECT_EQ(errors.Text(), "ERROR: OVFileData - fopen failed to open file - " + p.string() + "\n");
  }
  EXPECT_EQ(file.Write("hello", 5), 5u);
  EXPECT_EQ(file.GetSize(), 5u);
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(ReadFile(p), "hello");
}

TEST(OVFileData, ReadsAFileThatCannotBeOpenedForUpdate) {
  // The running program cannot be opened for writing, not even by root (ETXTBSY).
  const fs::path self = fs::read_symlink("/proc/self/exe");
  OVFileData file(self.string());
  EXPECT_GT(file.GetSize(), 4u);
  char magic[4];
  ASSERT_EQ(file.Read(magic, 4), 4u);
  EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");

  orvtest::TempDir dir;
  const fs::path p = dir.path() / "in.bin";
  WriteFile(p, "read only content");
  // Without write permission an update open cannot succeed, so reading must still work on its own.
  fs::permissions(p, fs::perms::owner_read | fs::perms::group_read);
  OVFileData plain(p.string());
  EXPECT_EQ(ReadAll(plain), "read only content");
}

// The first write on a stream that has been neither read nor sought replaces the file: 30 old
// bytes become "new".
TEST(OVFileData, NewOutputReplacesALongerFile) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "out.bin";
  WriteFile(p, "an old and much longer content");
  {
    // The stream is destroyed at the end of this scope, before ReadFile looks at the file.
    auto file = std::make_shared<OVFileData>(p.string());
    EXPECT_EQ(file->Write("new", 3), 3u);
    EXPECT_EQ(file->GetSize(), 3u);
  }
  EXPECT_EQ(ReadFile(p), "new");
}

TEST(OVFileData, UpdatesInPlaceAfterSeekOrInUpdateMode) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "mbox";
  WriteFile(p, "From a\n");
  {
    OVFileData file(p.string());  // sought first: an append, not new output
    EXPECT_EQ(file.Seek(0, kSeekEnd), 7u);
    EXPECT_EQ(file.Write("From b\n", 7), 7u);
  }
  EXPECT_EQ(ReadFile(p), "From a\nFrom b\n");
  {
    // Update mode writes at offset 0 without truncating, so only 'F' becomes 'X'.
    OVFileData file(p.string(), OVFileOpenMode::Update);
    EXPECT_EQ(file.Write("X", 1), 1u);
  }
  EXPECT_EQ(ReadFile(p), "Xrom a\nFrom b\n");
  {
    OVFileData file(p.string());  // read, then write: still an update
    char c[4];
    EXPECT_EQ(file.Read(c, 4), 4u);
    // After reading "Xrom", the write lands at offset 4 and replaces the blank with 'Z'.
    EXPECT_EQ(file.Write("Z", 1), 1u);
  }
  EXPECT_EQ(ReadFile(p), "XromZa\nFrom b\n");
}

TEST(OVFileData, AlternatingReadsAndWritesKeepThePosition) {
  // C stdio requires a seek or flush between switching from reading to writing. These checks show
  // that reads and writes still land at the current position.
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "rw.bin";
  OVFileData file(p.string());
  EXPECT_EQ(file.Write("abcdefgh", 8), 8u);
  EXPECT_EQ(file.Seek(2, kSeekBegin), 2u);
  char c[2];
  ASSERT_EQ(file.Read(c, 2), 2u);
  EXPECT_EQ(std::string(c, 2), "cd");
  EXPECT_EQ(file.Write("XY", 2), 2u);  // at 4, right after the read
  ASSERT_EQ(file.Read(c, 2), 2u);      // at 6, right after the write
  EXPECT_EQ(std::string(c, 2), "gh");
  EXPECT_TRUE(file.Flush());
  EXPECT_EQ(ReadFile(p), "abcdXYgh");
}

TEST(OVFileData, SeekRules) {
  orvtest::TempDir dir;
  const fs::path p = dir.path() / "hundred.bin";
  WriteFile(p, Digits(100));
  OVFileData file(p.string());
  EXPECT_EQ(file.GetSize(), 100u);
  // A negative position clamps to 0, a position past the end is accepted (100 + 10 = 110), and an
  // unknown origin 7 returns 0.
  EXPECT_EQ(file.Seek(-5, kSeekBegin), 0u);
  EXPECT_EQ(file.Seek(10, kSeekEnd), 110u);
  EXPECT_EQ(file.Seek(3, 7), 0u);
  EXPECT_EQ(file.Seek(42, kSeekBegin), 42u);
  char c[3];
  ASSERT_EQ(file.Read(c, 3), 3u);
  EXPECT_EQ(std::string(c, 3), "234");
  EXPECT_EQ(file.Seek(0, kSeekCurrent), 45u);
}

TEST(OVFileData, FolderThrowsFromConstructor) {
  orvtest::TempDir dir;
  // Opening a directory throws from the constructor, not from the first Read.
  EXPECT_THROW(OVFileData(dir.path().string()), fs::filesystem_error);
}

TEST(OVVectorData, SeekWriteReadRules) {
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  OVVectorData data(bytes);
  // Seeking past the end grows the vector with zero bytes. Writing 4 bytes at 8 then overwrites 2
  // and appends 2, giving 12.
  EXPECT_EQ(data.Seek(10, kSeekBegin), 10u);
  EXPECT_EQ(bytes->size(), 10u);
  EXPECT_EQ(data.Seek(8, kSeekBegin), 8u);
  EXPECT_EQ(data.Write("abcd", 4), 4u);
  EXPECT_EQ(bytes->size(), 12u);
  EXPECT_EQ(data.Seek(3, 9), 12u);  // unknown origin: unchanged
  // The current position 12 minus 100 clamps to 0, so the following read starts at the beginning.
  EXPECT_EQ(data.Seek(-100, kSeekCurrent), 0u);
  std::string all = ReadAll(data, 5);
  EXPECT_EQ(all, std::string(8, '\0') + "abcd");
  EXPECT_EQ(data.GetSize(), 12u);
  EXPECT_TRUE(data.Flush());
}

TEST(OVDataStreams, HugeOffsetsFailQuietly) {
  auto bytes = std::make_shared<std::vector<unsigned char>>(4);
  OVVectorData data(bytes);
  EXPECT_EQ(data.Seek(2, kSeekBegin), 2u);
  EXPECT_EQ(data.Seek(INT64_MIN, kSeekCurrent), 0u);  // no wrap-around to a huge position
  EXPECT_EQ(bytes->size(), 4u);
  EXPECT_EQ(data.Write("ab", 2), 2u);

  orvtest::TempDir dir;
  OVFileData file((dir.path() / "f.bin").string());
  EXPECT_EQ(file.Write("abc", 3), 3u);
  // A file position of INT64_MAX is accepted, but writing or reading there returns 0. Seeking back
  // to 1 still works.
  EXPECT_EQ(file.Seek(INT64_MAX, kSeekCurrent), static_cast<std::uint64_t>(INT64_MAX));
  EXPECT_EQ(file.Write("x", 1), 0u);
  char c;
  EXPECT_EQ(file.Read(&c, 1), 0u);
  EXPECT_EQ(file.Seek(1, kSeekBegin), 1u);
  ASSERT_EQ(file.Read(&c, 1), 1u);
  EXPECT_EQ(c, 'b');
}

TEST(OVFixedData, StaysWithinItsBlock) {
  auto block = std::make_shared<std::array<unsigned char, 20400>>();
  OVContainerData<std::array<unsigned char, 20400>> data(block);
  EXPECT_EQ(data.Seek(20380, kSeekBegin), 20380u);
  std::string hundred(100, 'q');
  // Writes stop at the end of the fixed block: only 20 of the 100 bytes fit from 20380.
  EXPECT_EQ(data.Write(hundred.data(), hundred.size()), 20u);
  // Seeks clamp to the block, between 0 and 20400.
  EXPECT_EQ(data.Seek(30000, kSeekBegin), 20400u);
  EXPECT_EQ(data.Seek(-1, kSeekBegin), 0u);
  EXPECT_EQ(data.GetSize(), 20400u);
  EXPECT_EQ((*block)[20399], 'q');
  data.Seek(-3, kSeekEnd);
  char c[10];
  // Three bytes before the end is 20397, so only 3 of the 10 requested bytes remain.
  EXPECT_EQ(data.Read(c, 10), 3u);
}

TEST(OVStringData, Appends) {
  std::string target = "x";
  // Writes append to the string's existing text.
  OVStringData out(&target);
  EXPECT_EQ(out.Write("ab", 2), 2u);
  EXPECT_EQ(out.Write("c", 1), 1u);
  EXPECT_TRUE(out.Flush());
  EXPECT_EQ(target, "xabc");
}

TEST(OVSubDataReadable, WindowsOverAStream) {
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  for (int i = 0; i < 100; ++i) bytes->push_back(static_cast<unsigned char>(i));
  auto source = std::make_shared<OVVectorData>(bytes);
  // A length beyond the source is cut to what remains after the start: 100 − 10 = 90.
  auto window = std::make_shared<OVSubDataReadable>(source, 10, UINT64_MAX);
  EXPECT_EQ(window->GetSize(), 90u);
  EXPECT_EQ(window->Seek(0, kSeekEnd), 90u);
  EXPECT_EQ(window->Seek(-20, kSeekBegin), 0u);
  // Seeking the window moves the source to the window's own start.
  EXPECT_EQ(source->Seek(0, kSeekCurrent), 10u);
  window->Seek(80, kSeekBegin);
  unsigned char buffer[50];
  // Window offset 80 is source offset 90, so only 10 bytes remain.
  EXPECT_EQ(window->Read(buffer, 50), 10u);
  EXPECT_EQ(buffer[0], 90);

  // Offsets add up: 10 + 5 = 15, so the nested window covers source bytes 15 to 24.
  OVSubDataReadable inner(window, 5, 10);
  EXPECT_EQ(inner.GetSize(), 10u);
  inner.Seek(0, kSeekBegin);
  ASSERT_EQ(inner.Read(buffer, 50), 10u);
  EXPECT_EQ(buffer[0], 15);
  EXPECT_EQ(buffer[9], 24);

  // A source position outside the window is pulled back into it.
  source->Seek(0, kSeekBegin);
  ASSERT_EQ(inner.Read(buffer, 1), 1u);
  EXPECT_EQ(buffer[0], 15);
}

// Start + length past the signed range (a window's start stacked on another's, or a huge length)
// must not wrap around and read the source from before the window.
TEST(OVSubDataReadable, HugeStartsAndLengthsStayInsideTheWindow) {
  auto bytes = std::make_shared<std::vector<unsigned char>>();
  for (int i = 0; i < 100; ++i) bytes->push_back(static_cast<unsigned char>(i));
  auto source = std::make_shared<OVVectorData>(bytes);
  unsigned char buffer[8];

  // Start 10 plus this length would overflow, yet reading must still begin at source byte 10.
  OVSubDataReadable longWindow(source, 10, UINT64_MAX - 1);
  EXPECT_EQ(longWindow.Seek(0, kSeekBegin), 0u);
  ASSERT_EQ(longWindow.Read(buffer, 1), 1u);
  EXPECT_EQ(buffer[0], 10);

  auto window = std::make_shared<OVSubDataReadable>(source, 10, UINT64_MAX);
  // The outer start of 10 plus this start lies past INT64_MAX, so nothing inside the window can be
  // read.
  OVSubDataReadable farAway(window, static_cast<std::uint64_t>(INT64_MAX) - 5, 4);
  farAway.Seek(0, kSeekBegin);
  EXPECT_EQ(farAway.Read(buffer, sizeof buffer), 0u);

  // A window beyond the end of a memory source reads nothing and leaves the source as it was.
  OVSubDataReadable beyond(source, 150, 10);
  EXPECT_EQ(beyond.Seek(5, kSeekBegin), 0u);
  EXPECT_EQ(beyond.Read(buffer, sizeof buffer), 0u);
  // Unlike a direct seek on the vector stream, seeking through the window does not grow the
  // vector.
  EXPECT_EQ(bytes->size(), 100u);
}

TEST(OVDataLock, TypedViewsShareOneLock) {
  struct Counting : OVDataReadWrite {
    int locks = 0, unlocks = 0;
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }
    std::uint64_t GetSize() override { return 0; }
    std::uint64_t Read(void*, std::uint64_t) override { return 0; }
    std::uint64_t Seek(std::int64_t, int) override { return 0; }
    std::uint64_t Write(const void*, std::uint64_t n) override { return n; }
    bool Flush() override { return true; }
  };
  auto stream = std::make_shared<Counting>();
  {
    // MakeDataLock locks the stream once. Views built from the same lock share it and never lock
    // again.
    auto [s, lock] = MakeDataLock(stream);
    EXPECT_EQ(stream->locks, 1);
    OVDataLock<OVDataStreamIn> in(lock);
    OVDataLock<OVDataStreamOut> out(lock);
    EXPECT_TRUE(in && out);
    EXPECT_EQ(stream->locks, 1);
    lock.reset();
    // The stream is unlocked only when the last view goes away, at the end of this scope.
    EXPECT_EQ(stream->unlocks, 0);  // the views still hold it
  }
  EXPECT_EQ(stream->unlocks, 1);

  std::string target;
  auto lock = std::make_shared<OVDataLock<OVLockable>>(std::make_shared<OVStringData>(&target));
  // A string stream can only be written, so a readable view of it tests false.
  OVDataLock<OVDataStreamIn> notReadable(lock);
  EXPECT_FALSE(notReadable);
}

namespace {

// Claims a size but delivers fewer bytes.
struct ShortSource : OVDataStreamIn {
  // at counts the bytes delivered so far. Read fills the buffer with 'a' until delivered is
  // reached.
  std::uint64_t claimed, delivered, at = 0;
  ShortSource(std::uint64_t c, std::uint64_t d) : claimed(c), delivered(d) {}
  void Lock() override {}
  void Unlock() override {}
  std::uint64_t GetSize() override { return claimed; }
  std::uint64_t Read(void* buffer, std::uint64_t length) override {
    std::uint64_t n = std::min(length, delivered - at);
    std::memset(buffer, 'a', n);
    at += n;
    return n;
  }
};

}  // namespace

TEST(CopyDataStream, CopiesChecksAndCancels) {
  struct Row {
    const char* name;
    std::uint64_t claimed, delivered;
    bool cancelFirst;
    bool expected;
    std::uint64_t written;
  };
  // A claimed size of 0 or all ones is treated as unknown, and the copy then succeeds at end of
  // input. Fewer bytes than claimed return false but keep what was written. A progress callback
  // returning true cancels after the first chunk, which is 4096 bytes here.
  const Row rows[] = {
      {"exact size", 10000, 10000, false, true, 10000},
      {"unknown size", 0, 123, false, true, 123},
      {"unknown size as all ones", UINT64_MAX, 50, false, true, 50},
      {"short input", 10, 8, false, false, 8},
      {"cancel after first chunk", 10000, 10000, true, false, 4096},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    auto out = std::make_shared<OVVectorData>(bytes);
    std::function<bool(std::uint64_t)> progress;
    if (row.cancelFirst) progress = [](std::uint64_t) { return true; };
    EXPECT_EQ(CopyDataStream(std::make_shared<ShortSource>(row.claimed, row.delivered), out, progress), row.expected);
    EXPECT_EQ(bytes->size(), row.written);
  }
  // A null source returns false.
  EXPECT_FALSE(CopyDataStream(nullptr, std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>())));
}

TEST(OVFileData, NonAsciiPathWithCLocale) {
  // Paths are UTF-8 bytes whatever the locale: run with LC_ALL=C semantics.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  // With the "C" locale set, a UTF-8 path must still be passed through as bytes.
  std::setlocale(LC_ALL, "C");
  orvtest::TempDir dir;
  const std::string p = dir.path().string() + "/\xE6\x97\xA5\xE6\x9C\xAC.bin";  // 日本
  {
    OVFileData file(p);
    EXPECT_EQ(file.Write("jp", 2), 2u);
  }
  OVFileData again(p);
  EXPECT_EQ(again.GetSize(), 2u);
  EXPECT_EQ(ReadAll(again), "jp");
  // The checks above are EXPECTs, which do not stop the test, so this restore always runs.
  std::setlocale(LC_ALL, saved.c_str());
}
