// The converter over messages built in memory: stored and synthesised
// headers, the multipart skeleton, body transfer forms, attachments, embedded
// messages, RTF bodies, secure messages, damaged pieces and failed writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "MIMETestSupport.h"
#include "SyntheticMessage.h"
#include "core/ErrorOutput.h"
#include "core/TextConversion.h"
#include "mime/MIMEBodyText.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using mimetest::SyntheticAttachment;
using mimetest::SyntheticMessage;
using ::testing::HasSubstr;
using ::testing::Not;

// Property tags used to build the synthetic messages. Other tests pass raw tags inline. The low
// four hex digits give the value type, which the converter's warnings name (0x0003, 0x000D).
constexpr std::uint32_t kSubject = 0x0037001F;
constexpr std::uint32_t kMessageClass = 0x001A001F;
constexpr std::uint32_t kBody = 0x1000001F;
constexpr std::uint32_t kBodyHtml = 0x10130102;
constexpr std::uint32_t kRtf = 0x10090102;
constexpr std::uint32_t kCodePage = 0x3FDE0003;
constexpr std::uint32_t kHeaders = 0x007D001F;
constexpr std::uint32_t kSentName = 0x0042001F;
constexpr std::uint32_t kSentEmail = 0x0065001F;
constexpr std::uint32_t kSentType = 0x0064001F;
constexpr std::uint32_t kSenderName = 0x0C1A001F;
constexpr std::uint32_t kSenderEmail = 0x0C1F001F;
constexpr std::uint32_t kSenderType = 0x0C1E001F;
constexpr std::uint32_t kSentSmtp = 0x5D02001F;
constexpr std::uint32_t kSenderSmtp = 0x5D01001F;
constexpr std::uint32_t kSubmitTime = 0x00390040;
constexpr std::uint32_t kDisplayName = 0x3001001F;
constexpr std::uint32_t kAddrType = 0x3002001F;
constexpr std::uint32_t kEmail = 0x3003001F;
constexpr std::uint32_t kSmtp = 0x39FE001F;
constexpr std::uint32_t kRecipientType = 0x0C150003;
constexpr std::uint32_t kMethod = 0x37050003;
constexpr std::uint32_t kData = 0x37010102;
constexpr std::uint32_t kMimeTag = 0x370E001F;
constexpr std::uint32_t kFileName = 0x3704001F;
constexpr std::uint32_t kLongFileName = 0x3707001F;
constexpr std::uint32_t kContentId = 0x3712001F;
constexpr std::uint32_t kAttachFlags = 0x7FFD0003;

// Output that does not change between runs.
struct Rendered {
  // Starts at -1 so an unset result cannot be mistaken for the codes 0, 1 and 2 that Convert
  // returns in these tests.
  int result = -1;
  std::string text;
  std::vector<std::string> warnings;
};

// The mbox flag goes to both of the constructor's first two arguments. The Message-ID token is
// fixed to "token" so that whole outputs can be compared, and each recorded loss is formatted by
// LossLine into the text the tests match.
Rendered Render(const std::shared_ptr<pstdb::message>& m, bool mbox = false, bool unicode = true,
                std::int32_t codePage = 1252) {
  PSTMessageToMIMEConverter converter(mbox, mbox, unicode, codePage);
  converter.SetMessageIdToken("token");
  std::ostringstream out;
  Rendered r;
  r.result = converter.Convert(out, m);
  r.text = out.str();
  for (const auto& loss : converter.Warnings().Entries()) r.warnings.push_back(LossLine(loss));
  return r;
}

// Builds the synthetic message and renders it as Unicode with code page 1252.
Rendered Render(const SyntheticMessage& m, bool mbox = false) { return Render(m.Build(), mbox); }

// Silences the diagnostic lines of the converter while a test runs.
class QuietErrors {
 public:
  // Points the global ErrorOutput at a temporary file for as long as the object lives. The
  // destructor restores the saved stream before it closes the sink, so no later write goes to a
  // closed file.
  QuietErrors() : saved_(ErrorOutput), sink_(std::tmpfile()) { ErrorOutput = sink_; }
  ~QuietErrors() {
    ErrorOutput = saved_;
    std::fclose(sink_);
  }

 private:
  FILE* saved_;
  FILE* sink_;
};

// Splits on CR LF only, so it fits the non-mbox form.
std::vector<std::string> Lines(const std::string& text) { return encodertest::SplitLines(text, "\r\n"); }

// Keeps the lines that start with "--" (rfind at 0 is a starts-with test). These are the boundary
// delimiters, so the result is the multipart skeleton in order.
std::vector<std::string> DelimiterLines(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& l : Lines(text))
    if (l.rfind("--", 0) == 0) out.push_back(l);
  return out;
}

// ---------------------------------------------------------------- headers

TEST(IsHeaderLine, OneWordBeforeTheColon) {
  // A header is one word before the colon, with a space allowed before the colon. Two words, no
  // colon, an empty line and an mbox separator line are not headers.
  struct Case {
    const char* line;
    bool header;
  } cases[] = {
      {"Subject: hello", true}, {"Subject : hello", true}, {"X-Two words: no", false},
      {"no colon here", false}, {"", false},               {"From a@b Mon Jan 1 10:00:00 2001", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsHeaderLine(c.line), c.header);
  }
}

TEST(StoredTransportHeaders, FilteredBlocks) {
  // The block is written only if it has both From: and Date:. Content-Type and
  // Content-Transfer-Encoding go with their continuation lines, and MIME-Version is reduced to
  // "1.0" or added at the end. LF becomes CR LF. The walk stops at a blank line or a "--" line and
  // skips lines that are no header. A damaged name drops its field and continuation. A once-only
  // field repeated with the same value, even with the name in another case, is kept once, while
  // differing Subjects and repeated Received lines stay. 8-bit text becomes a UTF-8 B encoded
  // word.
  struct Case {
    const char* name;
    const char* stored;
    bool written;
    const char* expected;
  } cases[] = {
      {"complete: the old MIME structure goes, MIME-Version is normalised",
       "Received: from x by y\r\n\tid 1\r\nFrom: Ann <ann@example.com>\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\n"
       "MIME-Version: 1.0 (Mac OS X Mail)\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"old\"\r\n"
       "Content-Transfer-Encoding: 7bit\r\nSubject: Hello\r\n\r\n",
       true,
       "Received: from x by y\r\n\tid 1\r\nFrom: Ann <ann@example.com>\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\n"
       "MIME-Version: 1.0\r\nSubject: Hello\r\n"},
      {"no Date: nothing written", "From: a@example.com\r\nSubject: x\r\n\r\n", false, ""},
      {"no From: nothing written", "Date: Mon, 1 Jan 2001 10:00:00 +0000\r\n", false, ""},
      {"folded lines kept, MIME-Version added",
       "From: a@example.com\nDate: Mon, 1 Jan 2001 10:00:00 +0000\nSubject: a long\n subject\n", true,
       "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nSubject: a long\r\n subject\r\n"
       "MIME-Version: 1.0\r\n"},
      {"a body line after the blank line is not a header",
       "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nMIME-Version: 1.0\r\n\r\nNote: see below\r\n"
       "Date: in the body\r\n",
       true, "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"},
      {"a boundary line ends the walk; a line that is no header is left out",
       "Microsoft Mail Internet Headers Version 2.0\r\nFrom: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\n"
       "--boundary\r\nX-After: no\r\n",
       true, "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"},
      {"a damaged field name goes with its continuation",
       "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nX-\xe6\x99" "Damaged: v\r\n more\r\nX-Ok: 1\r\n",
       true, "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nX-Ok: 1\r\nMIME-Version: 1.0\r\n"},
      {"a field that may occur once, repeated with the same value, is kept once",
       "Date: Mon, 1 Jan 2001 10:00:00 +0000\r\nFrom: a@example.com\r\ndate: Mon, 1 Jan 2001 10:00:00 +0000\r\n"
       "Received: x\r\nReceived: x\r\nSubject: a\r\nSubject: b\r\n",
       true,
       "Date: Mon, 1 Jan 2001 10:00:00 +0000\r\nFrom: a@example.com\r\nReceived: x\r\nReceived: x\r\n"
       "Subject: a\r\nSubject: b\r\nMIME-Version: 1.0\r\n"},
      {"8-bit text becomes an encoded word",
       "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nSubject: caf\xc3\xa9\r\n", true,
       "From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nSubject: =?utf-8?B?Y2Fmw6k=?=\r\n"
       "MIME-Version: 1.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSTMessageToMIMEConverter converter(false, false, true, 1252);
    std::ostringstream out;
    // The return value and the output are checked together, so a false return must also leave the
    // stream empty.
    EXPECT_EQ(converter.WriteStoredTransportHeaders(out, c.stored), c.written);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(SynthesizedHeaders, EveryLineInOrder) {
  SyntheticMessage m;
  // No stored header block is set, so every header below is built from properties.
  m.props.Str(0x1046001F, L"bounce@example.com")
      .Str(kSentName, L"Ann Example")
      .Str(kSentEmail, L"ann@example.com")
      .Str(kSentType, L"SMTP")
      .Str(kSenderName, L"Assistant")
      .Str(kSenderEmail, L"assistant@example.com")
      .Str(kSenderType, L"SMTP")
      .Str(0x0050001F, L"Bob;Carol")
      .Str(0x3FFC001F, L"bob@example.com,carol@example.com")
      .Time(kSubmitTime, 978343200)
      .Str(kSubject, L"\x01\x04RE: Caf\u00e9")
      .Long(0x00260003, 0xFFFFFFFF)
      .Long(0x00170003, 0)
      .Str(0x1042001F, L"<parent@example.com>")
      .Str(0x1039001F, L"<root@example.com> <parent@example.com>");
  // Rows count from 1 in warnings. The high bits on 0x80000002 still leave it Cc, while the row
  // with 0x10000001 must appear nowhere.
  m.recipients = {
      {{kDisplayName, L"To One"}, {kEmail, L"one@example.com"}, {kAddrType, L"SMTP"}, {kRecipientType, 1u}},
      {{kDisplayName, L"Copy"}, {kEmail, L"/O=ORG/CN=COPY"}, {kAddrType, L"EX"}, {kSmtp, L"copy@example.com"},
       {kRecipientType, 2u}},
      // No type: still someone the message went to.
      {{kDisplayName, L"Untyped"}, {kEmail, L"untyped@example.com"}, {kAddrType, L"SMTP"}},
      {{kDisplayName, L"Hidden"}, {kEmail, L"hidden@example.com"}, {kRecipientType, 3u}},
      // A type outside the three: told, and still someone the message went to.
      {{kDisplayName, L"Type four"}, {kEmail, L"x@example.com"}, {kRecipientType, 4u}},
      // Flagged sent: its type; kept only to send the message again: not one.
      {{kDisplayName, L"Sent copy"}, {kEmail, L"sent@example.com"}, {kRecipientType, 0x80000002u}},
      {{kDisplayName, L"Resend"}, {kEmail, L"again@example.com"}, {kRecipientType, 0x10000001u}},
      // Exchange-only: a name without an address is an empty group.
      {{kDisplayName, L"Exchange Only"}, {kEmail, L"/O=ORG/CN=EX"}, {kAddrType, L"EX"}, {kRecipientType, 2u}},
  };
  const auto r = Render(m);
  ASSERT_EQ(r.result, 0);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "WARNING: recipient row 5: its type 4 is none of To (1), Cc (2) or Bcc (3): written as To"}));
  // Everything before the first Content-Type line is the top-level header block.
  const std::string head = r.text.substr(0, r.text.find("Content-Type:"));
  // Several things are fixed here: the order of the lines; the "\x01\x04" at the front of the
  // subject dropped before encoding; Reply-To pairing the ';'-separated names with the
  // ','-separated addresses in order; one Message-ID number shared with the boundaries; and the
  // raw priority 0xFFFFFFFF with importance 0 giving the three Low lines.
  EXPECT_EQ(head,
            "Return-Path: <bounce@example.com>\r\n"
            "From: \"Ann Example\" <ann@example.com>\r\n"
            "Sender: \"Assistant\" <assistant@example.com>\r\n"
            "To: \"To One\" <one@example.com>,\r\n \"Untyped\" <untyped@example.com>,\r\n \"Type four\" <x@example.com>\r\n"
            "Cc: \"Copy\" <copy@example.com>,\r\n \"Sent copy\" <sent@example.com>,\r\n \"Exchange Only\":;\r\n"
            "Bcc: \"Hidden\" <hidden@example.com>\r\n"
            "Reply-To: \"Bob\" <bob@example.com>,\r\n \"Carol\" <carol@example.com>\r\n"
            "Date: Mon, 01 Jan 2001 10:00:00 +0000\r\n"
            "Delivery-Date: Mon, 01 Jan 2001 10:00:00 +0000\r\n"
            "Received: by localhost (Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic "
            "analysis.); Mon, 01 Jan 2001 10:00:00 +0000\r\n"
            "Subject: =?utf-8?B?UkU6IENhZsOp?=\r\n"
            "Message-ID: <token@2097188>\r\n"
            "Priority: non-urgent\r\n"
            "X-Priority: 5 (Low)\r\n"
            "Importance: Low\r\n"
            "In-Reply-To: <parent@example.com>\r\n"
            "References: <root@example.com> <parent@example.com>\r\n"
            "MIME-Version: 1.0\r\n");
  // GMime must parse the result without a warning.
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
}

TEST(SynthesizedHeaders, SendersWithoutNameOrAddress) {
  struct Case {
    const char* name;
    std::wstring sentName, sentEmail, sentType, senderName, senderEmail;
    const char* expected;
    // Defaults let most rows leave out the last three fields, which follow the expected text in
    // the order sentSmtp, senderSmtp, senderType.
    std::wstring sentSmtp = L"", senderSmtp = L"", senderType = L"";
  } cases[] = {
      {"an address without a name is still written", L"", L"ann@example.com", L"SMTP", L"", L"",
       "From: \"ann@example.com\" <ann@example.com>\r\n"},
      {"an Exchange sender without SMTP address: the name as an empty group", L"Ann", L"/O=ORG/CN=ANN", L"EX",
       L"Ann", L"/O=ORG/CN=ANN", "From: \"Ann\":;\r\n"},
      {"a nameless sender that differs from From", L"Ann", L"ann@example.com", L"", L"", L"robot@example.com",
       "From: \"Ann\" <ann@example.com>\r\nSender: \"robot@example.com\" <robot@example.com>\r\n"},
      {"an Exchange sender with the SMTP address stored beside it", L"Ann", L"/O=ORG/CN=ANN", L"EX", L"Ann",
       L"/O=ORG/CN=ANN", "From: \"Ann\" <ann@example.com>\r\n", L"ann@example.com", L"ann@example.com"},
      {"a sent item whose From has no address takes the sender's", L"Mountain Man", L"", L"", L"Mountain Man",
       L"mm@example.com", "From: \"Mountain Man\" <mm@example.com>\r\n"},
      {"an e-mail address typed EX is written", L"Mountain Man", L"", L"", L"Mountain Man", L"mm@example.com",
       "From: \"Mountain Man\" <mm@example.com>\r\n", L"", L"", L"EX"},
      {"a From without address keeps a sender of another name apart", L"Ann", L"", L"", L"Bob", L"bob@example.com",
       "From: \"Ann\":;\r\nSender: \"Bob\" <bob@example.com>\r\n"},
      {"an Exchange sender of another name with its SMTP address", L"Ann", L"ann@example.com", L"SMTP", L"Bob",
       L"/O=ORG/CN=BOB", "From: \"Ann\" <ann@example.com>\r\nSender: \"Bob\" <bob@example.com>\r\n", L"",
       L"bob@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMessage m;
    m.props.Str(kSubject, L"s");
    if (!c.sentName.empty()) m.props.Str(kSentName, c.sentName);
    if (!c.sentEmail.empty()) m.props.Str(kSentEmail, c.sentEmail);
    if (!c.sentType.empty()) m.props.Str(kSentType, c.sentType);
    if (!c.senderName.empty()) m.props.Str(kSenderName, c.senderName);
    if (!c.senderEmail.empty()) m.props.Str(kSenderEmail, c.senderEmail);
    // The sender type is set when a row names one, or as EX when the sender address has the '/'
    // form used for Exchange addresses in these rows.
    if (!c.senderType.empty() || (!c.senderEmail.empty() && c.senderEmail[0] == L'/'))
      m.props.Str(kSenderType, c.senderType.empty() ? L"EX" : c.senderType);
    if (!c.sentSmtp.empty()) m.props.Str(kSentSmtp, c.sentSmtp);
    if (!c.senderSmtp.empty()) m.props.Str(kSenderSmtp, c.senderSmtp);
    const auto r = Render(m);
    // With only a subject and sender properties set, everything before Subject: is the From and
    // Sender lines.
    EXPECT_EQ(r.text.substr(0, r.text.find("Subject:")), c.expected);
  }
}

TEST(SynthesizedHeaders, PriorityImportanceAndNoDate) {
  struct Case {
    std::uint32_t priority, importance;
    const char* expected;
  } cases[] = {
      {1, 2, "Priority: urgent\r\nX-Priority: 1 (High)\r\nImportance: High\r\n"},
      {2, 5, "Priority: normal\r\nX-Priority: 3 (Normal)\r\nImportance: Normal\r\n"},
  };
  for (const auto& c : cases) {
    SyntheticMessage m;
    // Raw priority and importance values, paired with the three lines expected for each pair.
    m.props.Long(0x00260003, c.priority).Long(0x00170003, c.importance);
    const auto r = Render(m);
    EXPECT_THAT(r.text, HasSubstr(c.expected));
    // No time property gives no Date line, and no subject property gives no Subject line.
    EXPECT_THAT(r.text, Not(HasSubstr("Date:")));
    EXPECT_THAT(r.text, Not(HasSubstr("Subject:")));
  }
}

// Sent, else received, else last changed: a flag set or an edit changes
// only the last.
TEST(SynthesizedHeaders, DateOfSubmitElseDeliveryElseModification) {
  // In each case the first listed tag gets 1000000000 and each later one 60 seconds more. Every
  // case expects 1000000000, so the chosen time is always the first listed tag's. The lists run
  // submit, delivery, modification, which proves that order of preference.
  constexpr std::uint32_t kSubmit = 0x00390040, kDelivery = 0x0E060040, kModified = 0x30080040;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> tags;  // the first at 1000000000, then one minute later each
    const char* date;
  } cases[] = {
      {"submit time first", {kSubmit, kDelivery, kModified}, "Sun, 09 Sep 2001 01:46:40 +0000"},
      {"delivery time before the modification", {kDelivery, kModified}, "Sun, 09 Sep 2001 01:46:40 +0000"},
      {"delivery time alone", {kDelivery}, "Sun, 09 Sep 2001 01:46:40 +0000"},
      {"modification time at last", {kModified}, "Sun, 09 Sep 2001 01:46:40 +0000"},
  };
  // Fixes the zone so that any local-time step still yields the +0000 times expected.
  orvtest::ScopedZone utc("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMessage m;
    std::int64_t when = 1000000000;
    for (const std::uint32_t tag : c.tags) {
      m.props.Time(tag, when);
      when += 60;
    }
    const auto r = Render(m);
    const std::string date = c.date;
    EXPECT_THAT(r.text, HasSubstr("Date: " + date + "\r\nDelivery-Date: " + date + "\r\nReceived: by localhost "
                                  "(Synthesized by Orvane MIME Converter Same as Date. Ignore in case of forensic "
                                  "analysis.); " + date + "\r\n"));
  }
}

TEST(SynthesizedHeaders, SubjectPrefixAndStoredHeaders) {
  SyntheticMessage m;
  m.props.Str(kSubject, L"Lunch")
      .Str(kHeaders, L"From: a@example.com\r\nDate: Mon, 1 Jan 2001 10:00:00 +0000\r\nSubject: Lunch\r\n\r\n");
  const auto msg = m.Build();
  // Stored headers are reused without a prefix...
  EXPECT_EQ(Render(msg).text.rfind("From: a@example.com\r\nDate:", 0), 0u);
  // ...and a prefix makes the block synthesised.
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  std::ostringstream out;
  // Passing a prefix makes the converter build the headers itself, so the subject carries the
  // prefix and the stored From line is gone.
  ASSERT_EQ(converter.Convert(out, msg, std::wstring(L"FW: ")), 0);
  EXPECT_THAT(out.str(), HasSubstr("Subject: FW: Lunch\r\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("From: a@example.com")));
  // A prefix for a message without a subject: the subject read fails.
  SyntheticMessage bare;
  std::ostringstream none;
  // The subject read throws before anything is written, so the stream stays empty.
  EXPECT_ANY_THROW(converter.Convert(none, bare.Build(), std::wstring(L"FW: ")));
  EXPECT_TRUE(none.str().empty());
}

// ---------------------------------------------------------------- structure

TEST(Structure, EmptyAndSingleBodies) {
  SyntheticMessage none;
  none.props.Str(kSubject, L"nothing");
  auto r = Render(none);
  // With no body at all the message ends with its headers and an empty text/plain part.
  EXPECT_THAT(r.text, ::testing::EndsWith("MIME-Version: 1.0\r\nContent-Type: text/plain;charset=\"utf-8\"\r\n\r\n"));

  SyntheticMessage html;
  html.props.Bin(kBodyHtml, mimetest::Bytes("<p>hi</p>"));
  r = Render(html);
  // Without an Internet code page the single HTML part names no charset.
  EXPECT_THAT(r.text, HasSubstr("Content-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<p>hi</p>\r\n"));

  // A null message returns 2 and writes nothing.
  EXPECT_EQ(Render(std::shared_ptr<pstdb::message>()).result, 2);
  EXPECT_TRUE(Render(std::shared_ptr<pstdb::message>()).text.empty());

  // In mbox the entry's own blank line follows the message's empty body:
  // a reader drops it and keeps the blank line that ends the header block.
  r = Render(none, true);
  // The mbox form uses LF, and ends with three LFs: the end of the header block, the empty body
  // and the entry's own blank line.
  EXPECT_THAT(r.text, ::testing::EndsWith("Content-Type: text/plain;charset=\"utf-8\"\n\n\n"));
  // The GMime check skips the From separator line and the final LF of the entry.
  EXPECT_THAT(mimetest::GMimeWarnings(r.text.substr(r.text.find('\n') + 1, r.text.size() - r.text.find('\n') - 2)),
              ::testing::IsEmpty());
}

TEST(Structure, AlternativeRelatedMixedInOrder) {
  SyntheticMessage m;
  // The HTML refers to cid:two, one of the two attachments given a Content-ID below.
  m.props.Str(kBody, L"text").Bin(kBodyHtml, mimetest::Bytes("<img src=\"cid:two\">")).Long(kCodePage, 65001);
  const std::wstring names[] = {L"one", L"two", L"three", L"four"};
  for (int i = 0; i < 4; ++i) {
    SyntheticAttachment a;
    a.props.Long(kMethod, 1).Bin(kData, mimetest::Utf16(names[i])).Str(kFileName, names[i] + L".bin");
    // two and four get Content-IDs and go inline under related, while one and three stay in mixed.
    if (i % 2 == 1) a.props.Str(kContentId, names[i]);
    m.attachments.push_back(a);
  }
  SyntheticAttachment hidden;
  // Flag value 2 hides this attachment, so it must not appear anywhere in the output.
  hidden.props.Long(kMethod, 1).Long(kAttachFlags, 2).Bin(kData, mimetest::Bytes("hidden")).Str(kFileName, L"h.bin");
  m.attachments.push_back(hidden);
  const auto r = Render(m);
  ASSERT_EQ(r.result, 0);
  const std::string n = "2097188";
  EXPECT_THAT(r.text, HasSubstr("Content-Type: multipart/related;\r\n boundary=\"----=_NEXTPART_RELATED_" + n + "\""));
  // mixed opens, then related, which holds an alternative of text and HTML, then two inline parts.
  // After related closes, mixed holds the two plain attachments and closes.
  EXPECT_EQ(DelimiterLines(r.text), (std::vector<std::string>{
                                        "------=_NEXTPART_MIXED_" + n,
                                        "------=_NEXTPART_RELATED_" + n,
                                        "------=_NEXTPART_ALTERNATE_" + n,
                                        "------=_NEXTPART_ALTERNATE_" + n,
                                        "------=_NEXTPART_ALTERNATE_" + n + "--",
                                        "------=_NEXTPART_RELATED_" + n,
                                        "------=_NEXTPART_RELATED_" + n,
                                        "------=_NEXTPART_RELATED_" + n + "--",
                                        "------=_NEXTPART_MIXED_" + n,
                                        "------=_NEXTPART_MIXED_" + n,
                                        "------=_NEXTPART_MIXED_" + n + "--",
                                    }));
  // Content-ID attachments first (in reverse table order), then the others.
  const auto four = r.text.find("filename= \"four.bin\""), two = r.text.find("filename= \"two.bin\""),
             one = r.text.find("filename= \"one.bin\""), three = r.text.find("filename= \"three.bin\"");
  EXPECT_LT(four, two);
  EXPECT_LT(two, one);
  EXPECT_LT(one, three);
  EXPECT_THAT(r.text, HasSubstr("Content-Disposition:inline; filename= \"two.bin\"\r\nContent-ID: <two>\r\n"));
  EXPECT_THAT(r.text, Not(HasSubstr("h.bin")));
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
  EXPECT_TRUE(mimetest::LineProblems(r.text).empty());
  // The same message again: the same boundaries (the node id).
  EXPECT_EQ(Render(m).text, r.text);
}

TEST(Structure, OnlyInvisibleAttachmentsMakeNoMultipart) {
  SyntheticMessage m;
  m.props.Str(kBody, L"text");
  SyntheticAttachment hidden;
  hidden.props.Long(kMethod, 1).Long(kAttachFlags, 2).Bin(kData, mimetest::Bytes("x"));
  m.attachments.push_back(hidden);
  const auto r = Render(m);
  EXPECT_THAT(r.text, Not(HasSubstr("multipart")));
  // The hidden attachment leaves a single text part with no multipart wrapper.
  EXPECT_THAT(r.text, HasSubstr("Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\ntext\r\n"));
}

TEST(BodyText, TransferFormFollowsTheContent) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* encoding;
  } cases[] = {
      {"ASCII", "plain\nlines\r\n", "7bit"},
      {"8-bit", "caf\xc3\xa9", "8bit"},
      {"NUL inside", std::string("a\0b", 3), "quoted-printable"},
      {"a line of 1200 octets", std::string(1200, 'x') + "\nshort", "quoted-printable"},
      {"terminators at the end are dropped", std::string("end\0\0", 5), "7bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string encoding, content;
    EncodeBodyText(c.bytes, "\r\n", encoding, content);
    EXPECT_EQ(encoding, c.encoding);
    // A header and a blank line in front make the encoded body a message that LineProblems can
    // check.
    EXPECT_TRUE(mimetest::LineProblems("H: v\r\n\r\n" + content).empty());
    // The expected text is the input with CR LF line ends and no trailing NULs. Quoted-printable
    // content is decoded by GMime before the comparison.
    std::string want = NormalizeLineEnds(c.bytes, "\r\n");
    while (!want.empty() && want.back() == '\0') want.pop_back();
    const std::string decoded =
        encoding == "quoted-printable" ? encodertest::GMimeDecode(content, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE)
                                       : content;
    EXPECT_EQ(decoded, want);
  }
}

TEST(BodyText, EveryKindOfLineEndBecomesTheFormsNewline) {
  const std::string longLine(300, 'x');
  struct Case {
    const char* name;
    std::string in;
    std::string crlf;
  } cases[] = {
      {"none", "plain", "plain"},
      {"empty", "", ""},
      {"CR LF, LF and CR", "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd"},
      {"CR CR LF is two ends", "a\r\r\nb", "a\r\n\r\nb"},
      {"LF CR is two ends", "a\n\rb", "a\r\n\r\nb"},
      {"ends at the edges", "\nmid\r", "\r\nmid\r\n"},
      {"CR only, long lines", longLine + "\r" + longLine + "\r" + longLine,
       longLine + "\r\n" + longLine + "\r\n" + longLine},
      {"LF only after a CR LF", "a\r\n" + longLine + "\n" + longLine + "\nb",
       "a\r\n" + longLine + "\r\n" + longLine + "\r\nb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeLineEnds(c.in, "\r\n"), c.crlf);
    std::string lf = c.crlf;
    // The LF-form expectation comes from replacing each CR LF of the CR LF expectation.
    for (std::size_t at; (at = lf.find("\r\n")) != std::string::npos;) lf.replace(at, 2, "\n");
    EXPECT_EQ(NormalizeLineEnds(c.in, "\n"), lf);
  }
}

TEST(RtfBody, HtmlPartWithTheFormsLineEndsAndQuotingOnlyInMbox) {
  SyntheticMessage m;
  m.props.Str(kSubject, L"rtf")
      .Str(kBody, L"From here on\r\nplain")
      .Bin(kRtf, ltptest::mela_stream("{\\rtf1\\ansi From here on\\par second line\\par}"));
  // The RTF body turns into an HTML part beside the plain text, in multipart/alternative.
  const auto eml = Render(m);
  ASSERT_EQ(eml.result, 0);
  EXPECT_THAT(eml.text, HasSubstr("Content-Type: multipart/alternative;"));
  EXPECT_THAT(eml.text, HasSubstr("Content-Type: text/html;charset=\"UTF-8\""));
  EXPECT_TRUE(mimetest::LineProblems(eml.text).empty());
  EXPECT_THAT(eml.text, Not(HasSubstr("\n>From")));
  const auto mbox = Render(m, true);
  EXPECT_EQ(mbox.text.rfind("From - ", 0), 0u);
  EXPECT_THAT(mbox.text, HasSubstr("\n>From here on\n"));
  // Apart from the separator, the quoting and the blank line that ends the
  // entry (a reader drops it), the two forms are one message.
  std::string lf;
  // Strips CRs from the EML, drops the mbox separator line and one final LF, and undoes the
  // quoting, so that any other difference between the two forms fails the test.
  for (char c : eml.text)
    if (c != '\r') lf += c;
  std::string entry = mbox.text.substr(mbox.text.find('\n') + 1);
  ASSERT_TRUE(entry.ends_with("\n\n"));
  entry.pop_back();
  EXPECT_EQ(encodertest::UnquoteMboxrd(entry), lf);

  // Bytes that are no RTF document: no HTML part, and no picture parts either.
  SyntheticMessage notRtf;
  // The bytes hold an RTF picture control word but are no RTF document, so neither an HTML part
  // nor a picture part may come from them.
  notRtf.props.Str(kBody, L"text").Bin(kRtf, ltptest::mela_stream("plain words, no RTF {\\pict\\pngblip 0011}"));
  const auto r = Render(notRtf);
  EXPECT_THAT(r.text, Not(HasSubstr("text/html")));
  EXPECT_THAT(r.text, Not(HasSubstr("multipart")));
}

// ---------------------------------------------------------------- attachments

TEST(Attachments, NamesTypesAndMissingMethod) {
  SyntheticMessage m;
  m.props.Str(kBody, L"see attached");
  // No method but data present: written as an attachment by value. The display name becomes the
  // name= parameter with its quotes backslash-escaped, and the long file name becomes filename.
  SyntheticAttachment ascii;  // no method, but data: by value
  ascii.props.Bin(kData, mimetest::Bytes("abc")).Str(kMimeTag, L"text/x-note").Str(kDisplayName, L"Note \"1\"")
      .Str(kLongFileName, L"note.txt");
  SyntheticAttachment japanese;
  // A MIME tag that is not a type falls back to application/octet-stream. The Japanese file name
  // goes out as a percent-encoded UTF-8 filename* parameter.
  japanese.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes("png")).Str(kMimeTag, L"not a type")
      .Str(kLongFileName, L"\u65e5\u672c.png");
  SyntheticAttachment nothing;  // neither method nor data: skipped with a warning
  nothing.props.Str(kFileName, L"ghost.bin");
  SyntheticAttachment ole;  // an OLE object without its storage: nothing to write, told
  ole.props.Long(kMethod, 6).Str(kFileName, L"ole.bin");
  m.attachments = {ascii, japanese, nothing, ole};
  QuietErrors quiet;
  const auto r = Render(m);
  ASSERT_EQ(r.result, 0);
  EXPECT_THAT(r.text, HasSubstr("Content-Type: text/x-note; name= \"Note \\\"1\\\"\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "Content-Disposition:attachment; filename= \"note.txt\"\r\n\r\nYWJj\r\n"));
  EXPECT_THAT(r.text, HasSubstr("Content-Type: application/octet-stream\r\n"
                                "Content-Transfer-Encoding: base64\r\n"
                                "Content-Disposition:attachment; filename*=utf-8''%E6%97%A5%E6%9C%AC.png\r\n"));
  EXPECT_THAT(r.text, Not(HasSubstr("ghost")));
  // The two warnings name the attachments by table position, counting from 1, so the OLE object is
  // attachment 4.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_THAT(r.warnings[0], HasSubstr("neither a method nor data"));
  EXPECT_EQ(r.warnings[1],
            "WARNING: attachment 4 (ole.bin): its method 6 says it holds an OLE object, but it has no data: left out");
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
  // Two parts and the body: the OLE attachment has none.
  EXPECT_EQ(DelimiterLines(r.text).size(), 4u);
}

// An attachment that gives nothing to write makes no part: an empty part
// shows as a nameless attachment. One whose method says it holds data is told.
TEST(Attachments, NothingToWriteMakesNoPart) {
  struct Case {
    const char* name;
    std::function<void(SyntheticAttachment&)> fill;
    std::vector<std::string> warnings;
  } cases[] = {
      {"OLE object without its storage",
       [](SyntheticAttachment& a) { a.props.Long(kMethod, 6).Str(kDisplayName, L"Picture"); },
       {"WARNING: attachment 1 (Picture): its method 6 says it holds an OLE object, but it has no data: left out"}},
      {"by reference", [](SyntheticAttachment& a) { a.props.Long(kMethod, 2).Str(kLongFileName, L"far.doc"); }, {}},
      {"by value without data", [](SyntheticAttachment& a) { a.props.Long(kMethod, 1).Str(kFileName, L"none"); },
       {"WARNING: attachment 1 (none): its method 1 says it holds bytes, but it has no data: left out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMessage m;
    m.props.Str(kBody, L"text");
    SyntheticAttachment empty, kept;
    // The first attachment is the one with nothing to write. The second always has data, so each
    // case expects exactly one attachment part.
    c.fill(empty);
    kept.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes("abc")).Str(kFileName, L"kept.txt");
    m.attachments = {empty, kept};
    const auto r = Render(m);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.warnings, c.warnings);
    for (const auto& line : DelimiterLines(r.text)) {
      // Each opening delimiter, being one that does not end in "--", must be followed by part
      // headers. A blank line right after it would be a part without headers, which readers show
      // as a nameless attachment.
      if (line.size() < 2 || line.compare(line.size() - 2, 2, "--") != 0) {
        EXPECT_THAT(r.text, Not(HasSubstr(line + "\r\n\r\n")));
      }
    }
    // One opening delimiter for the body, one for kept.txt, and the closing one.
    EXPECT_EQ(DelimiterLines(r.text).size(), 3u);
    EXPECT_EQ(mimetest::GMimeFileNames(r.text), std::vector<std::string>{"kept.txt"});
  }
}

// An OLE object (the pictures of an Outlook RTF message) goes as the storage
// it is kept in, named by its file name, else its display name, else by
// default; another writer may keep the storage as binary.
TEST(Attachments, OleObjectsGoAsTheirStorage) {
  // The byte pattern hardly repeats, so bytes from a wrong place or in a wrong order break the
  // byte comparison.
  mimetest::bytes storage(20000);  // more than one data block
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  struct Case {
    const char* name;
    std::function<void(mimetest::PropertySet&)> fill;
    std::string displayName;
    std::string fileName;
  } cases[] = {
      {"file and display names",
       [](mimetest::PropertySet& p) {
         p.Str(kDisplayName, L"Picture (Device Independent Bitmap)").Str(kLongFileName, L"ATT51928");
       },
       "Picture (Device Independent Bitmap)", "ATT51928"},
      {"the display name alone", [](mimetest::PropertySet& p) { p.Str(kDisplayName, L"Picture (Metafile)"); },
       "Picture (Metafile)", "Picture (Metafile)"},
      {"the short file name alone", [](mimetest::PropertySet& p) { p.Str(kFileName, L"ATT00001"); }, "ATT00001",
       "ATT00001"},
      {"no name", [](mimetest::PropertySet&) {}, "OLE object", "OLE object"},
  };
  // Each naming case runs with the storage stored as an object and again as plain binary data.
  for (const bool binary : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (binary ? ", kept as binary" : ""));
      SyntheticMessage m;
      m.props.Str(kBody, L"text");
      SyntheticAttachment ole;
      ole.props.Long(kMethod, 6);
      if (binary)
        ole.props.Bin(kData, storage);
      else
        ole.props.Object(kData, storage);
      c.fill(ole.props);
      m.attachments = {ole};
      const auto r = Render(m);
      ASSERT_EQ(r.result, 0);
      EXPECT_TRUE(r.warnings.empty());
      EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
      // The name= parameter is the display name, else the short file name, else "OLE object". The
      // file name prefers the long file name, then the display name, then the short one.
      EXPECT_THAT(r.text, HasSubstr("Content-Type: application/octet-stream; name= \"" + c.displayName + "\"\r\n"));
      EXPECT_EQ(mimetest::GMimeFileNames(r.text), std::vector<std::string>{c.fileName});
      EXPECT_EQ(mimetest::GMimeAttachmentBytes(r.text, c.fileName), std::string(storage.begin(), storage.end()));
    }
  }
}

// Readers parse the body of a message/* part (a delivery report's fields, a
// message) and allow it only 7bit, 8bit or binary: base64 there made delivery
// reports unreadable. Data that cannot travel as text keeps its type in
// X-Original-Content-Type and goes as application/octet-stream.
const std::string kReport =
    "Reporting-MTA: dns; mx.example.org\n\nFinal-Recipient: rfc822; ann@example.org\nAction: failed\nStatus: 5.1.1\n";

TEST(Attachments, MessageTypesTravelAsText) {
  struct Case {
    const char* name;
    const wchar_t* type;
    std::string data;
    bool mbox;
    std::string part;  // from the part's Content-Type line on
  };
  const std::string longLine(999, 'x');
  // Each expectation starts at the part's Content-Type line, or further on when only the body
  // matters. Data with a NUL, a line of 999 octets, 8-bit bytes under a type allowing only 7bit,
  // or this message's own delimiter lines goes out as base64 octet-stream. Its type is kept as
  // given, case included, in X-Original-Content-Type. A line that only starts like a delimiter
  // stays 7bit.
  const Case cases[] = {
      {"a delivery report: 7bit, CR LF line ends", L"message/delivery-status", kReport, false,
       "Content-Type: message/delivery-status\r\nContent-Transfer-Encoding: 7bit\r\nContent-Disposition:attachment\r\n"
       "\r\nReporting-MTA: dns; mx.example.org\r\n\r\nFinal-Recipient: rfc822; ann@example.org\r\nAction: failed\r\n"
       "Status: 5.1.1\r\n\r\n--"},
      {"8-bit text: 8bit; lone CRs end lines", L"message/disposition-notification",
       "Reporting-UA: caf\xC3\xA9\rFinal-Recipient: rfc822; a@b\r\n", false,
       "Content-Type: message/disposition-notification\r\nContent-Transfer-Encoding: 8bit\r\n"
       "Content-Disposition:attachment\r\n\r\nReporting-UA: caf\xC3\xA9\r\nFinal-Recipient: rfc822; a@b\r\n\r\n--"},
      {"in an mbox entry: LF line ends and mboxrd quoting", L"message/rfc822", "Subject: a\r\n\r\nFrom here\r\n", true,
       "Content-Type: message/rfc822\nContent-Transfer-Encoding: 7bit\nContent-Disposition:attachment\n\n"
       "Subject: a\n\n>From here\n\n--"},
      // The line end before a delimiter belongs to the delimiter: the part's
      // own last line ends, blank lines included, all stay.
      {"a report ending in a blank line keeps it", L"message/delivery-status",
       "Reporting-MTA: dns; x\r\n\r\nFinal-Recipient: rfc822; a@b\r\nStatus: 5.0.0\r\n\r\n", false,
       "Content-Disposition:attachment\r\n\r\nReporting-MTA: dns; x\r\n\r\nFinal-Recipient: rfc822; a@b\r\n"
       "Status: 5.0.0\r\n\r\n\r\n--"},
      {"a last line without its line end gets none", L"message/disposition-notification", "Reporting-UA: x", false,
       "Content-Disposition:attachment\r\n\r\nReporting-UA: x\r\n--"},
      {"a NUL byte: octet-stream in base64", L"message/delivery-status", std::string("a\0b", 3), false,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
       "X-Original-Content-Type: message/delivery-status\r\nContent-Disposition:attachment\r\n\r\nYQBi\r\n\r\n"},
      {"a line of 999 octets: octet-stream", L"Message/RFC822", "Subject: a\r\n\r\n" + longLine, false,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
       "X-Original-Content-Type: Message/RFC822\r\n"},
      {"8-bit data where only 7bit is allowed: octet-stream", L"message/partial", "caf\xC3\xA9", false,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
       "X-Original-Content-Type: message/partial\r\n"},
      // A message we wrote for another message of the same id, attached here: its
      // delimiter lines as text would end this message's parts.
      {"our own delimiters inside: octet-stream", L"message/rfc822",
       "Subject: a\r\nContent-Type: multipart/mixed; boundary=\"----=_NEXTPART_MIXED_2097188\"\r\n\r\n"
       "------=_NEXTPART_MIXED_2097188\r\n\r\nx\r\n------=_NEXTPART_MIXED_2097188--\r\n",
       false,
       "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
       "X-Original-Content-Type: message/rfc822\r\n"},
      {"a line that only looks like one: 7bit", L"message/rfc822", "Subject: a\r\n\r\n------=_NEXTPAR\r\n", false,
       "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMessage m;
    m.props.Str(kBody, L"see attached");
    SyntheticAttachment report;
    report.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes(c.data)).Str(kMimeTag, c.type);
    m.attachments = {report};
    const auto r = Render(m, c.mbox);
    ASSERT_EQ(r.result, 0);
    EXPECT_THAT(r.text, HasSubstr(c.part));
    // The mbox form has a separator line and LF line ends, so GMime checks only the other form.
    if (!c.mbox) {
      EXPECT_THAT(mimetest::GMimeWarnings(r.text), ::testing::IsEmpty());
    }
  }
}

TEST(Attachments, DeliveryReportReadByPythonEmail) {
  // Without the interpreter at that path the test is skipped rather than failed.
  if (std::system("/usr/bin/python3 -c 'import email' 2>/dev/null") != 0) GTEST_SKIP() << "/usr/bin/python3 missing";
  SyntheticMessage m;
  m.props.Str(kSubject, L"Undeliverable").Str(kBody, L"Delivery has failed.");
  SyntheticAttachment report;
  report.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes(kReport)).Str(kMimeTag, L"message/delivery-status");
  m.attachments = {report};
  orvtest::TempDir tmp;
  const auto eml = tmp.path() / "report.eml", fields = tmp.path() / "fields.txt";
  std::ofstream(eml, std::ios::binary) << Render(m).text;
  // Every part without a defect; the report's blocks as the reader sees them.
  const std::string script =
      "import email, email.policy, sys\n"
      "msg = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "out = open(sys.argv[2], 'w')\n"
      "for part in msg.walk():\n"
      "    out.write('%s %s\\n' % (part.get_content_type(), [type(d).__name__ for d in part.defects]))\n"
      "    if part.get_content_type() == 'message/delivery-status':\n"
      "        for block in part.get_payload():\n"
      "            out.write('  %s\\n' % sorted(block.items()))\n";
  std::ofstream(tmp.path() / "read.py") << script;
  const std::string command = "/usr/bin/python3 \"" + (tmp.path() / "read.py").string() + "\" \"" + eml.string() +
                              "\" \"" + fields.string() + "\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // The walk also visits the report's two field blocks. They carry no Content-Type of their own
  // and so read as text/plain. An empty list on every line means no part had a defect.
  EXPECT_EQ(orvtest::ReadFile(fields),
            "multipart/mixed []\n"
            "text/plain []\n"
            "message/delivery-status []\n"
            "  [('Reporting-MTA', 'dns; mx.example.org')]\n"
            "  [('Action', 'failed'), ('Final-Recipient', 'rfc822; ann@example.org'), ('Status', '5.1.1')]\n"
            "text/plain []\n"
            "text/plain []\n");
}

// A name from a damaged file can be thousands of characters: it is split
// into numbered pieces so that no line passes 998 octets, and reads back whole.
TEST(Attachments, LongNamesStayWithinTheLineLimit) {
  struct Case {
    const char* name;
    std::wstring fileName;
    bool split;
  } cases[] = {
      {"ASCII name of ordinary length", std::wstring(120, L'a') + L".txt", false},
      {"ASCII name past the limit", std::wstring(2000, L'b') + L" \"x\".txt", true},
      {"Japanese name past the limit", std::wstring(400, L'\u65e5') + L".png", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMessage m;
    m.props.Str(kBody, L"text");
    SyntheticAttachment a;
    a.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes("abc")).Str(kDisplayName, c.fileName)
        .Str(kLongFileName, c.fileName);
    m.attachments = {a};
    const auto r = Render(m);
    ASSERT_EQ(r.result, 0);
    EXPECT_THAT(mimetest::LineProblems(r.text), ::testing::IsEmpty());
    EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
    EXPECT_EQ(r.text.find("filename*0*=utf-8''") != std::string::npos, c.split);
    const std::string utf8 = OrvaneStringUtilities::WStringToUTF8(c.fileName);
    // GMime must join the pieces back into the whole UTF-8 name.
    EXPECT_EQ(mimetest::GMimeFileNames(r.text), std::vector<std::string>{utf8});
  }
}

TEST(Attachments, ADamagedAttachmentIsLeftOutWholeAndNamed) {
  SyntheticMessage m;
  m.props.Str(kBody, L"text");
  SyntheticAttachment good;
  good.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes("good")).Str(kFileName, L"good.bin");
  SyntheticAttachment broken;
  broken.props.Long(kMethod, 1).Bin(kData, mimetest::bytes(5000, 7)).Str(kFileName, L"broken.bin");
  // With its data unreadable, the broken attachment is left out whole, name included, and is
  // warned as attachment 1. good.bin after it is still written.
  broken.dropDataSubnode = true;
  m.attachments = {broken, good};
  QuietErrors quiet;
  const auto r = Render(m);
  ASSERT_EQ(r.result, 0);
  EXPECT_THAT(r.text, Not(HasSubstr("broken.bin")));
  EXPECT_THAT(r.text, HasSubstr("good.bin"));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_THAT(r.warnings[0], HasSubstr("WARNING: attachment 1 (broken.bin): "));
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
}

TEST(DamagedPieces, EachIsLeftOutAndNamedAndTheRestIsSound) {
  struct Case {
    const char* name;
    std::function<void(SyntheticMessage&)> damage;
    const char* warning;
    const char* absent;
    const char* present = "";
  };
  const Case cases[] = {
      {"a text body whose data is missing",
       [](SyntheticMessage& m) {
         // A 2000-character body whose value data is dropped: the body is left out and none of its
         // x's appear.
         m.props.Str(kBody, std::wstring(2000, L'x'));
         m.dropValueSubnodes = true;
       },
       "WARNING: property 0x1000001F (text body): ", "xxxxxxxx"},
      {"an embedded message whose data object is too short",
       [](SyntheticMessage& m) {
         SyntheticAttachment a;
         // The data is added by id and type separately: type 0x000D with only 2 bytes, too short
         // for an embedded message.
         a.props.Long(kMethod, 5).Add(0x3701, 0x000D, {1, 2}).Str(kFileName, L"inner.msg");
         m.attachments.push_back(a);
       },
       "WARNING: attachment 2 (inner.msg): attachment 0x45: embedded-message data object has 2 bytes",
       "message/rfc822"},
      {"attachment data stored with the object type, naming no node",
       [](SyntheticMessage& m) {
         SyntheticAttachment a;
         // Object-typed data that names no node is written as the bytes it holds, and its base64
         // must appear in the output.
         a.props.Long(kMethod, 1).Add(0x3701, 0x000D, mimetest::Bytes("data, not a reference")).Str(kFileName,
                                                                                                  L"kept.bin");
         m.attachments.push_back(a);
       },
       "WARNING: attachment 2 (kept.bin): its method 1 holds its data stored with type 0x000D (object): written as "
       "the bytes it holds",
       "X-Not-Written", "ZGF0YSwgbm90IGEgcmVmZXJlbmNl"},
      {"attachment data stored with a type that holds no data",
       [](SyntheticMessage& m) {
         SyntheticAttachment a;
         // The data tag carries a 32-bit integer type, which holds no bytes, so the attachment is
         // left out.
         a.props.Long(kMethod, 1).Long(0x37010003, 7).Str(kFileName, L"number.bin");
         m.attachments.push_back(a);
       },
       "WARNING: attachment 2 (number.bin): its method 1: its data is stored with type 0x0003 (32-bit integer), "
       "which holds no data: left out",
       "number.bin"},
      {"an attachment by value without data",
       [](SyntheticMessage& m) {
         SyntheticAttachment a;
         a.props.Long(kMethod, 1).Str(kFileName, L"gone.bin");
         m.attachments.push_back(a);
       },
       "WARNING: attachment 2 (gone.bin): its method 1 says it holds bytes, but it has no data: left out", "gone.bin"},
      {"an embedded message without data",
       [](SyntheticMessage& m) {
         SyntheticAttachment a;
         a.props.Long(kMethod, 5).Str(kFileName, L"inner.msg");
         m.attachments.push_back(a);
       },
       "WARNING: attachment 2 (inner.msg): its method 5 says it holds a message, but it has no data: left out",
       "message/rfc822"},
      {"no recipient table, though the message names recipients",
       [](SyntheticMessage& m) { m.props.Str(0x0E04001F, L"Bob Example"); },
       "WARNING: recipient table: it is missing, but the message names recipients (\"Bob Example\"): they were left "
       "out",
       "To:"},
      {"a recipient table that is no table",
       [](SyntheticMessage& m) { m.garbageRecipientTable = true; },
       "WARNING: recipient table: ", "To:"},
      {"one recipient row of two that cannot be read",
       [](SyntheticMessage& m) {
         // The second row cannot be read and is dropped, while the first still gives a To line,
         // right before Subject.
         m.recipients = {{{0x3001001F, L"Good Person"}, {0x3003001F, L"good@example.com"}, {0x0C150003, 1u}},
                         {{0x3001001F, 0x7FE0u}, {0x3003001F, L"lost@example.com"}, {0x0C150003, 1u}}};
       },
       "WARNING: recipient row 2: ", "lost@example.com",
       "To: \"Good Person\" <good@example.com>\r\nSubject: damaged\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticMessage m;
    // Every case starts from a message with an HTML body and one good attachment, so a damaged
    // attachment added later is attachment 2. Each case must give exactly one warning, leave out
    // its absent text, keep its present text, and still carry the body and good.bin.
    m.props.Str(kSubject, L"damaged").Bin(kBodyHtml, mimetest::Bytes("<p>still here</p>"));
    SyntheticAttachment good;
    good.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes("good")).Str(kFileName, L"good.bin");
    m.attachments.push_back(good);
    c.damage(m);
    QuietErrors quiet;
    const auto r = Render(m);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_THAT(r.warnings[0], HasSubstr(c.warning));
    EXPECT_THAT(r.text, Not(HasSubstr(c.absent)));
    EXPECT_THAT(r.text, HasSubstr(c.present));
    EXPECT_THAT(r.text, HasSubstr("<p>still here</p>"));
    EXPECT_THAT(r.text, HasSubstr("good.bin"));
    EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
    EXPECT_TRUE(mimetest::LineProblems(r.text).empty());
  }
}

// Level n carries one embedded attachment holding level n-1. Level 0 has none, so Nested(2) makes
// three messages.
std::shared_ptr<SyntheticMessage> Nested(int levels) {
  auto inner = std::make_shared<SyntheticMessage>();
  inner->props.Str(kSubject, L"level " + std::to_wstring(levels)).Str(kBody, L"body");
  if (levels > 0) {
    SyntheticAttachment a;
    a.embedded = Nested(levels - 1);
    inner->attachments.push_back(a);
  }
  return inner;
}

TEST(EmbeddedMessages, EachLevelHasItsOwnBoundariesAndDeepNestingStops) {
  // Every embedded message here has the same node id at every level.
  auto two = Nested(2);
  auto r = Render(*two);
  ASSERT_EQ(r.result, 0);
  // The outer message uses the plain number. Embedded levels take their boundary and Message-ID
  // from another number with a suffix, so levels with the same node id do not share delimiters.
  EXPECT_THAT(r.text, HasSubstr("boundary=\"----=_NEXTPART_MIXED_2097188\""));
  EXPECT_THAT(r.text, HasSubstr("boundary=\"----=_NEXTPART_MIXED_36_1\""));
  EXPECT_THAT(r.text, HasSubstr("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n"));
  EXPECT_THAT(r.text, HasSubstr("Message-ID: <token@36.2>"));
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());

  QuietErrors quiet;
  // The outer message is level 40, and the nesting limit of 32 is reached at level 8. Level 8's
  // subject is written, but nothing of level 7 is, and a single warning is given.
  auto deep = Nested(40);
  r = Render(*deep);
  ASSERT_EQ(r.result, 0);
  EXPECT_THAT(r.text, HasSubstr("Subject: level 8\r\n"));  // level 40 - 32
  EXPECT_THAT(r.text, Not(HasSubstr("Subject: level 7\r\n")));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_THAT(r.warnings[0], HasSubstr("nest deeper than 32"));
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
}

// ---------------------------------------------------------------- secure messages

SyntheticMessage SecureMessage(const std::wstring& cls, const std::wstring& tag, const std::wstring& name,
                               const std::string& data, int attachments = 1) {
  // Every attachment gets the same data. Tag and file name are set only when given, so cases can
  // leave them out.
  SyntheticMessage m;
  m.props.Str(kMessageClass, cls).Str(kSubject, L"secure").Str(kSentName, L"Ann").Str(kSentEmail, L"ann@example.com");
  for (int i = 0; i < attachments; ++i) {
    SyntheticAttachment a;
    a.props.Long(kMethod, 1).Bin(kData, mimetest::Bytes(data));
    if (!tag.empty()) a.props.Str(kMimeTag, tag);
    if (!name.empty()) a.props.Str(kFileName, name);
    m.attachments.push_back(a);
  }
  return m;
}

TEST(SecureMessages, ClassificationRules) {
  struct Case {
    const char* name;
    std::wstring cls, tag, file;
    int attachments;
    SecureMessageKind kind;
  } cases[] = {
      {"signed", L"IPM.Note.SMIME.MultipartSigned", L"multipart/signed", L"", 1, kSecureMessageSigned},
      {"class case is ignored", L"ipm.note.smime.multipartsigned", L"multipart/signed", L"", 1, kSecureMessageSigned},
      {"pkcs7", L"IPM.Note.SMIME", L"application/pkcs7-mime", L"", 1, kSecureMessageOpaque},
      {"x-pkcs7", L"IPM.Note.SMIME", L"application/x-pkcs7-mime", L"", 1, kSecureMessageOpaque},
      {"PGP", L"IPM.Note.GpgOL.OpaqueEncrypted", L"application/octet-stream", L"msg.p7m", 1, kSecureMessageOpaque},
      {"octet-stream without .p7m", L"IPM.Note.SMIME", L"application/octet-stream", L"msg.bin", 1,
       kSecureMessageNormal},
      {"tag case is kept", L"ipm.note.smime", L"APPLICATION/PKCS7-MIME", L"", 1, kSecureMessageNormal},
      {"two attachments", L"IPM.Note.SMIME", L"application/pkcs7-mime", L"", 2, kSecureMessageNormal},
      {"another class", L"IPM.Note", L"multipart/signed", L"", 1, kSecureMessageNormal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = SecureMessage(c.cls, c.tag, c.file, "x", c.attachments).Build();
    EXPECT_EQ(PSTMessageToMIMEConverter::ClassifySecureMessage(*m), c.kind);
  }
}

TEST(SecureMessages, SignedEntityPassesThroughByteForByte) {
  const std::string body =
      "--sig\r\nContent-Type: text/plain\r\n\r\nsigned text\r\nFrom the start\r\n--sig\r\n"
      "Content-Type: application/pkcs7-signature; name=smime.p7s\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "MIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgEFADCABgkqhkiG9w0BBwEAAKCAMIIB\r\n--sig--\r\n";
  const std::string entity =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";\r\n\tmicalg=sha-256;"
      " boundary=\"sig\"\r\nContent-Transfer-Encoding: 7bit\r\nX-Other: dropped\r\n\r\n" +
      body;
  auto m = SecureMessage(L"IPM.Note.SMIME.MultipartSigned", L"multipart/signed", L"", entity).Build();
  const auto r = Render(m);
  ASSERT_EQ(r.result, 0);
  // The stored entity's folded Content-Type line and its body come out byte for byte. Its
  // Content-Transfer-Encoding and other headers, such as X-Other, are dropped, and the sender is
  // synthesised before them.
  const std::string tail =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";\r\n\tmicalg=sha-256;"
      " boundary=\"sig\"\r\n\r\n" +
      body;
  ASSERT_GE(r.text.size(), tail.size());
  EXPECT_EQ(r.text.substr(r.text.size() - tail.size()), tail);
  EXPECT_THAT(r.text, HasSubstr("From: \"Ann\" <ann@example.com>\r\n"));
  EXPECT_THAT(r.text, Not(HasSubstr("X-Other")));
  EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
  // A signed message gets a fresh counter value each time.
  EXPECT_NE(Render(m).text, Render(m).text);

  // The mbox form quotes the From line of the signed text and nothing else changes.
  const auto mbox = Render(m, true);
  EXPECT_THAT(mbox.text, HasSubstr("\n>From the start\n"));
}

TEST(SecureMessages, OpaqueBodyIsOneBase64Part) {
  const std::string data(200, '\x42');
  struct Case {
    std::wstring tag, file;
    const char* typeLine;
  } cases[] = {
      {L"application/pkcs7-mime", L"", "Content-Type:application/pkcs7-mime; name=smime.p7m\r\n"},
      {L"application/x-pkcs7-mime", L"msg.p7m", "Content-Type:application/x-pkcs7-mime; name=\"msg.p7m\"\r\n"},
  };
  for (const auto& c : cases) {
    auto m = SecureMessage(L"IPM.Note.SMIME", c.tag, c.file, data).Build();
    const auto r = Render(m);
    ASSERT_EQ(r.result, 0);
    EXPECT_THAT(r.text, HasSubstr(std::string(c.typeLine) +
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-Disposition: attachment;filename=smime.p7m\r\n\r\n"));
    // 13 is the length of "smime.p7m\r\n\r\n". The first match is the disposition line, because
    // the type line's smime.p7m is followed by another header rather than a blank line.
    const std::string encoded = r.text.substr(r.text.find("smime.p7m\r\n\r\n") + 13);
    EXPECT_EQ(encodertest::GMimeDecode(encoded, GMIME_CONTENT_ENCODING_BASE64), data);
    EXPECT_TRUE(mimetest::GMimeWarnings(r.text).empty());
  }
}

// ---------------------------------------------------------------- output

class FailingBuffer : public std::streambuf {
 protected:
  // Every write fails, so the stream goes bad and Convert returns 1.
  int overflow(int) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Output, AFailedStreamIsReported) {
  SyntheticMessage m;
  m.props.Str(kBody, L"text");
  FailingBuffer buffer;
  std::ostream out(&buffer);
  PSTMessageToMIMEConverter converter(false, false, true, 1252);
  EXPECT_EQ(converter.Convert(out, m.Build()), 1);
}

TEST(Output, MboxEntryHasAnEnglishSeparatorAndEndsWithABlankLine) {
  SyntheticMessage m;
  m.props.Time(0x0E060040, 978343200).Str(kBody, L"text");
  const auto r = Render(m, true);
  // The separator is "From - " followed by the delivery time in a fixed English day and month
  // form.
  EXPECT_EQ(r.text.rfind("From - Mon Jan 01 10:00:00 2001\n", 0), 0u);
  // The body line ends with LF, and the entry's blank line follows it.
  EXPECT_THAT(r.text, ::testing::EndsWith("\n\ntext\n\n"));
}

}  // namespace
