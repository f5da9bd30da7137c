/*
 * Tests the MIME helpers against fixed tables and against GMime as an independent decoder. The
 * areas covered are encoded words, address headers, address detection and extraction, base64 as
 * one block and as 76-character lines, quoted-printable, and name and address repair. Where GMime
 * parses the output back, the checks also hold the line rules: 78 characters for header lines, 76
 * for body lines, 75 per encoded word, and no stray CR or LF. Fixed seeds make the random inputs
 * the same on every run.
 */
#include "mime/MIMEUtils.h"

#include <gmime/gmime.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <sstream>

#include "EncoderTestSupport.h"

namespace OrvaneMIMEEngineCommon {
namespace {

using encodertest::GMimeDecode;
using encodertest::GObjectPtr;
using encodertest::GMimeDecodeHeader;
using encodertest::InitGMime;
using encodertest::SampleTexts;
using encodertest::SplitLines;
using encodertest::Utf8;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GenerateUUIDStringTest, ReexportedFromMIMEUtils) {
  std::string a = GenerateUUIDString();
  std::string b = GenerateUUIDString();
  // The pattern requires the version digit 4 at the start of the third group and a variant digit
  // of 8, 9, a or b. Two calls must also differ.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a;
  EXPECT_NE(a, b);
}

TEST(EncodeMIMEWordTest, Table) {
  struct Row {
    const char* name;
    std::wstring text;
    bool quote;
    int result;
    std::string expected;
  };
  // A result of 1 means the text stayed ASCII, quoted or bare, and 0 means it became an encoded
  // word. Every line-break form, whether CRLF, lone LF, lone CR or an existing fold, turns into
  // one blank. A trailing line end is dropped. Non-ASCII text with a break still yields a single
  // encoded word, so no raw break reaches the header.
  const Row rows[] = {
      {"ascii quoted", L"John Smith", true, 1, "\"John Smith\""},
      {"ascii bare", L"John Smith", false, 1, "John Smith"},
      {"one accented letter", L"é", true, 0, "=?utf-8?B?w6k=?="},
      {"quote and backslash escaped", L"A \"B\" \\C", true, 1, "\"A \\\"B\\\" \\\\C\""},
      {"CR LF injection becomes a blank", L"Hi\r\nBcc: victim@example.com", false, 1,
       "Hi Bcc: victim@example.com"},
      {"lone LF and CR", L"a\nb\rc", false, 1, "a b c"},
      {"existing fold is unfolded", L"a\r\n b", false, 1, "a b"},
      {"trailing line end dropped", L"name\r\n", true, 1, "\"name\""},
      {"line break in encoded text", L"é\r\nX-Bad: 1", false, 0,
       "=?utf-8?B?w6kgWC1CYWQ6IDE=?="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    EXPECT_EQ(EncodeMIMEWord(row.text, row.quote, out), row.result);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(EncodeMIMEWordTest, EmptyTextAppendsNothing) {
  std::string out = "Subject: ";
  // The output is appended to, never replaced, so an empty text leaves the prefix as it was and
  // still counts as plain ASCII.
  EXPECT_EQ(EncodeMIMEWord(L"", false, out), 1);
  EXPECT_EQ(out, "Subject: ");
}

TEST(EncodeMIMEWordTest, DecodesThroughGMimeWithinLineLimits) {
  const std::regex word("=\\?utf-8\\?B\\?([A-Za-z0-9+/=]*)\\?=");
  // The fourth argument is the fold separator. With an empty separator, the encoder must not break
  // lines at all.
  for (const std::string newline : {"\r\n", "\n", ""}) {
    for (const auto& [name, text] : SampleTexts()) {
      SCOPED_TRACE(name + " newline size " + std::to_string(newline.size()));
      std::string out = "Subject: ";
      EncodeMIMEWord(text, false, out, newline);
      // substr(9) skips the nine characters of "Subject: " so that only the encoded value is
      // decoded.
      ASSERT_EQ(GMimeDecodeHeader(out.substr(9)), Utf8(text));
      // No line break other than the folds.
      if (!newline.empty()) {
        std::vector<std::string> lines = SplitLines(out, newline);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          // 78 is the header line limit. Each continuation line must start with a blank so that a
          // parser unfolds it.
          EXPECT_LE(lines[i].size(), 78u) << lines[i];
          if (i > 0) {
            EXPECT_EQ(lines[i].substr(0, 1), " ");
          }
          EXPECT_EQ(lines[i].find_first_of("\r\n"), std::string::npos);
        }
      } else {
        EXPECT_EQ(out.find_first_of("\r\n"), std::string::npos);
      }
      // Each encoded word is at most 75 characters and holds whole characters.
      for (std::sregex_iterator it(out.begin(), out.end(), word), end; it != end; ++it) {
        // An encoded word is at most 75 characters, and its base64 payload must be valid UTF-8 on
        // its own. A multibyte character is therefore never split across two words.
        EXPECT_LE(it->length(), 75);
        std::string bytes = GMimeDecode((*it)[1].str(), GMIME_CONTENT_ENCODING_BASE64);
        EXPECT_TRUE(g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
            << it->str();
      }
    }
  }
}

TEST(EncodeMIMEWordTest, LongASCIIFoldsAtBlanks) {
  std::wstring refs;
  // Forty references of about 24 characters each run far past 78. ASCII stays unencoded with a
  // result of 1, and folds only insert CRLF before existing blanks, so deleting each CRLF restores
  // the original text exactly.
  for (int i = 0; i < 40; ++i) refs += L"<message-" + std::to_wstring(i) + L"@example.com> ";
  refs.pop_back();
  std::string out = "References: ";
  EXPECT_EQ(EncodeMIMEWord(refs, false, out), 1);
  for (const std::string& line : SplitLines(out, "\r\n")) EXPECT_LE(line.size(), 78u) << line;
  EXPECT_EQ(GMimeDecodeHeader(out.substr(12)), Utf8(refs));
  std::string unfolded = out;
  for (std::size_t p; (p = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(p, 2);
  EXPECT_EQ(unfolded, "References: " + Utf8(refs));
}

TEST(EncodeMIMEWordTest, LongFileNameParameterDecodesThroughGMime) {
  InitGMime();
  const std::wstring name =
      L"Rapport trimestriel données très longues pour le comité de direction 2026 \"v2\".pdf";
  // The same quoted non-ASCII name with embedded quotes is tried folded and unfolded. GMime must
  // read it back from both the filename and the name parameters.
  for (const std::string newline : {"\r\n", ""}) {
    std::string filename;
    EncodeMIMEWord(name, true, filename, newline);
    std::string message = "From: a@b.c\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; name= " +
                          filename + "\r\nContent-Disposition: attachment; filename= " + filename +
                          "\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n";
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message.data(), message.size()));
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> parsed(g_mime_parser_construct_message(parser.get(), nullptr));
    ASSERT_NE(parsed, nullptr);
    GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
    ASSERT_TRUE(GMIME_IS_PART(body));
    EXPECT_EQ(std::string(g_mime_part_get_filename(GMIME_PART(body))), Utf8(name));
    EXPECT_EQ(std::string(g_mime_content_type_get_parameter(g_mime_object_get_content_type(body), "name")),
              Utf8(name));
  }
}

TEST(FormatMailAddressTest, Table) {
  struct Row {
    const char* name;
    std::wstring display, address, type, smtp, further;
    std::string expected;
  };
  // The EX type takes the SMTP argument, and the type is compared case-sensitively, so "smtp"
  // gives only the name. The further address is used only when it has a dot after the @. With no
  // name, the address also serves as the quoted name. A non-ASCII name becomes an unquoted encoded
  // word.
  const Row rows[] = {
      {"no name, SMTP address", L"", L"a@b.com", L"SMTP", L"", L"", "\"a@b.com\" <a@b.com>"},
      {"name and address without type", L"Ann", L"ann@x.org", L"", L"", L"",
       "\"Ann\" <ann@x.org>"},
      {"exchange type uses SMTP address", L"Ann", L"/O=ORG/CN=ANN", L"EX", L"ann@x.org", L"",
       "\"Ann\" <ann@x.org>"},
      {"type compared with case", L"Ann", L"ann@x.org", L"smtp", L"", L"", "\"Ann\""},
      {"further address used when it looks like one", L"Ann", L"/O=ORG", L"EX", L"",
       L"ann@x.org", "\"Ann\" <ann@x.org>"},
      {"further address without a dot after @", L"Ann", L"/O=ORG", L"EX", L"", L"ann@host",
       "\"Ann\""},
      {"nothing at all", L"", L"", L"", L"", L"", ""},
      {"non-ASCII name", L"José", L"jose@x.org", L"SMTP", L"", L"",
       "=?utf-8?B?Sm9zw6k=?= <jose@x.org>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out;
    FormatMailAddress(row.display, row.address, row.type, row.smtp, row.further, out);
    EXPECT_EQ(out, row.expected);
  }
}

TEST(FormatMailAddressTest, GMimeParsesNameAndAddressBack) {
  InitGMime();
  const std::wstring names[] = {L"Smith, John \"JJ\" \\ Jr.", L"Zoë O'Brien", L"山田 太郎",
                                L"Evil\r\nBcc: x@y.z", L"🎉 " + std::wstring(60, L'ü')};
  for (const std::wstring& name : names) {
    SCOPED_TRACE(Utf8(name));
    std::string out = "To: ";
    FormatMailAddress(name, L"person@example.com", L"SMTP", L"", L"", out);
    for (const std::string& line : SplitLines(out, "\r\n")) EXPECT_LE(line.size(), 78u);
    // out.c_str() + 4 skips "To: " so that GMime parses only the address list.
    GObjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, out.c_str() + 4));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(internet_address_list_length(list.get()), 1);
    InternetAddress* address = internet_address_list_get_address(list.get(), 0);
    ASSERT_TRUE(INTERNET_ADDRESS_IS_MAILBOX(address));
    std::string expectedName = Utf8(name);
    // The CR LF in this name is turned into a blank, so GMime finds one mailbox with that whole
    // name rather than a second header.
    if (name.find(L'\r') != std::wstring::npos) expectedName = "Evil Bcc: x@y.z";
    EXPECT_EQ(internet_address_get_name(address), expectedName);
    EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)),
                 "person@example.com");
  }
}

TEST(LooksLikeEmailAddressTest, Table) {
  struct Row {
    const char* text;
    bool expected;
  };
  // True exactly when a dot follows an @: "a.b@c" fails because its only dot comes first. "@."
  // passes, so no characters are needed around either sign.
  const Row rows[] = {{"a@b.c", true},    {"a.b@c", false}, {"a@b", false},   {"", false},
                      {"@.", true},       {"a.b@c.d", true}, {"no at.sign", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(LooksLikeEmailAddress(row.text), row.expected);
    std::string s = row.text;
    // Widening byte by byte is enough here because every row is ASCII. Both variants return false
    // for a null pointer.
    std::wstring w(s.begin(), s.end());
    EXPECT_EQ(LooksLikeEmailAddressW(w.c_str()), row.expected);
  }
  EXPECT_FALSE(LooksLikeEmailAddress(nullptr));
  EXPECT_FALSE(LooksLikeEmailAddressW(nullptr));
}

TEST(Base64Test, RFC4648Vectors) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                      {"foobar", "Zm9vYmFy"}};
  for (const Row& row : rows) EXPECT_EQ(Base64Encode(row.in, std::strlen(row.in)), row.out);
}

TEST(Base64Test, RandomBytesDecodeThroughGMime) {
  std::mt19937 rng(7);
  // Steps of 7 give lengths whose remainders mod 3 cycle through 0, 1 and 2, so every padding case
  // meets random bytes.
  for (std::size_t length = 0; length < 300; length += 7) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    SCOPED_TRACE(length);
    EXPECT_EQ(GMimeDecode(Base64Encode(bytes.data(), bytes.size()), GMIME_CONTENT_ENCODING_BASE64),
              bytes);
  }
}

TEST(WriteBase64LinesTest, SeparatorsOnlyBetweenLines) {
  struct Row {
    std::size_t length;
    std::size_t lines;
  };
  // Each line holds 57 input bytes as 76 characters, so 57 bytes make one line and 58 make two.
  // 5000 bytes make 88 lines, because 87 lines take 4959 bytes.
  const Row rows[] = {{0, 0}, {1, 1}, {57, 1}, {58, 2}, {114, 2}, {115, 3}, {5000, 88}};
  std::mt19937 rng(11);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    std::string bytes(row.length, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ostringstream out;
    WriteBase64Lines(bytes.data(), bytes.size(), out, "\r\n");
    std::string text = out.str();
    if (row.lines == 0) {
      EXPECT_THAT(text, IsEmpty());
      continue;
    }
    std::vector<std::string> lines = SplitLines(text, "\r\n");
    EXPECT_EQ(lines.size(), row.lines);
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].size(), i + 1 < lines.size() ? 76u : (row.length % 57 == 0 ? 76u : ((row.length % 57) + 2) / 3 * 4));
    EXPECT_EQ(GMimeDecode(text, GMIME_CONTENT_ENCODING_BASE64), bytes);
  }
}

// The vector encoder against the table one: every value of every byte at
// every place of a line, and random lines with both separators.
TEST(EncodeBase64LinesTest, VectorAndTableEncodersAgree) {
  std::string bytes(57 * 256, '\0');
  // Byte i is the line index plus seven times its position in the line. Seven is odd, so across
  // 256 lines each position takes every byte value.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / 57 + i % 57 * 7);
  std::mt19937 rng(5);
  std::string random(57 * 300, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  for (const std::string* input : {&bytes, &random}) {
    for (const std::string separator : {"\r\n", "\n"}) {
      const std::size_t lines = input->size() / 57;
      // The buffer is exactly one 76-character line plus a separator per line, and
      // EncodeBase64Lines must return its end. Unlike WriteBase64Lines, it therefore writes a
      // separator after the last line as well.
      std::string fast(lines * (76 + separator.size()), '\0'), table(fast.size(), '\0');
      EXPECT_EQ(EncodeBase64Lines(input->data(), lines, separator, fast.data()), fast.data() + fast.size());
      EncodeBase64LinesPortable(input->data(), lines, separator, table.data());
      EXPECT_EQ(fast, table);
      // Checking the first line against Base64Encode ties both line encoders to the plain one.
      EXPECT_EQ(fast.substr(0, 76), Base64Encode(input->data(), 57));
    }
  }
}

TEST(QuotedPrintableEncodeTest, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Trailing blanks and tabs are encoded, while inner ones are kept. Every line-end form is
  // written as =0D=0A, never as a hard break, and a soft break after 75 characters keeps each line
  // within 76.
  const Row rows[] = {
      {"trailing blank encoded", "abc ", "abc=20"},
      {"trailing tab encoded", "abc\t", "abc=09"},
      {"inner blank kept", "a b", "a b"},
      {"CR LF", "a\r\nb", "a=0D=0Ab"},
      {"lone LF", "a\nb", "a=0D=0Ab"},
      {"lone CR is a line end too", "a\rb", "a=0D=0Ab"},
      {"equals and high bytes", "=\xC3\xA9\x7F", "=3D=C3=A9=7F"},
      {"76 letters break after 75", std::string(76, 'x'), std::string(75, 'x') + "=\r\nx"},
      {"75 letters fit", std::string(75, 'x'), std::string(75, 'x')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ostringstream out;
    QuotedPrintableEncode(row.in, out);
    EXPECT_EQ(out.str(), row.out);
  }
}

TEST(QuotedPrintableEncodeTest, DecodesThroughGMimeWithinLineLimits) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [name, text] : SampleTexts()) texts.push_back({name, Utf8(text)});
  texts.push_back({"lines", "first line\r\nsecond line \r\n\tthird=line\r\n"});
  std::string mixed;
  // 37 is odd, so the first 256 values of i*37 mod 256 are all different and every byte value
  // occurs.
  for (int i = 0; i < 500; ++i) mixed += static_cast<char>((i * 37) % 256);
  texts.push_back({"all bytes except line ends", mixed});
  for (auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    // CR and LF are removed because the encoder writes a lone one as =0D=0A, which decodes to CRLF
    // and would not match the input.
    if (name == "all bytes except line ends")
      text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
                 text.end());
    std::ostringstream out;
    QuotedPrintableEncode(text, out);
    for (const std::string& line : SplitLines(out.str(), "\r\n")) {
      EXPECT_LE(line.size(), 76u) << line;
      EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_EQ(GMimeDecode(out.str(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE), text);
  }
}

TEST(ExtractEmailAddressesTest, Table) {
  struct Row {
    const char* name;
    std::wstring in;
    std::vector<std::wstring> found;
  };
  const Row rows[] = {
      {"angle brackets", L"John Doe <john.doe@example.com>", {L"john.doe@example.com"}},
      {"two", L"a@b.co, x+tag@sub.y.org", {L"a@b.co", L"x+tag@sub.y.org"}},
      {"specials in local part", L"o'hara!#`{|}~@mail.ie", {L"o'hara!#`{|}~@mail.ie"}},
      {"no dot in domain", L"root@localhost", {}},
      {"none", L"no address here", {}},
      {"empty", L"", {}},
      {"hyphen at label end", L"a@b-.c", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The output is primed with "kept" to show that extraction appends, and that it returns true
    // even when it finds nothing.
    std::vector<std::wstring> out = {L"kept"};
    EXPECT_TRUE(ExtractEmailAddresses(row.in, out));
    std::vector<std::wstring> expected = {L"kept"};
    expected.insert(expected.end(), row.found.begin(), row.found.end());
    EXPECT_EQ(out, expected);
  }
}

// Long runs that almost match make a backtracking matcher retry from every
// position (timings: tests/bench/bench_text_limits).
TEST(ExtractEmailAddressesTest, LongRunsThatAlmostMatch) {
  // 20000 one-letter labels, each followed by a dot. The expected match drops only the final dot.
  std::wstring dotted = L"x@";
  for (int i = 0; i < 20000; ++i) dotted += L"a.";
  const struct {
    const char* name;
    std::wstring in;
    std::vector<std::wstring> found;
  } rows[] = {
      {"no at sign", std::wstring(100000, L'a'), {}},
      {"nothing after the at sign", std::wstring(50000, L'a') + L"@", {}},
      {"domain of many labels ending in a dot", dotted, {dotted.substr(0, dotted.size() - 1)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::wstring> out;
    EXPECT_TRUE(ExtractEmailAddresses(row.in, out));
    EXPECT_EQ(out, row.found);
  }
}

TEST(FixNameAndAddressTest, Table) {
  struct Row {
    const char* name;
    std::wstring inName, inAddress;
    bool extract;
    std::wstring outName, outAddress;
  };
  // Name and address are trimmed, and an empty one is copied from the other, or both become "-".
  // When extract is set and the address is empty, the first address in the name is taken and the
  // name is left unchanged. When none is found, the address copies the name.
  const Row rows[] = {
      {"trim and copy name", L"  John  ", L"", false, L"John", L"John"},
      {"name from address", L"", L" a@b.c\t", false, L"a@b.c", L"a@b.c"},
      {"both empty", L" ", L"", false, L"-", L"-"},
      {"both empty with extract", L"", L"", true, L"-", L"-"},
      {"extract from name", L"John <j@x.org>", L"", true, L"John <j@x.org>", L"j@x.org"},
      {"extract finds nothing", L"John", L"", true, L"John", L"John"},
      {"both present", L"John", L"j@x.org", true, L"John", L"j@x.org"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring name = row.inName, address = row.inAddress;
    FixNameAndAddress(name, address, row.extract);
    EXPECT_EQ(name, row.outName);
    EXPECT_EQ(address, row.outAddress);
  }
}

}  // namespace
}  // namespace OrvaneMIMEEngineCommon
