/*
 * Checks the MIME part walker by parsing messages written inline in each test and comparing what
 * its functions return. ClassifyMIMEPart is run over the message's parts through
 * g_mime_message_foreach, and Describe flattens the resulting MIMEPartSet into one string, so each
 * table row states where each named part landed. DecodeMIMEPartToUTF8 and OpenDecodedPartStream
 * are run on the message's top-level part, ParseAddressList on header text, and
 * TextBeforeSemicolon on content types. The parameterized suites read their cases from constant
 * tables and name each test after the row's name field.
 */
#include "pstwrite/MIMEPartWalker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "MIMETestMessages.h"

using namespace OrvaneMIMEEngineCommon;
using pstwritetest::ParseMessage;

namespace {

// A short description of where each part went: "text:P1 formatted:P2 inline:P3,P4 attach:P5 messages:1",
// parts named by their Content-Description.
std::string Describe(const MIMEPartSet& set) {
  // Parts are labelled by their Content-Description header; "-" marks an empty slot and "?" a part
  // with no description, so a missing slot and an unlabelled part stay distinguishable.
  auto label = [](GMimeObject* o) -> std::string {
    if (!o) return "-";
    const char* d = g_mime_object_get_header(o, "Content-Description");
    return d ? d : "?";
  };
  // Example: a plain part P and an HTML part H under multipart/alternative give "text:P
  // formatted:H inline: attach: messages:0"; an empty list leaves nothing after its colon.
  std::string out = "text:" + label(set.textPart.get()) + " formatted:" + label(set.formattedPart.get()) + " inline:";
  // Commas go only between labels, so inline parts R and F read "R,F".
  for (std::size_t i = 0; i < set.inlineParts.size(); ++i)
    out += (i ? "," : "") + label(GMIME_OBJECT(set.inlineParts[i].get()));
  out += " attach:";
  for (std::size_t i = 0; i < set.attachmentParts.size(); ++i)
    out += (i ? "," : "") + label(GMIME_OBJECT(set.attachmentParts[i].get()));
  // Nested messages are counted, not labelled, because the rows check only how many there are.
  out += " messages:" + std::to_string(set.messageParts.size());
  return out;
}

MIMEPartSet Walk(const std::string& text) {
  auto message = ParseMessage(text);
  // EXPECT rather than ASSERT because this function returns a value; a failed parse is recorded
  // and an empty set comes back, so the caller's comparison fails too.
  EXPECT_TRUE(message);
  MIMEPartSet set;
  // The set is handed to ClassifyMIMEPart through the user-data pointer as each part is visited.
  if (message) g_mime_message_foreach(message.get(), ClassifyMIMEPart, &set);
  return set;  // the set's references keep the parts alive after the message is gone
}

// Builds one body part under boundary B, carrying the name in Content-Description for Describe to
// read. An empty disposition leaves the header out, while the quoted empty value used in one row
// gives a header that is present but empty.
std::string Part(const std::string& name, const std::string& type, const std::string& disposition = "",
                 const std::string& body = "x") {
  std::string p = "--B\nContent-Type: " + type + "\nContent-Description: " + name + "\n";
  if (!disposition.empty()) p += "Content-Disposition: " + disposition + "\n";
  return p + "\n" + body + "\n";
}

// Wraps the parts into a whole message using the same boundary B as Part, and adds the closing
// delimiter.
std::string Multipart(const std::string& subtype, const std::string& parts) {
  return "From: a@example.com\nSubject: s\nMIME-Version: 1.0\nContent-Type: multipart/" + subtype +
         "; boundary=B\n\n" + parts + "--B--\n";
}

// One row: the test name suffix, the raw message text and the Describe string expected from it.
struct WalkCase {
  const char* name;
  std::string message;
  std::string expected;
};

class ClassifyMIMEPartTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ClassifyMIMEPartTest, SortsParts) {
  EXPECT_EQ(Describe(Walk(GetParam().message)), GetParam().expected);
}

// Rows cover case-insensitive "inline", dispositions that differ from it by a suffix or by being
// empty, second text parts spilling into the inline list, other formatted types, images, nested
// messages and a PGP control part.
const WalkCase kWalkCases[] = {
    {"PlainOnly", "Subject: s\nContent-Description: P\n\nbody\n", "text:P formatted:- inline: attach: messages:0"},
    {"Alternative", Multipart("alternative", Part("P", "text/plain") + Part("H", "text/html")),
     "text:P formatted:H inline: attach: messages:0"},
    {"InlineInCapitalsIsInline", Multipart("mixed", Part("P", "text/plain", "INLINE")),
     "text:P formatted:- inline: attach: messages:0"},
    {"LongerThanInlineIsAttachment", Multipart("mixed", Part("P", "text/plain", "inlinex")),
     "text:- formatted:- inline: attach:P messages:0"},
    {"EmptyDispositionIsAttachment", Multipart("mixed", Part("P", "text/plain", "\"\"")),
     "text:- formatted:- inline: attach:P messages:0"},
    {"PlainAttachmentIsAttachment", Multipart("mixed", Part("P", "text/plain", "attachment; filename=a.txt")),
     "text:- formatted:- inline: attach:P messages:0"},
    {"SecondPlainIsInline", Multipart("mixed", Part("P1", "text/plain") + Part("P2", "text/plain")),
     "text:P1 formatted:- inline:P2 attach: messages:0"},
    {"SecondHtmlIsInline", Multipart("mixed", Part("H1", "text/html") + Part("H2", "text/html")),
     "text:- formatted:H1 inline:H2 attach: messages:0"},
    {"EnrichedRichtextRtfAreFormatted",
     Multipart("mixed", Part("E", "text/enriched") + Part("R", "text/richtext") + Part("F", "text/rtf")),
     "text:- formatted:E inline:R,F attach: messages:0"},
    {"ImageInlineAndAttached",
     Multipart("related", Part("H", "text/html") + Part("I1", "image/png") +
                              Part("I2", "image/png", "attachment; filename=b.png")),
     "text:- formatted:H inline:I1 attach:I2 messages:0"},
    {"InlineMessageIsMessagePart",
     Multipart("mixed", Part("P", "text/plain") + Part("M", "message/rfc822", "inline", "Subject: inner\n\nhi")),
     "text:P formatted:- inline: attach: messages:1"},
    // The text part displaced by the PGP control part is kept as an inline part.
    {"PgpControlPartAfterText",
     Multipart("mixed", Part("P", "text/plain") +
                            "--B\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
                            "boundary=C\n\n--C\nContent-Type: application/pgp-encrypted\nContent-Description: "
                            "PGP\n\nVersion: 1\n--C\nContent-Type: application/octet-stream\nContent-Description: "
                            "DATA\nContent-Disposition: inline; filename=msg.asc\n\n-----BEGIN PGP MESSAGE-----\n--C--\n"),
     "text:PGP formatted:- inline:P,DATA attach: messages:0"},
};

// The lambda turns each row's name into the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ClassifyMIMEPartTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Casts the message's top-level MIME part to a leaf part; the messages given to it here have no
// multipart body, so that part is the only one.
GMimePart* FirstLeaf(GMimeMessage* message) { return GMIME_PART(g_mime_message_get_mime_part(message)); }

// crlf is passed as the decoder's second argument; the CrlfAsked row shows it turning bare LF into
// CRLF while leaving an existing CRLF as it is.
struct DecodeCase {
  const char* name;
  std::string headers;
  std::string body;
  bool crlf;
  std::string expected;
};

class DecodeMIMEPartTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeMIMEPartTest, DecodesToUTF8) {
  const auto& c = GetParam();
  // The blank line added here ends the headers, so body becomes the part's content.
  auto message = ParseMessage("Subject: s\nMIME-Version: 1.0\n" + c.headers + "\n" + c.body);
  ASSERT_TRUE(message);
  EXPECT_EQ(DecodeMIMEPartToUTF8(FirstLeaf(message.get()), c.crlf), c.expected);
}

// Rows test charset conversion, transfer decoding and line endings separately; the
// quoted-printable row also expects a soft line break to be joined.
const DecodeCase kDecodeCases[] = {
    {"Utf8LowerCaseUnchanged", "Content-Type: text/plain; charset=utf-8\n", "caf\xC3\xA9\n", false, "caf\xC3\xA9\n"},
    {"Latin1Converted", "Content-Type: text/plain; charset=ISO-8859-1\n", "caf\xE9\n", false, "caf\xC3\xA9\n"},
    // An unknown charset is read as Windows Latin rather than passed on as broken UTF-8.
    {"UnknownCharsetAsWindows1252", "Content-Type: text/plain; charset=x-no-such-charset\n", "caf\xE9 \x80\n",
     false, "caf\xC3\xA9 \xE2\x82\xAC\n"},
    {"Base64", "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: base64\n", "aGVsbG8K\n",
     false, "hello\n"},
    {"QuotedPrintableLatin1",
     "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n",
     "caf=E9 soft=\nbreak\n", false, "caf\xC3\xA9 softbreak\n"},
    {"CrlfAsked", "Content-Type: text/plain\n", "a\nb\r\nc\n", true, "a\r\nb\r\nc\r\n"},
    {"NoCharsetUnchanged", "Content-Type: text/plain\n", "a\nb\n", false, "a\nb\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeMIMEPartTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The decoded bytes include a zero, so the expected string is built with an explicit length; the
// literal alone would stop at that byte.
TEST(OpenDecodedPartStreamTest, GivesDecodedBytesWithoutCharsetConversion) {
  auto message = ParseMessage(
      "Subject: s\nMIME-Version: 1.0\nContent-Type: application/octet-stream\n"
      "Content-Transfer-Encoding: base64\n\n/wABAg==\n");
  ASSERT_TRUE(message);
  std::unique_ptr<GMimeStream, c_free<g_object_unref>> stream(OpenDecodedPartStream(FirstLeaf(message.get())));
  ASSERT_TRUE(stream);
  std::unique_ptr<GMimeStream, c_free<g_object_unref>> sink(g_mime_stream_mem_new());
  // Copies everything the decoded stream yields into a memory sink so the bytes can be read back
  // as one array.
  g_mime_stream_write_to_stream(stream.get(), sink.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->data), bytes->len), std::string("\xFF\x00\x01\x02", 4));
  // A second open reads from the start again.
  std::unique_ptr<GMimeStream, c_free<g_object_unref>> again(OpenDecodedPartStream(FirstLeaf(message.get())));
  // Getting all four bytes again from a second open shows that each call returns a stream
  // positioned at the start.
  std::unique_ptr<GMimeStream, c_free<g_object_unref>> sink2(g_mime_stream_mem_new());
  g_mime_stream_write_to_stream(again.get(), sink2.get());
  EXPECT_EQ(g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink2.get()))->len, 4u);
}

TEST(OpenDecodedPartStreamTest, PartWithoutContentGivesNull) {
  // Initialization is called directly here because no ParseMessage call does it in this test.
  EnsureGMimeInitialized();
  std::unique_ptr<GMimePart, c_free<g_object_unref>> part(g_mime_part_new());
  // A part created with no content must give null from the stream opener and an empty string from
  // the decoder.
  EXPECT_EQ(OpenDecodedPartStream(part.get()), nullptr);
  EXPECT_EQ(DecodeMIMEPartToUTF8(part.get(), true), "");
}

TEST(ParseAddressListTest, PairsInOrder) {
  EnsureGMimeInitialized();
  using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
  // The display name comes back as first and the address as second; an address with no name gets
  // an empty first, and the input order is kept.
  EXPECT_EQ(ParseAddressList("\"Ann Lee\" <ann@example.com>, bob@example.com"),
            (Pairs{{L"Ann Lee", L"ann@example.com"}, {L"", L"bob@example.com"}}));
  // An encoded-word display name is decoded into wide text.
  EXPECT_EQ(ParseAddressList("=?UTF-8?B?w4lsaXNl?= <e@example.com>"), (Pairs{{L"\u00C9lise", L"e@example.com"}}));
  EXPECT_EQ(ParseAddressList(""), Pairs{});
  // A group is one pair: its name and its text.
  const auto group = ParseAddressList("Team: a@example.com, b@example.com;");
  // A group yields a single pair, with the group name first and the whole group text second.
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(group[0].first, L"Team");
  EXPECT_EQ(group[0].second, L"Team: a@example.com, b@example.com;");
}

// Values GMime rejects as a whole (as exported mailboxes hold them) keep their
// addresses: split at commas outside quotes and angle brackets.
TEST(ParseAddressListTest, UnparsableValuesAreReadLeniently) {
  EnsureGMimeInitialized();
  using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
  // Addresses containing spaces or slashes are kept whole, with the quoted name separated out.
  EXPECT_EQ(ParseAddressList("\"Carl Carter\" <Carl Carter/NA/Enron@Enron>"),
            (Pairs{{L"Carl Carter", L"Carl Carter/NA/Enron@Enron"}}));
  EXPECT_EQ(ParseAddressList("Enron Global Technology@ENRON"), (Pairs{{L"", L"Enron Global Technology@ENRON"}}));
  // Commas inside quotes do not split, empty items between commas are skipped, and spaces around
  // items are trimmed.
  EXPECT_EQ(ParseAddressList("\"Lee, Ann\" <A Lee/X@Y>, =?UTF-8?B?w4lsaXNl?= <E L@Y> , ,B B@Y"),
            (Pairs{{L"Lee, Ann", L"A Lee/X@Y"}, {L"\u00C9lise", L"E L@Y"}, {L"", L"B B@Y"}}));
  // An angle bracket inside the quoted name does not start the address.
  EXPECT_EQ(ParseAddressList("\"Lee <Ann>\" <A Lee/X@Y>"), (Pairs{{L"Lee <Ann>", L"A Lee/X@Y"}}));
  // Backslash-escaped quotes inside the quoted name are unescaped.
  EXPECT_EQ(ParseAddressList("\"Lee \\\"Al\\\" Ann\" <A Lee/X@Y>"), (Pairs{{L"Lee \"Al\" Ann", L"A Lee/X@Y"}}));
  // Input that is only whitespace yields an empty list.
  EXPECT_EQ(ParseAddressList("  "), Pairs{});
  // GMime reads only some of them: the others are not dropped, and the order stays.
  EXPECT_EQ(ParseAddressList("\"TK\" <TK Lohman/ET&S/Enron@ENRON>, Ann <ann@y.org>, Carl Carter/NA/Enron@Enron"),
            (Pairs{{L"TK", L"TK Lohman/ET&S/Enron@ENRON"}, {L"Ann", L"ann@y.org"}, {L"", L"Carl Carter/NA/Enron@Enron"}}));
}

// Only the text before the first semicolon is kept; input with no semicolon, including the empty
// string, comes back unchanged.
TEST(TextBeforeSemicolonTest, CutsAtFirstSemicolon) {
  EXPECT_EQ(TextBeforeSemicolon("application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m"),
            "application/pkcs7-mime");
  EXPECT_EQ(TextBeforeSemicolon("text/plain"), "text/plain");
  EXPECT_EQ(TextBeforeSemicolon(""), "");
}

}  // namespace
