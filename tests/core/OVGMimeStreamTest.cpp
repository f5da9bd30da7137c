/*
 * Checks that streams built by CreateOVGMimeStream over engine data let GMime parse and write
 * messages. Sources are wrapped as OVVectorData, OVFileData or OVStringData, handed to
 * CreateOVGMimeStream, and the resulting GMimeStream goes through Parse and AttachmentBytes or is
 * driven through its class methods. GPtr releases every GObject when it leaves scope. The fixture
 * initialises GMime once per suite before any stream is created.
 */
#include "core/OVGMimeStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "ErrorCapture.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

// Deleter for GObject-based pointers; it skips null so a GPtr holding a failed creation can still
// be destroyed.
struct Unref {
  void operator()(gpointer p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

using Bytes = std::vector<unsigned char>;

// Two-part multipart message with CRLF line ends; the tests expect its base64 attachment to decode
// to the four bytes 0, 1, 2, 3.
const char kMessage[] =
    "From: Ann <ann@example.com>\r\n"
    "To: Bob <bob@example.com>\r\n"
    "Subject: Quarterly figures\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"XX\"\r\n"
    "\r\n"
    "--XX\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Body text\r\n"
    "--XX\r\n"
    "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAECAw==\r\n"
    "--XX--\r\n";

// Copies the text into a new shared byte vector, so the source does not depend on the caller's
// string staying alive.
std::shared_ptr<OVVectorData> Memory(const std::string& text) {
  return std::make_shared<OVVectorData>(std::make_shared<Bytes>(text.begin(), text.end()));
}

// The parser is released on return, while the message stays valid on its own; callers assert it is
// non-null.
GPtr<GMimeMessage> Parse(GMimeStream* stream) {
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  return GPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

// Assumes the top-level part is a multipart and takes index 1, the second part. Writing through
// the data wrapper yields the decoded bytes, which are copied out of the memory stream's byte
// array.
std::string AttachmentBytes(GMimeMessage* message) {
  auto* multipart = GMIME_MULTIPART(g_mime_message_get_mime_part(message));
  auto* part = GMIME_PART(g_mime_multipart_get_part(multipart, 1));
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(part), mem.get());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  return std::string(reinterpret_cast<char*>(array->data), array->len);
}

class OVGMimeStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureGMimeInitialized(); }
};

}  // namespace

// Both a memory copy and an on-disk copy of the same message must parse to the same subject and
// attachment.
TEST_F(OVGMimeStreamTest, GMimeParsesFromMemoryAndFileStreams) {
  orvtest::TempDir dir;
  const std::string path = (dir.path() / "m.eml").string();
  std::ofstream(path, std::ios::binary) << kMessage;
  std::vector<std::shared_ptr<OVLockable>> sources = {Memory(kMessage), std::make_shared<OVFileData>(path)};
  for (const auto& source : sources) {
    GPtr<GMimeStream> stream(CreateOVGMimeStream(source));
    ASSERT_TRUE(stream);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(stream.get()), "GMimeStreamOVData");
    auto message = Parse(stream.get());
    ASSERT_TRUE(message);
    EXPECT_STREQ(g_mime_message_get_subject(message.get()), "Quarterly figures");
    EXPECT_EQ(AttachmentBytes(message.get()), std::string("\0\1\2\3", 4));
  }
}

// The writer lives in its own block so its stream is released before text is read back; the copy
// is then parsed again and must keep subject and attachment.
TEST_F(OVGMimeStreamTest, GMimeWritesIntoEngineStreamsAndReadsItBack) {
  auto message = Parse(GPtr<GMimeStream>(CreateOVGMimeStream(Memory(kMessage))).get());
  ASSERT_TRUE(message);
  std::string text;
  {
    GPtr<GMimeStream> out(CreateOVGMimeStream(std::make_shared<OVStringData>(&text)));
    ASSERT_GT(g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), nullptr, out.get()), 0);
    EXPECT_EQ(g_mime_stream_flush(out.get()), 1);
  }
  auto back = Parse(GPtr<GMimeStream>(CreateOVGMimeStream(Memory(text))).get());
  ASSERT_TRUE(back);
  EXPECT_STREQ(g_mime_message_get_subject(back.get()), "Quarterly figures");
  EXPECT_EQ(AttachmentBytes(back.get()), std::string("\0\1\2\3", 4));
}

// Calls the class methods directly, without the g_mime_stream_* wrappers, so these are the
// stream's own answers for a string target that can only be written. A zero-length write answers
// -1, while the three-byte write lands in text.
TEST_F(OVGMimeStreamTest, OutputOnlyStreamAnswersNeutralValues) {
  std::string text;
  GPtr<GMimeStream> stream(CreateOVGMimeStream(std::make_shared<OVStringData>(&text)));
  GMimeStreamClass* klass = GMIME_STREAM_GET_CLASS(stream.get());
  char buffer[8];
  EXPECT_EQ(klass->read(stream.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(klass->length(stream.get()), 0);
  EXPECT_EQ(klass->write(stream.get(), "abc", 3), 3);
  EXPECT_EQ(klass->write(stream.get(), "abc", 0), -1);
  EXPECT_EQ(klass->flush(stream.get()), 1);
  EXPECT_EQ(klass->seek(stream.get(), 1, GMIME_STREAM_SEEK_SET), 0);
  EXPECT_EQ(klass->tell(stream.get()), 0);
  EXPECT_EQ(klass->reset(stream.get()), 0);
  EXPECT_EQ(klass->close(stream.get()), 0);
  EXPECT_EQ(text, "abc");
  // The capture must exist before substream is called so the logged error line is collected.
  orvtest::ErrorCapture errors;
  EXPECT_EQ(klass->substream(stream.get(), 0, -1), nullptr);
  EXPECT_EQ(errors.Text(), "ERROR: Cannot create substream in OVGMimeStream\n");
}

// An empty source reports end of stream before any read.
TEST_F(OVGMimeStreamTest, EndFlagSticksUntilReset) {
  GPtr<GMimeStream> empty(CreateOVGMimeStream(Memory("")));
  EXPECT_TRUE(g_mime_stream_eos(empty.get()));

  GPtr<GMimeStream> stream(CreateOVGMimeStream(Memory("0123456789")));
  EXPECT_FALSE(g_mime_stream_eos(stream.get()));
  char buffer[20];
  EXPECT_EQ(g_mime_stream_read(stream.get(), buffer, sizeof buffer), 10);
  EXPECT_TRUE(g_mime_stream_eos(stream.get()));
  // Seeking back to 0 does not clear the end flag; only reset does, and it also returns the
  // position to 0.
  EXPECT_EQ(g_mime_stream_seek(stream.get(), 0, GMIME_STREAM_SEEK_SET), 0);
  EXPECT_TRUE(g_mime_stream_eos(stream.get()));  // seek leaves it
  EXPECT_NE(g_mime_stream_reset(stream.get()), -1);
  EXPECT_FALSE(g_mime_stream_eos(stream.get()));
  EXPECT_EQ(g_mime_stream_tell(stream.get()), 0);
  // The length is 10, so an offset of -2 from the end gives position 8.
  EXPECT_EQ(g_mime_stream_seek(stream.get(), -2, GMIME_STREAM_SEEK_END), 8);
}

// The file holds bytes 0 to 99, so each byte's value equals its offset.
TEST_F(OVGMimeStreamTest, SubstreamsAreWindows) {
  orvtest::TempDir dir;
  const std::string path = (dir.path() / "hundred.bin").string();
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  std::ofstream(path, std::ios::binary) << bytes;
  GPtr<GMimeStream> stream(CreateOVGMimeStream(std::make_shared<OVFileData>(path)));
  GMimeStreamClass* klass = GMIME_STREAM_GET_CLASS(stream.get());
  // An end of -1 leaves the window open to the end of the file: 100 - 10 = 90 bytes, and the first
  // byte read is 10.
  GPtr<GMimeStream> tail(klass->substream(stream.get(), 10, -1));
  ASSERT_TRUE(tail);
  EXPECT_EQ(g_mime_stream_length(tail.get()), 90);
  g_mime_stream_seek(tail.get(), 0, GMIME_STREAM_SEEK_SET);
  char c;
  ASSERT_EQ(g_mime_stream_read(tail.get(), &c, 1), 1);
  EXPECT_EQ(c, 10);
  // An end before the start still gives a stream, just with length 0.
  GPtr<GMimeStream> none(klass->substream(stream.get(), 50, 20));
  ASSERT_TRUE(none);
  EXPECT_EQ(g_mime_stream_length(none.get()), 0);
}

TEST_F(OVGMimeStreamTest, EmptyStreamGivesNull) { EXPECT_EQ(CreateOVGMimeStream(nullptr), nullptr); }

// Eight threads create their first stream at the same time; each writes only its own slot in
// types. All must get the same GType that RegisterOVGMimeStreamType returns.
TEST(OVGMimeStreamThreads, FirstUseFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<GType> types(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      GPtr<GMimeStream> s(CreateOVGMimeStream(Memory(kMessage)));
      types[i] = G_OBJECT_TYPE(s.get());
      auto message = Parse(s.get());
      EXPECT_TRUE(message);
    });
  for (auto& t : threads) t.join();
  for (GType t : types) EXPECT_EQ(t, RegisterOVGMimeStreamType());
}
