/*
 * Tests the functions that turn MIME header values into message property values: priority and
 * importance words, the read flag taken from X-Mozilla-Status, the mapping of header names to
 * targets and tags, and the secure-message kind chosen from the top Content-Type. Each test walks
 * a small table of inputs with their expected results, and SCOPED_TRACE tags any failure with the
 * row's input.
 */
#include <gtest/gtest.h>

#include "MIMETestMessages.h"
#include "pstwrite/MIMEToPSTValues.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

TEST(HeaderValuesTest, PriorityImportanceAndMozillaStatus) {
  struct Row {
    const char* value;
    std::int32_t priority;
    std::int32_t importance;
  };
  // Words match regardless of case but must match exactly: "urgent " with a trailing space, "1"
  // and the empty string fall back to priority 0 and importance 1.
  const Row rows[] = {{"urgent", 1, 1},  {"URGENT", 1, 1},     {"non-urgent", -1, 1}, {"Non-Urgent", -1, 1},
                      {"normal", 0, 1},  {"1", 0, 1},          {"urgent ", 0, 1},     {"High", 0, 2},
                      {"high", 0, 2},    {"low", 0, 0},        {"LOW", 0, 0},         {"", 0, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(PriorityFromHeader(r.value), r.priority);
    EXPECT_EQ(ImportanceFromHeader(r.value), r.importance);
  }
  // The rows show 0001 and 8011 reading as set, and 0000, 0010 and non-hex text reading as unset.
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
  // Matching ignores case (SUBJECT, importance), X-Mozilla-Status2 is not taken for
  // X-Mozilla-Status, and Content-Type maps to its own target with tag 0.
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
    // Every row uses the same body, so only the top Content-Type differs between them.
    auto message = pstwritetest::ParseMessage(std::string("Subject: s\nContent-Type: ") + r.type + "\n\n--b--\n");
    ASSERT_TRUE(message);
    EXPECT_EQ(ClassifySecureMessage(message.get()), r.kind);
  }
  // A null message is classed as normal.
  EXPECT_EQ(ClassifySecureMessage(nullptr), SecureMessageNormal);
}

}  // namespace
