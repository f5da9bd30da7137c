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

// A property object of the shape the property layer offers, for
// AppendPropertyTextUTF8 (which finds read_prop_wstring by argument lookup).
namespace fakeprops {
struct PropertyObject {
  std::map<std::uint32_t, std::wstring> strings;
  bool has_property(std::uint32_t tag) const { return strings.count(tag) != 0; }
};
std::wstring read_prop_wstring(const PropertyObject& object, std::uint32_t tag) {
  return object.strings.at(tag);
}
}  // namespace fakeprops

namespace OrvaneMIMEEngineCommon {
namespace {

using encodertest::GMimeDecode;
using encodertest::InitGMime;
using encodertest::NormaliseLineEnds;
using encodertest::SplitLines;
using encodertest::UnquoteMboxrd;
using OrvaneStringUtilities::FindEncodingByCodePage;
using OrvaneStringUtilities::GetUTF16LEEncoding;
using OrvaneStringUtilities::GetUTF8Encoding;

// A seekable device that hands out at most `step` bytes per read, like a value
// whose storage is split into blocks; -1 at the end.
class ChoppyDevice {
 public:
  ChoppyDevice(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  std::streamsize read(char* buffer, std::streamsize n) {
    if (pos_ >= data_.size()) return -1;
    std::size_t take = std::min({static_cast<std::size_t>(n), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buffer);
    pos_ += take;
    return static_cast<std::streamsize>(take);
  }
  std::streampos seek(long long offset, std::ios_base::seekdir way) {
    long long base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? pos_ : data_.size();
    pos_ = static_cast<std::size_t>(std::clamp<long long>(base + offset, 0, data_.size()));
    return static_cast<std::streamoff>(pos_);
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};
static_assert(ValueDevice<ChoppyDevice>);

EncodingPtr Encoding(int codePage) {
  EncodingPtr e = FindEncodingByCodePage(codePage);
  EXPECT_TRUE(e && e->IsSupported()) << codePage;
  return e;
}

std::string Utf16LE(const std::wstring& text) {
  std::vector<unsigned char> bytes = WStringToUTF16LEBytes(text);
  return std::string(bytes.begin(), bytes.end());
}

// Text in several encodings with characters that straddle the read sizes.
struct EncodedSample {
  const char* name;
  int codePage;
  std::string bytes;
  std::string utf8;
};

std::vector<EncodedSample> Samples() {
  std::wstring cjk;
  for (int i = 0; i < 1500; ++i) cjk += (i % 7 == 0) ? L'\n' : static_cast<wchar_t>(0x4E00 + i % 500);
  std::wstring emoji;
  for (int i = 0; i < 900; ++i) emoji += (i % 3 == 0) ? std::wstring(L"a") : std::wstring(L"\U0001F600");
  std::string curly;  // Windows-1252 quotes and the euro sign, 3 UTF-8 bytes each
  for (int i = 0; i < 1024; ++i) curly += "\x93\x94\x80\x85"[i % 4];
  std::wstring curlyWide;
  for (int i = 0; i < 1024; ++i) curlyWide += L"\u201C\u201D\u20AC\u2026"[i % 4];
  std::wstring japanese;
  for (int i = 0; i < 1200; ++i) japanese += L"日本語のテキスト、"[i % 9];
  std::vector<unsigned char> sjis = WStringToMultiBytes(japanese, FindEncodingByCodePage(932));
  return {
      {"UTF-8 CJK", 65001, WStringToUTF8(cjk), WStringToUTF8(cjk)},
      {"UTF-16LE emoji (surrogate pairs)", 1200, Utf16LE(emoji), WStringToUTF8(emoji)},
      {"UTF-16LE odd offset", 1200, Utf16LE(L"x" + emoji), WStringToUTF8(L"x" + emoji)},
      {"Windows-1252 curly quotes and euro", 1252, curly, WStringToUTF8(curlyWide)},
      {"Shift_JIS double-byte", 932, std::string(sjis.begin(), sjis.end()), WStringToUTF8(japanese)},
  };
}

TEST(CopyStreamTranscodedTest, JoinsCharactersSplitBetweenReadsAndKeepsEveryByte) {
  for (const EncodedSample& sample : Samples()) {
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
  std::string curly(1024, '\x80');  // euro sign: 3 bytes of UTF-8 each
  std::istringstream in(curly);
  std::ostringstream out;
  CopyStreamTranscoded(in, Encoding(1252), out, GetUTF8Encoding());
  EXPECT_EQ(out.str().size(), 3072u);
  EXPECT_EQ(UTF8ToWString(out.str()), std::wstring(1024, L'\u20AC'));
}

TEST(CopyStreamTranscodedTest, StartsAtTheCurrentPosition) {
  std::istringstream in("header\r\n\r\nbody \xE9");
  in.seekg(10);
  std::ostringstream out;
  CopyStreamTranscoded(in, Encoding(1252), out, GetUTF8Encoding());
  EXPECT_EQ(out.str(), "body \xC3\xA9");

  std::istringstream raw("header\r\n\r\nbody \xE9");
  raw.seekg(10);
  std::ostringstream rawOut;
  CopyStreamRaw(raw, rawOut);
  EXPECT_EQ(rawOut.str(), "body \xE9");
}

TEST(CopyStreamRawTest, CopiesEveryByte) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>(i * 31);
  ChoppyDevice device(bytes, 777);
  std::ostringstream out;
  CopyStreamRaw(device, out);
  EXPECT_EQ(out.str(), bytes);
}

TEST(CopyStreamRawMboxrdTest, ValueEndingAtAChunkBoundaryKeepsItsLastFromLine) {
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
  std::mt19937 rng(5);
  const char* pieces[] = {"From ", ">From ", ">>>From ", "From", "x", " ", "\r\n", "\n", "\r", ">"};
  while (value.size() < 200000) value += pieces[rng() % std::size(pieces)];
  std::string normal = NormaliseLineEnds(value);
  for (std::size_t step : {std::size_t(1), std::size_t(5699), std::size_t(1 << 20)}) {
    SCOPED_TRACE(step);
    ChoppyDevice device(value, step);
    std::ostringstream out;
    CopyStreamRawMboxrd(device, out);
    EXPECT_EQ(out.str().find('\r'), std::string::npos);
    EXPECT_EQ(UnquoteMboxrd(out.str()), normal);
    // Every From line at any depth was quoted once more.
    for (const std::string& line : SplitLines(out.str(), "\n"))
      EXPECT_FALSE(std::regex_search(line, std::regex("^From "))) << line;
  }
}

TEST(CopyStreamTranscodedMboxrdTest, ConvertsQuotesAndNormalisesLineEnds) {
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
  EXPECT_EQ(out.str(), "=0D=0A");
}

TEST(WriteQuotedPrintableTest, EncodesBlanksAndLineEnds) {
  std::istringstream in("a b\r\n=\xE9");
  std::ostringstream out;
  WriteQuotedPrintable(in, Encoding(1252), out, GetUTF8Encoding());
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
        EXPECT_LE(line.size(), 76u);
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
      }
      EXPECT_EQ(GMimeDecode(out.str(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE), sample.utf8);
    }
  }
}

TEST(WriteFoldedEscapedTextTest, Table) {
  struct Row {
    const char* name;
    std::string value;
    bool written;
    std::string out;
  };
  const Row rows[] = {
      {"empty", "", false, ""},
      {"only CR LF", "\r\n", false, ""},
      {"only terminators", std::string(8, '\0'), false, ""},
      {"comma", "a,b", true, "a\\,b"},
      {"line ends", "one\r\ntwo\nthree\rfour", true, "one\\ntwo\\nthree\\nfour"},
      {"trailing NUL dropped", std::string("text\0", 5), true, "text"},
      {"150 letters", std::string(150, 'x'), true,
       std::string(75, 'x') + "\r\n " + std::string(74, 'x') + "\r\n " + "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::istringstream in(row.value);
    std::ostringstream out;
    EXPECT_EQ(WriteFoldedEscapedText(in, GetUTF8Encoding(), out), row.written);
    EXPECT_EQ(out.str(), row.out);
  }
  // Unfolded, for a caller that folds whole lines.
  std::istringstream in(std::string(150, 'x') + ";");
  std::ostringstream out;
  EXPECT_TRUE(WriteFoldedEscapedText(in, GetUTF8Encoding(), out, false));
  EXPECT_EQ(out.str(), std::string(150, 'x') + "\\;");
}

TEST(WriteFoldedEscapedTextTest, UnfoldsToTheEscapedTextAcrossReads) {
  for (const EncodedSample& sample : Samples()) {
    for (std::size_t step : {std::size_t(1), std::size_t(511), std::size_t(1 << 20)}) {
      SCOPED_TRACE(std::string(sample.name) + " step " + std::to_string(step));
      ChoppyDevice device(sample.bytes, step);
      std::ostringstream out;
      ASSERT_TRUE(WriteFoldedEscapedText(device, Encoding(sample.codePage), out));
      std::string unfolded;
      const auto pieces = SplitLines(out.str(), "\r\n ");
      for (const std::string& piece : pieces) {
        // A continuation line begins with the space the split took off.
        EXPECT_LE(piece.size() + (&piece == &pieces.front() ? 0 : 1), 75u);
        EXPECT_TRUE(g_utf8_validate(piece.data(), static_cast<gssize>(piece.size()), nullptr));
        unfolded += piece;
      }
      std::string expected;
      for (char c : sample.utf8) {
        if (c == '\n') {
          expected += "\\n";
          continue;
        }
        if (c == ',' || c == ';' || c == '\\') expected += '\\';
        expected += c;
      }
      EXPECT_EQ(unfolded, expected);
    }
  }
}

TEST(AppendPropertyTextUTF8Test, Table) {
  fakeprops::PropertyObject object;
  object.strings[0x3001001F] = L"Main St. 1; Room 2\r\nBuilding \"A\", ü";
  object.strings[0x3002001F] = L"";
  object.strings[0x3003001F] = std::wstring(L"cut\0here", 8);
  object.strings[0x3004001F] = L"a\nb\rc\\d";
  struct Row {
    const char* name;
    std::uint32_t tag;
    bool escape;
    std::string out;
  };
  const Row rows[] = {
      {"escaped", 0x3001001F, true, "Main St. 1\\; Room 2\\nBuilding \"A\"\\, \xC3\xBC"},
      {"plain", 0x3001001F, false, "Main St. 1; Room 2\r\nBuilding \"A\", \xC3\xBC"},
      {"missing", 0x3FFF001F, true, ""},
      {"empty", 0x3002001F, true, ""},
      {"escaped stops at NUL", 0x3003001F, true, "cut"},
      {"lone LF and CR", 0x3004001F, true, "a\\nb\\nc\\\\d"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "LOCATION:";
    AppendPropertyTextUTF8(out, object, row.tag, 1252, row.escape);
    EXPECT_EQ(out, "LOCATION:" + row.out);
  }
}

static_assert(ValueDevice<pstdb::hnid_stream_device>);

std::vector<std::uint8_t> Bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

TEST(PropertyValueStreamTest, EncodersReadANodeValueAcrossItsDataBlocks) {
  // A UTF-16LE body stored in three data blocks, cut inside a surrogate pair
  // and inside a code unit.
  std::wstring text;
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
  for (std::size_t p; (p = expected.find("\r\n")) != std::string::npos;) expected.replace(p, 2, "\n>");
  EXPECT_EQ(quoted.str(), expected);

  std::ostringstream base64;
  WriteStreamAsBase64Lines(device, base64, "\n");
  EXPECT_EQ(GMimeDecode(base64.str(), GMIME_CONTENT_ENCODING_BASE64), utf16);
}

// Every plain-text body and by-value attachment of real Outlook files goes
// through the encoders over the property layer's own value streams.
class RealFileStreams : public ::testing::TestWithParam<const char*> {};

struct WalkCounts {
  int bodies = 0;
  int attachments = 0;
};

void CheckMessage(pstdb::message& message, WalkCounts& counts, unsigned depth) {
  auto& bag = message.get_property_bag();
  const pstdb::prop_tag bodyId = 0x1000;
  for (pstdb::prop_tag tag : bag.tag_list()) {
    if ((tag >> 16) != bodyId) continue;
    std::uint16_t type = bag.value_type(tag);
    if (type != 0x001F && type != 0x001E) continue;
    SCOPED_TRACE("body of node " + std::to_string(bag.node_id()));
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
    WriteQuotedPrintable(device, source, qp, GetUTF8Encoding());
    std::string decoded = GMimeDecode(qp.str(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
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
      if (abag.has_property(pstdb::tag_attach_data_bin) && abag.value_type(pstdb::tag_attach_data_bin) == 0x0102) {
        std::vector<std::uint8_t> bytes = abag.value_bytes(pstdb::tag_attach_data_bin);
        auto device = abag.open_value_stream(pstdb::tag_attach_data_bin);
        std::ostringstream out;
        WriteStreamAsBase64Lines(device, out, "\r\n");
        EXPECT_EQ(GMimeDecode(out.str(), GMIME_CONTENT_ENCODING_BASE64), std::string(bytes.begin(), bytes.end()));
        ++counts.attachments;
      }
      if (depth < 4 && abag.has_property(pstdb::tag_attach_method) &&
          abag.value_u32(pstdb::tag_attach_method) == pstdb::attach_method_embedded)
        CheckMessage(*attachment.open_embedded_message(), counts, depth + 1);
    }
  }
}

void CheckFolder(const std::shared_ptr<pstdb::folder>& folder, WalkCounts& counts, std::set<std::uint32_t>& seen) {
  if (!seen.insert(folder->get_id()).second || seen.size() > 1000) return;
  bool hasContents = true;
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
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " not found";
  pstdb::pst store(path.wstring(), true);
  WalkCounts counts;
  std::set<std::uint32_t> seen;
  CheckFolder(store.make_root_folder(), counts, seen);
  EXPECT_GT(counts.bodies + counts.attachments, 0);
  RecordProperty("bodies", counts.bodies);
  RecordProperty("attachments", counts.attachments);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFileStreams,
                         ::testing::Values("nonUnicodeCP932.pst", "Hello CJK.pst", "enron.pst",
                                           "attachAndInline.pst", "testPST_variousBodyTypes.pst",
                                           "contacts97-2002.pst", "unicode-cache.ost"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* p = info.param; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
