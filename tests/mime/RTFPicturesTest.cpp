#include "mime/RTFPictures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "RtfTestStreams.h"
#include "mime/MIMEUtils.h"

using namespace OrvaneMIMEEngineCommon;
using rtftest::Compress;
using rtftest::Text;

namespace {

struct Extracted {
  std::string rtf;
  std::vector<RtfObject> objects;
  std::vector<RtfPicture> pictures;
};

// The calling order of the MIME converter: decompress, then take the pictures out.
Extracted Extract(const std::string& rtf) {
  Extracted result;
  std::vector<std::uint8_t> decompressed, out;
  DecompressRTF(Compress(rtf), decompressed, result.pictures);
  EXPECT_EQ(Text(decompressed), rtf);
  ExtractRTFPictures(decompressed, result.pictures, out, result.objects);
  result.rtf = Text(out);
  return result;
}

std::string Placeholder(const std::string& name) { return "{\\rtfltr\\fs16 <<< Attachment : " + name + " >>>}"; }

std::vector<std::uint8_t> B(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> v;
  for (int b : bytes) v.push_back(std::uint8_t(b));
  return v;
}

const std::string kShape = "{\\*\\shppict{\\pict\\pngblip\\bliptag123 89504E47}}";
const std::string kTwin = "{\\nonshppict{\\pict\\wmetafile8\\picw10 0A0B0C0D}}";

TEST(RTFPictures, ShapePictureAndItsTwinBecomeOnePlaceholder) {
  const auto r = Extract("{\\rtf1 before " + kShape + kTwin + " after}");
  EXPECT_EQ(r.rtf, "{\\rtf1 before " + Placeholder("Image 123.png") + " after}");
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(r.objects[0].name, "Image 123.png");
  EXPECT_EQ(r.objects[0].contentType, "application/png");
  // The hexadecimal text is decoded, so the part's base64 gives the picture's bytes.
  EXPECT_EQ(r.objects[0].data, B({0x89, 0x50, 0x4E, 0x47}));
  EXPECT_EQ(r.objects[0].writeUnchanged, 0);
  // What the attachment part then carries under "Content-Transfer-Encoding: base64".
  std::ostringstream part;
  WriteBase64Lines(r.objects[0].data.data(), r.objects[0].data.size(), part, "\n");
  EXPECT_EQ(part.str(), "iVBORw==");
}

TEST(RTFPictures, TwinAfterLineBreakIsTakenToo) {
  const auto r = Extract("{\\rtf1 a" + kShape + "\r\n" + kTwin + "b}");
  EXPECT_EQ(r.rtf, "{\\rtf1 a" + Placeholder("Image 123.png") + "b}");
}

// A \shppict picture used to swallow as many bytes as the next picture's group
// was long, whatever that picture was, cutting the body text after it.
TEST(RTFPictures, ShapePictureDoesNotSwallowTextBeforeAnUnrelatedPicture) {
  const std::string plain = "{\\f0 {\\pict\\jpegblip\\bliptag7 FFD8}}";
  const auto r = Extract("{\\rtf1 " + kShape + "Keep this text" + plain + "}");
  EXPECT_EQ(r.rtf, "{\\rtf1 " + Placeholder("Image 123.png") + "Keep this text{\\f0 " + Placeholder("Image 7.jpg") +
                       "}}");
  ASSERT_EQ(r.objects.size(), 2u);
  EXPECT_EQ(r.objects[1].data, B({0xFF, 0xD8}));
}

TEST(RTFPictures, TwinThatDoesNotDirectlyFollowStaysInTheText) {
  const auto r = Extract("{\\rtf1 " + kShape + "text" + kTwin + "}");
  EXPECT_EQ(r.rtf, "{\\rtf1 " + Placeholder("Image 123.png") + "text" + kTwin + "}");
  EXPECT_EQ(r.objects.size(), 1u);
}

TEST(RTFPictures, SameTagSharesOneRecord) {
  const auto r = Extract("{\\rtf1 " + kShape + " and " + kShape + "}");
  EXPECT_EQ(r.rtf, "{\\rtf1 " + Placeholder("Image 123.png") + " and " + Placeholder("Image 123.png") + "}");
  EXPECT_EQ(r.objects.size(), 1u);
}

// Word writes a shape's PNG in the shape's properties, which no reader shows,
// and a metafile of it with the same tag in the shape's result: that came out
// as a second attachment, and the body's placeholder named the metafile.
TEST(RTFPictures, ShapeResultWithTheSameTagNamesTheShapePicture) {
  const std::string shape =
      "{\\shp{\\*\\shpinst{\\sp{\\sn pib}{\\sv {\\pict\\pngblip\\bliptag-96 89504E47}}}}"
      "{\\shprslt\\par{\\pict\\wmetafile8\\bliptag-96 0102}}}";
  const auto r = Extract("{\\rtf1 a" + shape + "b}");
  EXPECT_EQ(r.rtf, "{\\rtf1 a{\\shp{\\*\\shpinst{\\sp{\\sn pib}{\\sv " + Placeholder("Image -96.png") +
                       "}}}{\\shprslt\\par" + Placeholder("Image -96.png") + "}}b}");
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(r.objects[0].name, "Image -96.png");
  EXPECT_EQ(r.objects[0].data, B({0x89, 0x50, 0x4E, 0x47}));
  // Another tag is another picture.
  const auto other = Extract("{\\rtf1 " + kShape + " {\\*\\shppict{\\pict\\wmetafile8\\bliptag12 0102}}}");
  EXPECT_EQ(other.objects.size(), 2u) << other.rtf;
}

// Pictures without a tag all used to be named "Image .png", so only the first survived.
TEST(RTFPictures, UntaggedPicturesAreNumbered) {
  const std::string first = "{\\*\\shppict{\\pict\\pngblip 0102}}";
  const std::string second = "{\\*\\shppict{\\pict\\pngblip 0304}}";
  const auto r = Extract("{\\rtf1 " + first + " " + second + "}");
  EXPECT_EQ(r.rtf, "{\\rtf1 " + Placeholder("Image 1.png") + " " + Placeholder("Image 2.png") + "}");
  ASSERT_EQ(r.objects.size(), 2u);
  EXPECT_EQ(r.objects[0].data, B({1, 2}));
  EXPECT_EQ(r.objects[1].data, B({3, 4}));
}

TEST(RTFPictures, BinDataIsCopiedAsItStands) {
  const std::string bin = std::string("{\\*\\shppict{\\pict\\emfblip\\bliptag-5\\bin4 ") + std::string("\x00}{\\", 4) + "}}";
  const auto r = Extract("{\\rtf1 x" + bin + "y}");
  EXPECT_EQ(r.rtf, "{\\rtf1 x" + Placeholder("Image -5.emf") + "y}");
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(r.objects[0].data, B({0x00, '}', '{', '\\'}));
  EXPECT_EQ(r.objects[0].writeUnchanged, 0);
}

struct UnchangedRow {
  const char* name;
  std::string rtf;
};

// Groups the scanner must not take out, and damage it must survive: the RTF
// stays whole and no picture is made.
TEST(RTFPictures, DamagedOrForeignGroupsLeaveTheTextAlone) {
  const UnchangedRow rows[] = {
      // Its backward scan meets the closing brace, so parsing starts at "pict".
      {"picture group right after a closing brace", "{\\rtf1 {\\b x}{\\pict\\pngblip 0102}}"},
      {"\\bin count past the end", "{\\rtf1 {\\*\\shppict{\\pict\\pngblip\\bin999999 AB}}}"},
      {"unclosed group", "{\\rtf1 {\\*\\shppict{\\pict\\pngblip 0102"},
      {"a word that only ends in pict", "{\\rtf1 {\\*\\shppict{\\nopict\\pngblip 0102}}}"},
      {"deep nesting", "{\\rtf1 {\\*\\shppict{\\pict\\pngblip " + std::string(5000, '{') + std::string(5000, '}') + "}}}"},
      {"no brace before the word", "\\pict{\\pict"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = Extract(row.rtf);
    EXPECT_EQ(r.rtf, row.rtf);
    EXPECT_TRUE(r.objects.empty());
  }
}

TEST(RTFPictures, TagOnlyNamesFilesWithDigits) {
  const auto r = Extract("{\\rtf1 {\\*\\shppict{\\pict\\pngblip\\bliptag\"x 0102}}}");
  ASSERT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(r.objects[0].name, "Image 1.png");
}

TEST(RTFPictures, OverlappingRangesRepeatNoText) {
  // Two \pict words in one group give two overlapping pictures; the library
  // used to print a line of its own to standard output for them.
  testing::internal::CaptureStdout();
  const auto r = Extract("{\\rtf1 a{\\*\\shppict{\\pict \\pict\\pngblip\\bliptag1 01}}b}");
  EXPECT_EQ(r.rtf, "{\\rtf1 a" + Placeholder("Image 1.png") + Placeholder("Image 1.png") + "b}");
  EXPECT_EQ(r.objects.size(), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RTFPictures, ManyPictWordsDoNotMakeTheScanQuadratic) {
  std::string rtf = "{\\rtf1 ";
  for (int k = 0; k < 40000; ++k) rtf += "\\pict ";
  rtf += "}";
  std::vector<RtfPicture> pictures;
  std::vector<std::uint8_t> bytes(rtf.begin(), rtf.end());
  FindPictureGroups(bytes, FindPictPositions(bytes), pictures);  // finishes within the work budget
  EXPECT_LE(pictures.size(), 40000u);
}

}  // namespace
