/*
 * Checks compressed-RTF decompression in two parts: streams built in the test, then every RTF body
 * found in the fixture files. Hand-made inputs come from the rtftest helpers, called as
 * Stream(data, declared raw size, type) and Compress(text), and are read back through
 * DecompressRTF. Damaged input either throws CompressedRTFError, whose message is compared word
 * for word, or, when a fault string is passed, is read as far as the data allows and the header
 * fault is reported in that string. The fixture part sends each decompressed body through
 * ExtractRTFPictures and ConvertRTFToHTML, then checks any recovered HTML with gumbo.
 */
#include "mime/CompressedRTF.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gumbo.h>

#include <filesystem>
#include <iostream>
#include <set>

#include "RtfFixtureBodies.h"
#include "RtfTestStreams.h"
#include "mime/HTMLToText.h"
#include "mime/RTFPictures.h"
#include "mime/RTFToHTML.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "support/TestSupport.h"

using namespace OrvaneMIMEEngineCommon;
using rtftest::Bytes;
using rtftest::Compress;
using rtftest::LiteralTokens;
using rtftest::Stream;
using rtftest::Text;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

// Values of the header's type field, at offset 8: kLZFu for compressed data and kMELA for data
// stored as is after the header.
constexpr std::uint32_t kLZFu = 0x75465A4C;
constexpr std::uint32_t kMELA = 0x414C454D;

// The pictures are dropped and a CompressedRTFError is not caught, so a damaged stream fails the
// calling test.
std::string Decompress(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out;
  std::vector<RtfPicture> pictures;
  DecompressRTF(in, out, pictures);
  return Text(out);
}

// The two worked examples of the published format description.
TEST(CompressedRTF, DecompressesPublishedExamples) {
  const std::vector<std::uint8_t> simple = {
      0x2d, 0x00, 0x00, 0x00, 0x2b, 0x00, 0x00, 0x00, 0x4c, 0x5a, 0x46, 0x75, 0xf1, 0xc5, 0xc7, 0xa7,
      0x03, 0x00, 0x0a, 0x00, 0x72, 0x63, 0x70, 0x67, 0x31, 0x32, 0x35, 0x42, 0x32, 0x0a, 0xf3, 0x20,
      0x68, 0x65, 0x6c, 0x09, 0x00, 0x20, 0x62, 0x77, 0x05, 0xb0, 0x6c, 0x64, 0x7d, 0x0a, 0x80, 0x0f, 0xa0};
  EXPECT_EQ(Decompress(simple), "{\\rtf1\\ansi\\ansicpg1252\\pard hello world}\r\n");

  // A reference that overlaps the bytes it produces.
  const std::vector<std::uint8_t> crossing = {0x1a, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x4c, 0x5a,
                                              0x46, 0x75, 0xe2, 0xd4, 0x4b, 0x51, 0x41, 0x00, 0x04, 0x20,
                                              0x57, 0x58, 0x59, 0x5a, 0x0d, 0x6e, 0x7d, 0x01, 0x0e, 0xb0};
  EXPECT_EQ(Decompress(crossing), "{\\rtf1 WXYZWXYZWXYZWXYZWXYZ}");
}

TEST(CompressedRTF, CrcIsNotZlibs) {
  // Initial value 0 and no final inversion: the empty input gives 0, and the
  // check string gives a value other than zlib's 0xCBF43926.
  EXPECT_EQ(CompressedRTFCrc({}), 0u);
  const auto check = Bytes("123456789");
  EXPECT_NE(CompressedRTFCrc(check), 0xCBF43926u);
  // The value is pinned, so any change to the polynomial, the start value or the inversion fails
  // here.
  EXPECT_EQ(CompressedRTFCrc(check), 0x2DFD2D88u);
}

struct DecompressRow {
  const char* name;
  std::vector<std::uint8_t> input;
  std::string expected;
};

TEST(CompressedRTF, HandMadeStreams) {
  const DecompressRow rows[] = {
      {"empty LZFu with CRC 0", Stream({}, 0), ""},
      {"literals only", Compress("{\\rtf1 plain text}"), "{\\rtf1 plain text}"},
      // Control byte 1: a reference to the dictionary's first 6 bytes, then 2 literals.
      {"dictionary reference", Stream({0x01, 0x00, 0x04, 'x', '}'}, 8), "{\\rtf1x}"},
      // "ab", then a reference to the "a" just written (window offset 207) of length 6.
      {"overlapping reference", Stream({0x04, 'a', 'b', 0x0C, 0xF4}, 8), "abababab"},
      // A reference past the written window reads the zeros of a fresh window.
      {"unwritten window reads zeros", Stream({0x01, 0x10, 0x00, 'z'}, 3), std::string("\0\0z", 3)},
      // The last reference would write past the declared size: it stops there.
      {"last token cut at the declared size", Stream({0x04, 'a', 'b', 0x0C, 0xF4}, 5), "ababa"},
      {"MELA keeps the bytes after the header", Stream(Bytes("{\\rtf1 raw}"), 11, kMELA), "{\\rtf1 raw}"},
      {"MELA declaring more than it holds", Stream(Bytes("{\\rtf1}"), 500, kMELA), "{\\rtf1}"},
  };
  // SCOPED_TRACE puts the row's name on any failure, so a broken row can be found without counting
  // rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Decompress(row.input), row.expected);
  }
}

struct ErrorRow {
  const char* name;
  std::vector<std::uint8_t> input;
  std::string message;
};

TEST(CompressedRTF, DamagedStreamsThrowClearErrors) {
  auto wrongSize = Compress("{\\rtf1 x}");
  // Adds one to the low byte of the little-endian size field at offset 0, so the header no longer
  // matches the stream's length.
  wrongSize[0] += 1;
  auto flipped = Compress("{\\rtf1 x}");
  // Changes the last data byte and leaves the header alone, so only the CRC check can catch it.
  flipped.back() ^= 0x01;
  auto truncated = Stream(LiteralTokens("{\\rtf1 some text}"), 40);  // the data ends after 17 bytes
  auto cut = Compress("{\\rtf1 some longer text}");
  cut.resize(cut.size() - 3);  // header sizes and CRC made to match the shorter data
  // Skips the 16-byte header and wraps the shortened tokens with a declared raw size of 24; the
  // data yields only 21 bytes.
  cut = Stream(std::vector<std::uint8_t>(cut.begin() + 16, cut.end()), 24);

  // Each message is compared exactly, so rewording an error in DecompressRTF breaks this table. In
  // the last row, "{\\rtf1}" is one control byte and 7 literals, which makes the 8 bytes the
  // message names.
  const ErrorRow rows[] = {
      {"shorter than a header", std::vector<std::uint8_t>(15, 0), "Invalid compressed-RTF header"},
      {"COMPSIZE one off", wrongSize, "compressed-RTF data size mismatch"},
      {"flipped content byte", flipped, "compressed-RTF CRC32 failed"},
      {"data ends before the declared size", truncated, "compressed-RTF data ends after 17 of 40 declared bytes"},
      {"data cut inside a token run", cut, "compressed-RTF data ends after 21 of 24 declared bytes"},
      // A reference to the write position marks the end of the data.
      {"end marker before the declared size", Stream({0x02, 'a', 0x0D, 0x00}, 5),
       "compressed-RTF data ends after 1 of 5 declared bytes"},
      {"reference cut after its first byte", Stream({0x02, 'a', 0x0D}, 5),
       "compressed-RTF data ends after 1 of 5 declared bytes"},
      {"declared size no data can hold", Stream(LiteralTokens("{\\rtf1}"), 0xFFFFFFF0u),
       "compressed-RTF raw size 4294967280 exceeds what 8 bytes of compressed data can hold"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> out;
    std::vector<RtfPicture> pictures;
    EXPECT_THAT([&] { DecompressRTF(row.input, out, pictures); },
                ThrowsMessage<CompressedRTFError>(StrEq(row.message)));
  }
}

// One stream, the RTF it should give, and the fault text DecompressRTF is expected to report for
// it.
struct HeaderFaultRow {
  const char* name;
  std::vector<std::uint8_t> input;
  std::string expected;  // the RTF read
  std::string fault;     // "" when the header holds
};

// Read to tell a damaged header: data its CRC vouches for is read as it holds.
TEST(CompressedRTF, HeaderThatCannotBeRightIsReadPastAndTold) {
  const std::string rtf = "{\\rtf1 some text}";
  const auto sound = Compress(rtf);
  const auto withRaw = [&](std::uint32_t raw) { return Stream(LiteralTokens(rtf), raw); };
  // Writes v little-endian over the 4-byte header field at offset `at` of the sound stream. Offset
  // 0 is the size field and offset 8 is the type field.
  const auto withField = [&](std::size_t at, std::uint32_t v) {
    auto s = sound;
    for (int k = 0; k < 4; ++k) s[at + k] = std::uint8_t(v >> (8 * k));
    return s;
  };
  // Ended by the reference that marks the end, as writers do.
  auto marked = LiteralTokens(rtf);  // its last control byte stands before the last literal
  // Control byte 0x02 keeps the last literal as a literal and marks the next token as a reference.
  marked[marked.size() - 2] = 0x02;
  // The reference points at the write position. For this 17-byte text that is 207 + 17 = 224,
  // written as 0x0E then 0x00 (offset 224, length 2).
  marked.insert(marked.end(), {std::uint8_t((207 + rtf.size()) >> 4), std::uint8_t((207 + rtf.size()) << 4)});
  const auto read = "read as its data holds";
  // The "size one off" row uses the rule that the size field counts every byte after itself. A
  // stream of N bytes holds N - 4, so writing N - 3 is one too many.
  const HeaderFaultRow rows[] = {
      {"sound", sound, rtf, ""},
      {"sound, ended by its marker", Stream(marked, std::uint32_t(rtf.size())), rtf, ""},
      {"MELA", Stream(Bytes(rtf), std::uint32_t(rtf.size()), kMELA), rtf, ""},
      {"raw size 0", withRaw(0), rtf,
       std::string("its compressed-RTF header gives a raw size of 0 where its data holds 17 bytes: ") + read},
      {"raw size 0, ended by its marker", Stream(marked, 0), rtf,
       std::string("its compressed-RTF header gives a raw size of 0 where its data holds 17 bytes: ") + read},
      {"raw size short", withRaw(9), rtf,
       std::string("its compressed-RTF header gives a raw size of 9 where its data holds 17 bytes: ") + read},
      {"raw size long", withRaw(40), rtf,
       std::string("its compressed-RTF header gives a raw size of 40 where its data holds 17 bytes: ") + read},
      {"raw size past what the data can hold", withRaw(0xFFFFFFF0u), rtf,
       std::string("its compressed-RTF header gives a raw size of 4294967280 where its data holds 17 bytes: ") + read},
      {"size one off", withField(0, std::uint32_t(sound.size() - 3)), rtf,
       "its compressed-RTF header gives a size of " + std::to_string(sound.size() - 3) + " where the value holds " +
           std::to_string(sound.size() - 4) + ": " + read},
      {"type unknown, data compressed", withField(8, 0x75465A4D), rtf,
       std::string("its compressed-RTF header gives the type 0x75465A4D where its data is compressed: ") + read},
      {"type MELA, data compressed", withField(8, kMELA), rtf,
       std::string("its compressed-RTF header gives the type 0x414C454D where its data is compressed: ") + read},
      {"type unknown, data plain", Stream(Bytes(rtf), std::uint32_t(rtf.size()), 0), rtf,
       std::string("its compressed-RTF header gives the type 0x00000000 where its data is uncompressed: ") + read},
      {"MELA with raw size 0", Stream(Bytes(rtf), 0, kMELA), rtf,
       std::string("its compressed-RTF header gives a raw size of 0 where its data holds 17 bytes: ") + read},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint8_t> out;
    std::vector<RtfPicture> pictures;
    std::string fault;
    // With a fault pointer, header fields that contradict the data are reported rather than
    // thrown, and the data is read as it holds. A sound header leaves fault empty.
    DecompressRTF(row.input, out, pictures, &fault);
    EXPECT_EQ(Text(out), row.expected);
    EXPECT_EQ(fault, row.fault);
  }

  // What the data cannot tell still fails: a wrong CRC, an unknown type whose data is neither.
  auto flipped = sound;
  // With the CRC wrong, the data cannot be trusted, so it throws even with a fault pointer.
  flipped.back() ^= 0x01;
  std::vector<std::uint8_t> out;
  std::vector<RtfPicture> pictures;
  std::string fault;
  EXPECT_THAT([&] { DecompressRTF(flipped, out, pictures, &fault); },
              ThrowsMessage<CompressedRTFError>(StrEq("compressed-RTF CRC32 failed")));
  auto neither = Stream(Bytes("plain"), 5, 0x12345678);
  std::fill(neither.begin() + 12, neither.begin() + 16, 0);  // no CRC, as an uncompressed stream has
  EXPECT_THAT([&] { DecompressRTF(neither, out, pictures, &fault); },
              ThrowsMessage<CompressedRTFError>(StrEq("compressed-RTF type 0x12345678 is unknown")));
  // Neither throwing call wrote a fault before it threw.
  EXPECT_EQ(fault, "");
}

TEST(CompressedRTF, UnknownTypeLeavesOutputsUnchanged) {
  std::vector<std::uint8_t> out = {'k', 'e', 'e', 'p'};
  // A default picture is placed in the vector in advance to show it is not cleared.
  std::vector<RtfPicture> pictures(1);
  // Without a fault pointer, an unknown type is not thrown. DecompressRTF returns false and leaves
  // both outputs as they were.
  EXPECT_FALSE(DecompressRTF(Stream(Bytes("{\\rtf1}"), 7, 0x12345678), out, pictures));
  EXPECT_EQ(Text(out), "keep");
  EXPECT_EQ(pictures.size(), 1u);
}

TEST(CompressedRTF, FindsPicturesOfLZFuButNotOfMELA) {
  const std::string rtf = "{\\rtf1 {\\*\\shppict{\\pict\\pngblip\\bliptag9 0102}}}";
  std::vector<std::uint8_t> out;
  std::vector<RtfPicture> pictures;
  // Pictures are collected only while decompressing compressed data, with the extension, the blip
  // tag and the shape kind taken from the \pict group.
  EXPECT_TRUE(DecompressRTF(Compress(rtf), out, pictures));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].extension, "png");
  EXPECT_EQ(pictures[0].blipTag, "9");
  EXPECT_EQ(pictures[0].kind, kShapePicture);

  pictures.clear();
  // The MELA stream still fills out with the text, but the call returns false and collects no
  // pictures.
  EXPECT_FALSE(DecompressRTF(Stream(Bytes(rtf), std::uint32_t(rtf.size()), kMELA), out, pictures));
  EXPECT_EQ(Text(out), rtf);
  EXPECT_TRUE(pictures.empty());
}

}  // namespace

// ---------------------------------------------------------------- real files

namespace {

// Collects results over all fixture bodies so that one run reports every problem, not just the
// first.
struct BodyCounts {
  int bodies = 0;
  int encapsulatedHtml = 0;
  std::vector<std::string> problems;
};

// A failure at any stage is recorded and stops this body: decompression, then a raw size that
// differs from the header, then picture stripping and conversion. Only bodies marked \fromhtml1 go
// on to the HTML checks.
void CheckRtfBody(pstdb::property_bag& bag, const std::string& where, BodyCounts& counts) {
  ++counts.bodies;
  const auto value = bag.value_bytes(rtffixtures::detail::kRtfCompressed);
  std::vector<std::uint8_t> rtf, stripped, html;
  std::vector<RtfPicture> pictures;
  std::vector<RtfObject> objects;
  try {
    DecompressRTF(value, rtf, pictures);
  } catch (const CompressedRTFError& e) {
    counts.problems.push_back(where + ": " + e.what());
    return;
  }
  // Bytes 4 to 7 hold the declared raw size, read little-endian. The top byte is widened first, so
  // shifting it by 24 cannot overflow int.
  const std::uint32_t declared = value[4] | (value[5] << 8) | (value[6] << 16) | (std::uint32_t(value[7]) << 24);
  if (rtf.size() != declared)
    counts.problems.push_back(where + ": " + std::to_string(rtf.size()) + " of " + std::to_string(declared) + " bytes");

  // Pictures are taken out before conversion, and ConvertRTFToHTML reads the stripped RTF.
  ExtractRTFPictures(rtf, pictures, stripped, objects);
  if (!ConvertRTFToHTML(stripped, html)) {
    counts.problems.push_back(where + ": RTF refused");
    return;
  }
  const std::string text(rtf.begin(), rtf.end());
  if (text.find("\\fromhtml1") == std::string::npos) return;
  ++counts.encapsulatedHtml;
  const std::string recovered(html.begin(), html.end());
  // The deleter passes the same options gumbo parsed with, so the parse tree is freed on every
  // return path.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, recovered.data(), recovered.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  // A parse counts as sound only when the root is an html element.
  if (!output || !output->root || output->root->type != GUMBO_NODE_ELEMENT ||
      output->root->v.element.tag != GUMBO_TAG_HTML)
    counts.problems.push_back(where + ": recovered HTML does not parse");
  // Bytes decoded through the document's code page give valid UTF-8 text.
  if (recovered.empty() || !MakeNSString(recovered))
    counts.problems.push_back(where + ": recovered HTML is empty or not UTF-8");
}

// Runs only when fixture files are present. At least one body, and at least one with encapsulated
// HTML, must be found, or the walk reached nothing.
TEST(CompressedRTF, EveryRtfBodyOfTheRealFilesDecompresses) {
  ORV_REQUIRE_FIXTURES();
  BodyCounts counts;
  rtffixtures::ForEachRtfBag(orvtest::FixturesDir(), [&](pstdb::property_bag& bag, const std::string& where) {
    CheckRtfBody(bag, where, counts);
  });
  // Each problem becomes a separate failure, so all bad bodies are named in one run.
  for (const auto& problem : counts.problems) ADD_FAILURE() << problem;
  std::cout << "compressed-RTF bodies: " << counts.bodies << ", with encapsulated HTML: " << counts.encapsulatedHtml
            << "\n";
  EXPECT_GT(counts.bodies, 0);
  EXPECT_GT(counts.encapsulatedHtml, 0);
}

}  // namespace
