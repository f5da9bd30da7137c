#include "pstwrite/MIMEToPSTValues.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "MIMETestMessages.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

const char* const kOneOffHead = "00000000" "812B1FA4BEA310199D6E00DD010F5402" "0000" "0080";

TEST(OneOffEntryIdTest, ExactBytes) {
  EXPECT_EQ(Hex(BuildOneOffEntryId(L"Ann", L"SMTP", L"a@b.c")),
            std::string(kOneOffHead) + "41006E006E000000" "53004D0054005000" "0000" "610040006200" "2E0063000000");
  // Empty strings still get their terminators; characters outside the BMP become surrogate pairs.
  EXPECT_EQ(Hex(BuildOneOffEntryId(L"", L"", L"")), std::string(kOneOffHead) + "000000000000");
  EXPECT_EQ(Hex(BuildOneOffEntryId(L"\U0001F600", L"SMTP", L"x")),
            std::string(kOneOffHead) + "3DD800DE0000" "53004D00540050000000" "78000000");
}

TEST(FlatEntryListTest, EntriesPaddedToFourBytes) {
  // Entries of 5 and 4 bytes: the first is padded with 3 zero bytes, the second needs none.
  const std::vector<std::vector<std::uint8_t>> entries = {{1, 2, 3, 4, 5}, {6, 7, 8, 9}};
  EXPECT_EQ(Hex(BuildFlatEntryList(entries)),
            "02000000" "14000000" "05000000" "0102030405000000" "04000000" "06070809");
  EXPECT_EQ(Hex(BuildFlatEntryList({})), "0000000000000000");
}

TEST(FlatEntryListTest, TwoOneOffEntries) {
  // One-offs of odd UTF-16 length get two bytes of padding: 24 + 2*(2+5+2) = 42 -> 44.
  const auto a = BuildOneOffEntryId(L"A", L"SMTP", L"a@x");
  const auto b = BuildOneOffEntryId(L"Bo", L"SMTP", L"bo@xy");
  ASSERT_EQ(a.size(), 24u + 4 + 10 + 8);
  ASSERT_EQ(b.size(), 24u + 6 + 10 + 12);
  const auto list = BuildFlatEntryList({a, b});
  std::vector<std::uint8_t> expected = {2, 0, 0, 0, 4 + 48 + 4 + 52, 0, 0, 0, 46, 0, 0, 0};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), {0, 0});
  expected.insert(expected.end(), {52, 0, 0, 0});
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(Hex(list), Hex(expected));
}

TEST(HeaderValuesTest, PriorityImportanceAndMozillaStatus) {
  struct Row {
    const char* value;
    std::int32_t priority;
    std::int32_t importance;
  };
  const Row rows[] = {{"urgent", 1, 1},  {"URGENT", 1, 1},     {"non-urgent", -1, 1}, {"Non-Urgent", -1, 1},
                      {"normal", 0, 1},  {"1", 0, 1},          {"urgent ", 0, 1},     {"High", 0, 2},
                      {"high", 0, 2},    {"low", 0, 0},        {"LOW", 0, 0},         {"", 0, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(PriorityFromHeader(r.value), r.priority);
    EXPECT_EQ(ImportanceFromHeader(r.value), r.importance);
  }
  EXPECT_EQ(ReadFlagFromMozillaStatus("0001"), 1u);
  EXPECT_EQ(ReadFlagFromMozillaStatus("0000"), 0u);
  EXPECT_EQ(ReadFlagFromMozillaStatus("8011"), 1u);
  EXPECT_EQ(ReadFlagFromMozillaStatus("0010"), 0u);
  EXPECT_EQ(ReadFlagFromMozillaStatus("zz"), 0u);
}

TEST(HeaderValuesTest, HeaderNamesMapInAnyCase) {
  struct Row {
    const char* name;
    HeaderTarget target;
    std::uint32_t tag;
  };
  const Row rows[] = {
      {"Return-Path", HeaderTarget::StringProperty, 0x1046001F},
      {"SUBJECT", HeaderTarget::StringProperty, 0x0037001F},
      {"Message-ID", HeaderTarget::StringProperty, 0x1035001F},
      {"In-Reply-To", HeaderTarget::StringProperty, 0x1042001F},
      {"References", HeaderTarget::StringProperty, 0x1039001F},
      {"Content-Type", HeaderTarget::ContentType, 0},
      {"Date", HeaderTarget::Date, 0x00390040},
      {"Delivery-Date", HeaderTarget::DeliveryDate, 0x0E060040},
      {"Priority", HeaderTarget::Priority, 0x00260003},
      {"importance", HeaderTarget::Importance, 0x00170003},
      {"X-Mozilla-Status", HeaderTarget::MozillaStatus, 0x0E070003},
      {"X-Mozilla-Status2", HeaderTarget::None, 0},
      {"Received", HeaderTarget::None, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto m = MapHeaderName(r.name);
    EXPECT_EQ(m.target, r.target);
    EXPECT_EQ(m.tag, r.tag);
  }
}

TEST(ClassifySecureMessageTest, ByTopContentType) {
  struct Row {
    const char* type;
    SecureMessageKind kind;
  };
  const Row rows[] = {{"multipart/signed; protocol=\"application/pkcs7-signature\"; boundary=b", SecureMessageSigned},
                      {"application/pkcs7-mime; smime-type=enveloped-data", SecureMessageOpaque},
                      {"application/x-pkcs7-mime", SecureMessageOpaque},
                      {"multipart/mixed; boundary=b", SecureMessageNormal},
                      {"text/plain", SecureMessageNormal}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    auto message = pstwritetest::ParseMessage(std::string("Subject: s\nContent-Type: ") + r.type + "\n\n--b--\n");
    ASSERT_TRUE(message);
    EXPECT_EQ(ClassifySecureMessage(message.get()), r.kind);
  }
  EXPECT_EQ(ClassifySecureMessage(nullptr), SecureMessageNormal);
}

}  // namespace
