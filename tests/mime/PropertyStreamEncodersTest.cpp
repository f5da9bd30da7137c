/*
 * Tests the property stream encoders: raw and transcoding copies, their mboxrd forms, base64 lines
 * and quoted-printable. Each encoder reads a device that satisfies ValueDevice: ChoppyDevice hands
 * out a fixed number of bytes per read, so characters and lines are cut at chosen places; string
 * streams, a memory node with several data blocks, and the value streams of real stores' bodies
 * and attachments are used too. Output is checked against known text or decoded back through
 * GMime. One device is read by several encoders in turn, each starting again from the value's
 * start.
 */
#include "mime/PropertyStreamEncoders.h"

#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ios>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "core/TextConversion.h"
#include "pstdb/ltp/hnid_stream.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/node_view.h"
#include "pstdb/ltp/pst.h"
#include "support/TestSupport.h"
#include "EncoderTestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

using encodertest::ChoppyDevice;
using encodertest::EncodedSample;
using encodertest::Encoding;
using encodertest::GMimeDecode;
using encodertest::InitGMime;
using encodertest::NormaliseLineEnds;
using encodertest::Samples;
using encodertest::SplitLines;
using encodertest::UnquoteMboxrd;
using encodertest::Utf16LE;
using OrvaneStringUtilities::FindEncodingByCodePage;
using OrvaneStringUtilities::GetUTF16LEEncoding;
using OrvaneStringUtilities::GetUTF8Encoding;

// Lets the encoder templates accept the test's ChoppyDevice; a change to the concept that rejects
// it fails here at compile time.
static_assert(ValueDevice<ChoppyDevice>);


TEST(CopyStreamTranscodedTest, JoinsCharactersSplitBetweenReadsAndKeepsEveryByte) {
  for (const EncodedSample& sample : Samples()) {
    // Steps of 1 and 3 bytes cut multi-byte characters across reads; 1 << 20 usually hands out the
    // whole sample in one read.
    for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(1023), std::size_t(1 << 20)}) {
      SCOPED_TRACE(std::string(sample.name) + " step " + std::to_string(step));
      ChoppyDevice device(sample.bytes, step);
      std::ostringstream out;
      CopyStreamTranscoded(device, Encoding(sample.codePage), out, GetUTF8Encoding());
      EXPECT_EQ(out.str(), sample.utf8);
    }
  }
}

TEST(CopyStreamTranscodedTest, Windows1252ThatTriplesInSizeIsNotCut) {
  // The input is 1024 bytes and the output 3072, so a buffer sized from the input would cut it.
  std::string curly(1024, '\x80');  // euro sign: 3 bytes of UTF-8 each
  std::istringstream in(curly);
  std::ostringstream out;
  CopyStreamTranscoded(in, Encoding(1252), out, GetUTF8Encoding());
  EXPECT_EQ(out.str().size(), 3072u);
  EXPECT_EQ(UTF8ToWString(out.str()), std::wstring(1024, L'\u20AC'));
}

TEST(CopyStreamTranscodedTest, StartsAtTheCurrentPosition) {
  std::istringstream in("header\r\n\r\nbody \xE9");
  // Offset 10 is just past "header\r\n\r\n" (6 + 4 bytes).
  in.seekg(10);
  std::ostringstream out;
  CopyStreamTranscoded(in, Encoding(1252), out, GetUTF8Encoding());
  // 0xE9 in code page 1252 becomes the two UTF-8 bytes C3 A9, while the raw copy below keeps the
  // single byte.
  EXPECT_EQ(out.str(), "body \xC3\xA9");

  std::istringstream raw("header\r\n\r\nbody \xE9");
  raw.seekg(10);
  std::ostringstream rawOut;
  CopyStreamRaw(raw, rawOut);
  EXPECT_EQ(rawOut.str(), "body \xE9");
}

TEST(CopyStreamRawTest, CopiesEveryByte) {
  std::string bytes;
  // i * 31 wraps in char, so all byte values occur, NUL among them; in 777-byte steps that is six
  // full reads and one of 338 bytes.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 31);
  ChoppyDevice device(bytes, 777);
  std::ostringstream out;
  CopyStreamRaw(device, out);
  EXPECT_EQ(out.str(), bytes);
}

TEST(CopyStreamRawMboxrdTest, ValueEndingAtAChunkBoundaryKeepsItsLastFromLine) {
  // The value is exactly 57000 bytes, so the "From x" line ends where the test name says a chunk
  // boundary falls, and has no line end after it.
  std::string value(57000 - 7, 'x');
  value += "\nFrom x";
  ASSERT_EQ(value.size(), 57000u);
  std::istringstream in(value);
  std::ostringstream out;
  CopyStreamRawMboxrd(in, out);
  EXPECT_EQ(out.str(), std::string(57000 - 7, 'x') + "\n>From x");
}

TEST(CopyStreamRawMboxrdTest, RoundTripsThroughAnUnquotingReader) {
  std::string value;
  // A fixed seed gives the same 200000-byte mix on every run.
  std::mt19937 rng(5);
  const char* pieces[] = {"From ", ">From ", ">>>From ", "From", "x", " ", "\r\n", "\n", "\r", ">"};
  while (value.size() < 200000) value += pieces[rng() % std::size(pieces)];
  std::string normal = NormaliseLineEnds(value);
  for (std::size_t step : {std::size_t(1), std::size_t(5699), std::size_t(1 << 20)}) {
    SCOPED_TRACE(step);
    ChoppyDevice device(value, step);
    std::ostringstream out;
    CopyStreamRawMboxrd(device, out);
    // Every CR, lone or in CRLF, becomes LF in the mboxrd form.
    EXPECT_EQ(out.str().find('\r'), std::string::npos);
    EXPECT_EQ(UnquoteMboxrd(out.str()), normal);
    // Every From line at any depth was quoted once more.
    for (const std::string& line : SplitLines(out.str(), "\n"))
      EXPECT_FALSE(std::regex_search(line, std::regex("^From "))) << line;
  }
}

TEST(CopyStreamTranscodedMboxrdTest, ConvertsQuotesAndNormalisesLineEnds) {
  // UTF-16LE with a lone CR, a surrogate pair and an existing ">From" line; the expected output
  // turns every line end into LF and drops the final CRLF.
  std::wstring text = L"Grüße\r\nFrom Zürich\r\n>From there\rlast 😀\r\n";
  std::string utf16 = Utf16LE(text);
  for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(1 << 20)}) {
    SCOPED_TRACE(step);
    ChoppyDevice device(utf16, step);
    std::ostringstream out;
    CopyStreamTranscodedMboxrd(device, GetUTF16LEEncoding(), out, GetUTF8Encoding());
    EXPECT_EQ(out.str(), WStringToUTF8(L"Grüße\n>From Zürich\n>>From there\nlast 😀"));
  }
}

TEST(WriteStreamAsBase64LinesTest, SeparatorAfterEveryFullLine) {
  struct Row {
    std::size_t length;
    std::vector<std::size_t> lineLengths;  // of the lines followed by a separator
    std::size_t tail;                      // length of the last line without separator
  };
  // 57 input bytes fill one 76-character line. 58 add a 4-character tail; 56999 is 999 full lines
  // plus 56 bytes, which encode to 76 characters with no separator after them; 0 gives empty
  // output.
  const Row rows[] = {
      {0, {}, 0},
      {57, {76}, 0},
      {58, {76}, 4},
      {114, {76, 76}, 0},
      {56999, std::vector<std::size_t>(999, 76), 76},
      {57000, std::vector<std::size_t>(1000, 76), 0},
      {57001, std::vector<std::size_t>(1000, 76), 4},
  };
  std::mt19937 rng(3);
  for (const Row& row : rows) {
    std::string bytes(row.length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    for (std::size_t step : {std::size_t(1000), std::size_t(1 << 20)}) {
      SCOPED_TRACE(std::to_string(row.length) + " step " + std::to_string(step));
      ChoppyDevice device(bytes, step);
      std::ostringstream out;
      WriteStreamAsBase64Lines(device, out, "\r\n");
      std::vector<std::string> lines = SplitLines(out.str(), "\r\n");
      // SplitLines returns one more piece than there are separators: the tail after the last one.
      ASSERT_EQ(lines.size(), row.lineLengths.size() + 1);
      for (std::size_t i = 0; i < row.lineLengths.size(); ++i) EXPECT_EQ(lines[i].size(), row.lineLengths[i]);
      EXPECT_EQ(lines.back().size(), row.tail);
      EXPECT_EQ(GMimeDecode(out.str(), GMIME_CONTENT_ENCODING_BASE64), bytes);
    }
  }
}

TEST(WriteQuotedPrintableTest, EmptyValue) {
  std::istringstream in("");
  std::ostringstream out;
  WriteQuotedPrintable(in, GetUTF8Encoding(), out, GetUTF8Encoding());
  // Empty input still yields an encoded CRLF, never an empty body.
  EXPECT_EQ(out.str(), "=0D=0A");
}

TEST(WriteQuotedPrintableTest, EncodesBlanksAndLineEnds) {
  std::istringstream in("a b\r\n=\xE9");
  std::ostringstream out;
  WriteQuotedPrintable(in, Encoding(1252), out, GetUTF8Encoding());
  // The space, the CRLF and '=' are all encoded, and é is transcoded first, then each UTF-8 byte
  // is encoded.
  EXPECT_EQ(out.str(), "a=20b=0D=0A=3D=C3=A9");
}

TEST(WriteQuotedPrintableTest, DecodesThroughGMimeWithinLineLimits) {
  for (const EncodedSample& sample : Samples()) {
    for (std::size_t step : {std::size_t(1), std::size_t(511), std::size_t(1 << 20)}) {
      SCOPED_TRACE(std::string(sample.name) + " step " + std::to_string(step));
      ChoppyDevice device(sample.bytes, step);
      std::ostringstream out;
      WriteQuotedPrintable(device, Encoding(sample.codePage), out, GetUTF8Encoding());
      for (const std::string& line : SplitLines(out.str(), "\r\n")) {
        // Lines, split at CRLF, stay within 76 characters, and no bare CR or LF is left inside
        // one.
        EXPECT_LE(line.size(), 76u);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
      }
      EXPECT_EQ(GMimeDecode(out.str(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE), sample.utf8);
    }
  }
}

// The property layer's value stream device must meet the same concept as ChoppyDevice.
static_assert(ValueDevice<pstdb::hnid_stream_device>);

std::vector<std::uint8_t> Bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

TEST(PropertyValueStreamTest, EncodersReadANodeValueAcrossItsDataBlocks) {
  // A UTF-16LE body stored in three data blocks, cut inside a surrogate pair
  // and inside a code unit.
  std::wstring text;
  // Every fifth piece starts a line with "From ", the first at the very start, so mboxrd quoting
  // is needed across block cuts.
  for (int i = 0; i < 400; ++i) text += (i % 5 == 0) ? L"\r\nFrom 😀 " : L"Grüße ";
  std::string utf16 = Utf16LE(text);
  const std::size_t cut1 = 1001, cut2 = 2050;
  auto node = std::make_shared<pstdb::memory_node>(
      0x8022u, std::vector<std::vector<std::uint8_t>>{Bytes(utf16.substr(0, cut1)),
                                                      Bytes(utf16.substr(cut1, cut2 - cut1)),
                                                      Bytes(utf16.substr(cut2))});
  pstdb::hnid_stream_device device(node);

  std::ostringstream copied;
  CopyStreamTranscoded(device, GetUTF16LEEncoding(), copied, GetUTF8Encoding());
  EXPECT_EQ(copied.str(), WStringToUTF8(text));

  std::ostringstream quoted;  // rewinds by itself
  CopyStreamTranscodedMboxrd(device, GetUTF16LEEncoding(), quoted, GetUTF8Encoding());
  std::string expected = WStringToUTF8(text);
  // Each "\r\n" is followed by "From ", so each becomes "\n>" in the expected text; the text ends
  // with no line end, so nothing is dropped.
  for (std::size_t p; (p = expected.find("\r\n")) != std::string::npos;) expected.replace(p, 2, "\n>");
  EXPECT_EQ(quoted.str(), expected);

  std::ostringstream base64;
  // LF as separator: decoding must not depend on CRLF line ends.
  WriteStreamAsBase64Lines(device, base64, "\n");
  EXPECT_EQ(GMimeDecode(base64.str(), GMIME_CONTENT_ENCODING_BASE64), utf16);
}

// Every plain-text body and by-value attachment of real Outlook files goes
// through the encoders over the property layer's own value streams.
class RealFileStreams : public ::testing::TestWithParam<const char*> {};

// Counts checked values so the test can tell a store with nothing checked from one that passed.
struct WalkCounts {
  int bodies = 0;
  int attachments = 0;
};

void CheckMessage(pstdb::message& message, WalkCounts& counts, unsigned depth) {
  auto& bag = message.get_property_bag();
  const pstdb::prop_tag bodyId = 0x1000;
  for (pstdb::prop_tag tag : bag.tag_list()) {
    // The upper 16 bits are the property id; only id 0x1000 bodies are taken, in either string
    // type.
    if ((tag >> 16) != bodyId) continue;
    std::uint16_t type = bag.value_type(tag);
    if (type != 0x001F && type != 0x001E) continue;
    SCOPED_TRACE("body of node " + std::to_string(bag.node_id()));
    // 0x001F values are UTF-16LE; 8-bit values use the bag's encoding, else code page 1252.
    EncodingPtr source = type == 0x001F ? GetUTF16LEEncoding() : bag.text_encoding();
    if (!source) source = FindEncodingByCodePage(1252);
    std::string expected = WStringToUTF8(pstdb::read_prop_wstring(bag, tag));
    auto device = bag.open_value_stream(tag);
    std::ostringstream copied;
    CopyStreamTranscoded(device, source, copied, GetUTF8Encoding());
    std::string got = copied.str();
    // A stored terminator is part of the value, not of the text.
    while (!got.empty() && got.back() == '\0') got.pop_back();
    while (!expected.empty() && expected.back() == '\0') expected.pop_back();
    EXPECT_EQ(got, expected);

    std::ostringstream qp;
    // The device already read to its end is passed again; this relies on each encoder starting
    // from the value's start.
    WriteQuotedPrintable(device, source, qp, GetUTF8Encoding());
    std::string decoded = GMimeDecode(qp.str(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
    // An empty value encodes to "=0D=0A", which decodes to CRLF and would not equal an empty
    // string, so only non-empty bodies are compared.
    if (!expected.empty()) {
      EXPECT_EQ(decoded, expected);
    }
    ++counts.bodies;
  }
  if (message.has_attachment_table()) {
    for (auto it = message.attachment_begin_iterator(), end = message.attachment_end_iterator(); it != end; ++it) {
      std::shared_ptr<pstdb::attachment> held = *it;
      auto& attachment = *held;
      auto& abag = attachment.get_property_bag();
      // Only binary (0x0102) data values are encoded; other data types are skipped.
      if (abag.has_property(pstdb::tag_attach_data_bin) && abag.value_type(pstdb::tag_attach_data_bin) == 0x0102) {
        std::vector<std::uint8_t> bytes = abag.value_bytes(pstdb::tag_attach_data_bin);
        auto device = abag.open_value_stream(pstdb::tag_attach_data_bin);
        std::ostringstream out;
        WriteStreamAsBase64Lines(device, out, "\r\n");
        EXPECT_EQ(GMimeDecode(out.str(), GMIME_CONTENT_ENCODING_BASE64), std::string(bytes.begin(), bytes.end()));
        ++counts.attachments;
      }
      // Embedded messages are followed to at most four levels.
      if (depth < 4 && abag.has_property(pstdb::tag_attach_method) &&
          abag.value_u32(pstdb::tag_attach_method) == pstdb::attach_method_embedded)
        CheckMessage(*attachment.open_embedded_message(), counts, depth + 1);
    }
  }
}

void CheckFolder(const std::shared_ptr<pstdb::folder>& folder, WalkCounts& counts, std::set<std::uint32_t>& seen) {
  // A folder id seen before is not walked again, and the walk stops after 1000 folders, so a loop
  // in the hierarchy cannot run without end.
  if (!seen.insert(folder->get_id()).second || seen.size() > 1000) return;
  bool hasContents = true;
  // A folder without a contents table throws key_not_found; its messages are then skipped but its
  // subfolders are still walked.
  try {
    folder->contents_table();
  } catch (const pstdb::key_not_found<unsigned int>&) {
    hasContents = false;
  }
  if (hasContents) {
    for (auto it = folder->message_begin_iterator(), end = folder->message_end_iterator(); it != end; ++it)
      CheckMessage(**it, counts, 0);
  }
  try {
    // Without a hierarchy table there are no subfolders to walk.
    folder->hierarchy_table();
  } catch (const pstdb::key_not_found<unsigned int>&) {
    return;
  }
  for (auto it = folder->make_subfolder_begin(), end = folder->make_subfolder_end(); it != end; ++it)
    CheckFolder(*it, counts, seen);
}

TEST_P(RealFileStreams, BodiesAndAttachmentsRoundTrip) {
  ORV_REQUIRE_FIXTURES();
  std::filesystem::path path = orvtest::Fixture(GetParam());
  // A missing fixture skips rather than fails.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not found";
  pstdb::pst store(path.wstring(), true);
  WalkCounts counts;
  std::set<std::uint32_t> seen;
  CheckFolder(store.make_root_folder(), counts, seen);
  EXPECT_GT(counts.bodies + counts.attachments, 0);
  // The counts go into the test report as properties, for reading which values a store held.
  RecordProperty("bodies", counts.bodies);
  RecordProperty("attachments", counts.attachments);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFileStreams,
                         ::testing::Values("nonUnicodeCP932.pst", "Hello CJK.pst", "enron.pst",
                                           "attachAndInline.pst", "testPST_variousBodyTypes.pst",
                                           "contacts97-2002.pst", "unicode-cache.ost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           // gtest names allow only letters, digits and '_': "Hello CJK.pst"
                           // becomes "Hello_CJK_pst".
                           for (const char* p = info.param; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
