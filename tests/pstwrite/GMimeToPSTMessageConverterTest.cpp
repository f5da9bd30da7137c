// Small .eml files made here, added to a new personal-folder file through the EML
// asset and the PST folder's AddAsset, and read back property by property.
#include "pstwrite/GMimeToPSTMessageConverter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/ErrorOutput.h"
#include "core/TextConversion.h"
#include "mime/MIMEUtils.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/write_check.h"
#include "pstwrite/MIMEPartWalker.h"
#include "pstwrite/MIMEToPSTValues.h"
#include "stores/eml/EMLEmailAsset.h"
#include "stores/mbox/MBOXEmailAsset.h"
#include "support/FallbackReaderOff.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A new file from the template with an "Inbox"; messages are added from EML text.
class EmlToPst : public ::testing::Test {
 protected:
  // The store is built with limit_ as its size limit, so a subclass must set limit_ before calling
  // this SetUp, as EmlToFullPst does; the default mail folder is fetched with creation allowed,
  // and a writable open must report Loaded.
  void SetUp() override {
    store_ = std::make_shared<PSTAssetStore>((tmp_.path() / "out.pst").string(), L"", nullptr, limit_, "");
    ASSERT_EQ(store_->Open({.writable = true}), StoreOpenResult::Loaded);
    inbox_ = std::dynamic_pointer_cast<PSTAssetFolder>(store_->GetDefaultFolderMutable(AssetKindEmail, true));
    ASSERT_TRUE(inbox_);
  }

  // Each call writes its text to a new file, m1.eml, m2.eml and so on, through the pre-increment
  // of count_, so an earlier message's file is never overwritten; the AddAsset status is returned
  // unchecked for the caller to test.
  std::int32_t Add(const std::string& eml) {
    const auto path = tmp_.path() / ("m" + std::to_string(++count_) + ".eml");
    std::ofstream(path, std::ios::binary) << eml;
    return inbox_->AddAsset(std::make_shared<EMLEmailAsset>(path.string()), nullptr, nullptr, nullptr, L"").status;
  }

  // The last message of the inbox.
  std::shared_ptr<pstdb::message> Last() {
    // The newest message is taken to be the last contents row; an empty table gives null.
    auto& contents = inbox_->GetPSTFolder()->contents_table();
    if (contents.size() == 0) return nullptr;
    auto db = store_->GetPSTFile()->get_db();
    return pstdb::make_message_ptr(pstdb::lookup_node_view(db, contents.row_id_at(contents.size() - 1)),
                                   inbox_->GetPSTFolder());
  }

  // EXPECT rather than ASSERT, so a failed add still returns Last(), which is then an earlier
  // message or null; callers ASSERT_TRUE on the result.
  std::shared_ptr<pstdb::message> Convert(const std::string& eml) {
    EXPECT_EQ(Add(eml), AddAssetWritten);
    return Last();
  }

  // The folder property is read as an unsigned 32-bit value and cast, so the counts compare
  // directly with int literals.
  std::int32_t Count(pstdb::prop_tag tag) {
    return static_cast<std::int32_t>(inbox_->GetPSTFolder()->get_property_bag().value_u32(tag));
  }

  orvtest::TempDir tmp_;
  std::uint64_t limit_ = 0;
  std::shared_ptr<PSTAssetStore> store_;
  std::shared_ptr<PSTAssetFolder> inbox_;
  int count_ = 0;
};

// A missing property reads as "<absent>", so an absent property and an empty string fail
// differently.
std::wstring Text(const pstdb::const_property_object& o, pstdb::prop_tag tag) {
  return o.has_property(tag) ? pstdb::read_prop_wstring(o, tag) : L"<absent>";
}

// No attachment table gives an empty vector, so callers can test emptiness without checking the
// table first.
std::vector<std::shared_ptr<pstdb::attachment>> Attachments(pstdb::message& m) {
  std::vector<std::shared_ptr<pstdb::attachment>> out;
  if (!m.has_attachment_table()) return out;
  for (auto it = m.attachment_begin_iterator(); it != m.attachment_end_iterator(); ++it) out.push_back(*it);
  return out;
}

// The whole binary data value is read into memory and returned as a byte string.
std::string AttachmentData(const pstdb::attachment& a) {
  const auto b = a.get_property_bag().value_bytes(0x37010102);
  return std::string(b.begin(), b.end());
}

// Bytes written out in hex (spaces ignored).
bytes FromHex(const std::string& hex) {
  // Spaces are dropped first so the hex can be grouped freely; digits are then read two at a time,
  // and an odd final digit is ignored, e.g. "0A 1" becomes the digits "0A1" and the single byte
  // 0x0A.
  bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Flags, the one-off provider UID, version 0, flags 0x8000 (Unicode strings).
const std::string kOneOffHead = "00000000 812B1FA4BEA310199D6E00DD010F5402 0000 0080 ";
const std::string kSmtp = "53004D0054005000 0000 ";

// No Content-Type and no blank line: each test appends its own body headers, or starts its text
// with CR LF to end the header block.
const std::string kHead = "From: \"Ann Lee\" <ann@example.com>\r\nTo: bob@example.com\r\nSubject: Hello\r\n"
                          "Date: Tue, 01 Jun 2021 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";

TEST_F(EmlToPst, TextOnlyMessage) {
  auto m = Convert(kHead + "Content-Type: text/plain; charset=utf-8\r\n\r\nline one\nline two\n");
  ASSERT_TRUE(m);
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, 0x0037001F), L"Hello");
  // The LF line ends of the body come back as CR LF.
  EXPECT_EQ(Text(bag, 0x1000001F), L"line one\r\nline two\r\n");
  // 65001 is the Windows code page number for UTF-8.
  EXPECT_EQ(bag.value_u32(0x3FDE0003), 65001u);
  EXPECT_FALSE(bag.has_property(0x10130102));  // empty HTML writes nothing
  EXPECT_EQ(bag.value_u32(0x0E1F000B), 0u);
  EXPECT_EQ(Text(bag, 0x001A001F), L"IPM.Note");
  // With no Delivery-Date header, the submit and delivery times both come from Date.
  EXPECT_EQ(pstdb::read_prop_time_t(bag, 0x00390040), 1622541600);
  EXPECT_EQ(pstdb::read_prop_time_t(bag, 0x0E060040), 1622541600);
  EXPECT_TRUE(Attachments(*m).empty());
  // Sender from From; one-off entry id byte for byte.
  EXPECT_EQ(Text(bag, 0x0042001F), L"Ann Lee");
  EXPECT_EQ(Text(bag, 0x0C1A001F), L"Ann Lee");
  EXPECT_EQ(Text(bag, 0x0C1F001F), L"ann@example.com");
  EXPECT_EQ(Text(bag, 0x0064001F), L"SMTP");
  // The expected entry id is assembled from the one-off head, the display name bytes, kSmtp and
  // the address bytes, in that order.
  const bytes annLee = FromHex(kOneOffHead + "41006E006E0020004C00650065000000 " + kSmtp +
                               "61006E006E0040006500780061006D0070006C0065002E0063006F006D000000");
  EXPECT_EQ(bag.value_bytes(0x00410102), annLee);
  EXPECT_EQ(bag.value_bytes(0x0C190102), annLee);
  // One recipient: no display name, so the address stands for it.
  auto& recipients = m->recipient_table();
  ASSERT_EQ(recipients.size(), 1u);
  // The first recipient row has row id 1, not 0.
  EXPECT_EQ(recipients.row_id_at(0), 1u);
  EXPECT_EQ(Text(recipients[0], 0x3001001F), L"bob@example.com");
  // Recipient type 1 for the To address; the Cc row in RecipientsGroupsAndReplyTo gets 2.
  EXPECT_EQ(recipients.get_cell_value(0, 0x0C150003), 1u);
  // The To display list ends each name with a semicolon, the last one included.
  EXPECT_EQ(Text(bag, 0x0E04001F), L"bob@example.com;");
  // A newly added message raises both the item count and the unread count.
  EXPECT_EQ(Count(pstdb::tag_content_count), 1);
  EXPECT_EQ(Count(pstdb::tag_content_unread), 1);
}

// Every body form: PR_BODY with CR LF line ends, PR_HTML as UTF-8 (rich forms
// turned into HTML, the plain text then made from that HTML, where the
// HTML-to-text conversion ends each element with a space).
TEST_F(EmlToPst, BodiesOfEveryForm) {
  struct Row {
    const char* name;
    std::string body;
    std::wstring plain;
    std::string html;  // empty: no PR_HTML
  };
  const Row rows[] = {
      {"text only", "Content-Type: text/plain; charset=utf-8\r\n\r\nline one\nline two\r\n", L"line one\r\nline two\r\n",
       ""},
      {"alternative",
       "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
       "--b\r\nContent-Type: text/html\r\n\r\n<p>rich</p>\r\n--b--\r\n",
       L"plain", "<p>rich</p>"},
      {"html only", "Content-Type: text/html\r\n\r\n<html><body><p>Only html</p></body></html>\r\n", L"Only html\n",
       "<html><body><p>Only html</p></body></html>\r\n"},
      {"enriched", "Content-Type: text/enriched\r\n\r\n<bold>Strong</bold> words\r\n", L"Strong  words\n",
       "<b>Strong</b> words"},
      {"rtf", "Content-Type: text/rtf\r\n\r\n{\\rtf1\\ansi\\deff0 Hello \\b bold\\b0  world\\par}\r\n", L"Hello bold  world\n",
       "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
       "</head>\n<body style=\"font-size:12pt;tab-size:36pt\">\n<div>Hello <b>bold</b> world</div>\n</body>\n</html>\n"},
      {"latin1", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                 "caf=E9\r\n",
       L"caf\u00E9\r\n", ""},
      {"unknown charset, read as windows-1252", "Content-Type: text/plain; charset=x-unheard-of\r\n\r\ncaf\xE9 \x80\r\n",
       L"caf\u00E9 \u20AC\r\n", ""},
  };
  // Every row adds one more message to the same inbox; Convert hands back the newest, so rows do
  // not see each other's messages.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = Convert(kHead + r.body);
    ASSERT_TRUE(m);
    auto& bag = m->get_property_bag();
    EXPECT_EQ(Text(bag, 0x1000001F), r.plain);
    EXPECT_EQ(bag.value_u32(0x3FDE0003), 65001u);
    EXPECT_EQ(bag.value_u32(0x0E1F000B), 0u);
    // An absent HTML property reads as empty, which is what a row with an empty html field
    // expects.
    const auto html = bag.has_property(0x10130102) ? bag.value_bytes(0x10130102) : bytes();
    EXPECT_EQ(std::string(html.begin(), html.end()), r.html);
  }
}

// A text body no reader can make from the HTML one is left out, not written
// empty, and the asset tells what its message was written without; the loss
// of an attached message names its attachment.
TEST_F(EmlToPst, ATextBodyNoReaderCanMakeIsLeftOutAndTold) {
  // The same page text serves twice: as the HTML body and as the prefix the stored HTML must start
  // with.
  const std::string heavy = orvtest::HeavyPage("words");
  const std::string htmlOnly = "Content-Type: text/html\r\n\r\n" + heavy + "\r\n";
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> losses;
  };
  const Row rows[] = {
      {"the message's own", htmlOnly,
       {"WARNING: property 0x1000001F (text body): the HTML body could not be made into text"}},
      {"an attached message's",
       "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\nouter\r\n"
       "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n" + htmlOnly + "--o--\r\n",
       {"WARNING: property 0x1000001F (text body) of the message in attachment 1: the HTML body could not be made "
        "into text"}},
  };
  // off stays in scope for both rows of the loop.
  orvtest::FallbackReaderOff off;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The file is written here instead of through Add, because the asset object must be kept to
    // read its losses afterwards.
    const auto path = tmp_.path() / ("m" + std::to_string(++count_) + ".eml");
    std::ofstream(path, std::ios::binary) << kHead + row.body;
    auto asset = std::make_shared<EMLEmailAsset>(path.string());
    ASSERT_EQ(inbox_->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    std::vector<std::string> lines;
    // TakeLosses hands over the asset's recorded losses; each is turned into the text line
    // compared below.
    for (const auto& loss : asset->TakeLosses()) lines.push_back(LossLine(loss));
    EXPECT_EQ(lines, row.losses);
    auto m = Last();
    ASSERT_TRUE(m);
    const auto atts = Attachments(*m);
    // For the attached-message row the checked message is the one embedded in the first
    // attachment; with no attachments it is the added message itself.
    const auto written = atts.empty() ? m : atts[0]->open_embedded_message();
    auto& bag = written->get_property_bag();
    EXPECT_FALSE(bag.has_property(0x1000001F));
    const auto html = bag.value_bytes(0x10130102);
    EXPECT_TRUE(std::string(html.begin(), html.end()).starts_with(heavy));  // kept whole
  }
}

TEST_F(EmlToPst, HeaderValues) {
  struct Row {
    const char* name;
    std::string headers;
    pstdb::prop_tag tag;
    std::int64_t value;
  };
  // Priority maps urgent to 1, non-urgent to -1 and normal to 0; Importance maps high to 2, low to
  // 0 and any other value to 1; the first X-Mozilla-Status value sets 0x0E070003 to 1 and the
  // second leaves it 0.
  const Row rows[] = {
      {"urgent", "Priority: URGENT\r\n", 0x00260003, 1},
      {"non-urgent", "Priority: non-urgent\r\n", 0x00260003, -1},
      {"normal priority", "Priority: normal\r\n", 0x00260003, 0},
      {"high", "Importance: High\r\n", 0x00170003, 2},
      {"low", "Importance: low\r\n", 0x00170003, 0},
      {"other importance", "Importance: 3\r\n", 0x00170003, 1},
      {"read", "X-Mozilla-Status: 0001\r\n", 0x0E070003, 1},
      {"unread", "X-Mozilla-Status: 0000\r\n", 0x0E070003, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto m = Convert(kHead + r.headers + "Content-Type: text/plain\r\n\r\nx\r\n");
    ASSERT_TRUE(m);
    // The cast turns the stored 0xFFFFFFFF back into -1 for the non-urgent row.
    EXPECT_EQ(static_cast<std::int32_t>(m->get_property_bag().value_u32(r.tag)), r.value);
  }
  // The read message lowered the unread count once: 8 messages, one read.
  EXPECT_EQ(Count(pstdb::tag_content_count), 8);
  // Only the read row is subtracted: 8 added minus 1 read leaves 7.
  EXPECT_EQ(Count(pstdb::tag_content_unread), 7);
}

TEST_F(EmlToPst, DatesSubjectAndInvalidDate) {
  // base holds no Date, so each message below brings its own Date and Delivery-Date lines.
  const std::string base = "From: a@example.com\r\nSubject: =?UTF-8?B?w4lsaXNl?=\r\n";
  // Delivery-Date before Date keeps its time; after it, it replaces the Date value.
  auto before = Convert(base + "Delivery-Date: Wed, 02 Jun 2021 10:00:00 +0000\r\nDate: Tue, 01 Jun 2021 10:00:00 +0000\r\n\r\nx\r\n");
  // 1622628000 is 86400 seconds after 1622541600: the delivery time follows Delivery-Date and the
  // submit time follows Date.
  EXPECT_EQ(pstdb::read_prop_time_t(before->get_property_bag(), 0x0E060040), 1622628000);
  EXPECT_EQ(pstdb::read_prop_time_t(before->get_property_bag(), 0x00390040), 1622541600);
  EXPECT_EQ(Text(before->get_property_bag(), 0x0037001F), L"\u00C9lise");
  auto after = Convert(base + "Date: Tue, 01 Jun 2021 10:00:00 +0000\r\nDelivery-Date: Wed, 02 Jun 2021 10:00:00 +0000\r\n\r\nx\r\n");
  EXPECT_EQ(pstdb::read_prop_time_t(after->get_property_bag(), 0x0E060040), 1622628000);
  EXPECT_EQ(pstdb::read_prop_time_t(after->get_property_bag(), 0x00390040), 1622541600);

  // ErrorOutput is pointed at an in-memory POSIX stream for the one conversion, then restored
  // before the stream is closed, so later error writes go to the usual output; after fclose,
  // captured and size hold the text, and the buffer must be freed.
  char* captured = nullptr;
  std::size_t size = 0;
  FILE* memory = open_memstream(&captured, &size);
  FILE* saved = ErrorOutput;
  ErrorOutput = memory;
  auto invalid = Convert(base + "Date: not a date at all\r\n\r\nx\r\n");
  ErrorOutput = saved;
  std::fclose(memory);
  EXPECT_EQ(std::string(captured, size), "ERROR: MIME : Invalid date format : not a date at all\n");
  std::free(captured);
  // An unreadable Date leaves the submit time unset rather than zero.
  EXPECT_FALSE(invalid->get_property_bag().has_property(0x00390040));
}

TEST_F(EmlToPst, RecipientsGroupsAndReplyTo) {
  auto m = Convert(
      "From: a@example.com\r\nTo: \"One\" <one@example.com>, two@example.com, Team: x@example.com, y@example.com;\r\n"
      "Cc: three@example.com\r\nReply-To: \"R\" <r@x.org>, s@xy.org\r\nSubject: s\r\n\r\nx\r\n");
  auto& recipients = m->recipient_table();
  // Four rows: the named address, the bare address, one row for the whole group, and the Cc
  // address.
  ASSERT_EQ(recipients.size(), 4u);
  EXPECT_EQ(Text(recipients[0], 0x3001001F), L"One");
  EXPECT_EQ(Text(recipients[0], 0x39FE001F), L"one@example.com");
  EXPECT_EQ(Text(recipients[2], 0x3001001F), L"Team");
  // The group's address field holds the group's full text, its members and closing semicolon
  // included.
  EXPECT_EQ(Text(recipients[2], 0x3003001F), L"Team: x@example.com, y@example.com;");
  EXPECT_EQ(recipients.get_cell_value(3, 0x0C150003), 2u);
  // The entry id equals what BuildOneOffEntryId gives for the row's name, address type and
  // address.
  EXPECT_EQ(recipients.read_cell_bytes(0, 0x0FFF0102), BuildOneOffEntryId(L"One", L"SMTP", L"one@example.com"));
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, 0x0E04001F), L"One;two@example.com;Team;");
  EXPECT_EQ(Text(bag, 0x0E03001F), L"three@example.com;");
  // The Reply-To name list joins with ";" and has no trailing separator, unlike the To display
  // list.
  EXPECT_EQ(Text(bag, 0x0050001F), L"R;s@xy.org");
  EXPECT_EQ(Text(bag, 0x3FFC001F), L"r@x.org;s@xy.org");
  // Two entries, 136 bytes: each length, its 54 or 70 bytes, then 2 zero bytes up to a multiple of 4.
  const std::string r = kOneOffHead + "52000000 " + kSmtp + "7200400078002E006F00720067000000";
  const std::string sxy = "73004000780079002E006F00720067000000";
  EXPECT_EQ(bag.value_bytes(0x004F0102), FromHex("02000000 88000000 36000000 " + r + " 0000 46000000 " + kOneOffHead +
                                                 sxy + kSmtp + sxy + " 0000"));
}

// From sets the sent-representing name and address, Sender sets the sender name and address, and
// only the first Delivered-To address is used.
TEST_F(EmlToPst, SenderAndDeliveredToFromTheirOwnHeaders) {
  auto m = Convert("From: \"Ann Lee\" <ann@example.com>\r\nSender: sec@example.com\r\n"
                   "Delivered-To: \"Box\" <box@example.com>, other@example.com\r\nSubject: s\r\n\r\nx\r\n");
  ASSERT_TRUE(m);
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, 0x0042001F), L"Ann Lee");
  EXPECT_EQ(Text(bag, 0x0065001F), L"ann@example.com");
  EXPECT_EQ(Text(bag, 0x0C1A001F), L"sec@example.com");
  EXPECT_EQ(Text(bag, 0x0C1F001F), L"sec@example.com");
  EXPECT_EQ(Text(bag, 0x0C1E001F), L"SMTP");
  EXPECT_EQ(Text(bag, 0x0040001F), L"Box");
  EXPECT_EQ(Text(bag, 0x0076001F), L"box@example.com");
  EXPECT_EQ(Text(bag, 0x0075001F), L"SMTP");
  EXPECT_EQ(bag.value_bytes(0x003F0102), BuildOneOffEntryId(L"Box", L"SMTP", L"box@example.com"));
  // No To or Cc header, so no recipient rows are written.
  EXPECT_FALSE(m->has_recipient_table() && m->recipient_table().size() > 0);
}

// Address headers GMime cannot read (as in exported mailboxes) keep their addresses.
TEST_F(EmlToPst, UnparsableAddressHeadersKeepTheirAddresses) {
  // These addresses hold spaces and slashes inside the angle brackets; the text between the
  // brackets is kept whole as the address.
  auto m = Convert("from: \"Carl Carter\" <Carl Carter/NA/Enron@Enron>\r\n"
                   "to: \"TK Lohman\" <TK Lohman/ET&S/Enron@ENRON>, \"Lorraine Lindberg\" <L Lindberg/ET&S/Enron@ENRON>\r\n"
                   "cc: Enron Global Technology@ENRON\r\nSubject: s\r\n\r\nx\r\n");
  ASSERT_TRUE(m);
  auto& bag = m->get_property_bag();
  EXPECT_EQ(Text(bag, 0x0042001F), L"Carl Carter");
  EXPECT_EQ(Text(bag, 0x0065001F), L"Carl Carter/NA/Enron@Enron");
  EXPECT_EQ(Text(bag, 0x0C1A001F), L"Carl Carter");
  auto& recipients = m->recipient_table();
  ASSERT_EQ(recipients.size(), 3u);
  EXPECT_EQ(Text(recipients[1], 0x3001001F), L"Lorraine Lindberg");
  EXPECT_EQ(Text(recipients[1], 0x39FE001F), L"L Lindberg/ET&S/Enron@ENRON");
  // An address without angle brackets becomes both the name and the address, and as a Cc entry it
  // has type 2.
  EXPECT_EQ(Text(recipients[2], 0x3001001F), L"Enron Global Technology@ENRON");
  EXPECT_EQ(recipients.get_cell_value(2, 0x0C150003), 2u);
  // The To display list carries the names only, not the bracketed addresses.
  EXPECT_EQ(Text(bag, 0x0E04001F), L"TK Lohman;Lorraine Lindberg;");
  EXPECT_EQ(Text(bag, 0x0E03001F), L"Enron Global Technology@ENRON;");

  // The header is split before its encoded words are decoded: a comma inside one stays in the name.
  m = Convert("From: a@example.com\r\nTo: =?UTF-8?Q?Lee=2C_Ann?= <A Lee/X@Y>\r\nSubject: s\r\n\r\nx\r\n");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->recipient_table().size(), 1u);
  EXPECT_EQ(Text(m->recipient_table()[0], 0x3001001F), L"Lee, Ann");
  EXPECT_EQ(Text(m->recipient_table()[0], 0x39FE001F), L"A Lee/X@Y");
  m = Convert("From: a@example.com\r\nTo: Bob <bob@example.com>, \"TK Lohman\" <TK Lohman/ET&S/Enron@ENRON>\r\n"
              "Subject: s\r\n\r\nx\r\n");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->recipient_table().size(), 2u);
  EXPECT_EQ(Text(m->recipient_table()[1], 0x39FE001F), L"TK Lohman/ET&S/Enron@ENRON");
  // A readable address and an unreadable one in the same header are both kept, in header order.
  EXPECT_EQ(Text(m->get_property_bag(), 0x0E04001F), L"Bob;TK Lohman;");
  m = Convert("From: a@example.com\r\nReply-To: =?UTF-8?Q?Lee=2C_Ann?= <ann@example.com>\r\nSubject: s\r\n\r\nx\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(m->get_property_bag(), 0x0050001F), L"Lee, Ann");
  EXPECT_EQ(Text(m->get_property_bag(), 0x3FFC001F), L"ann@example.com");
}

// The HTML part is the body, not an attachment; the image, the file and the attached message give
// three attachments.
TEST_F(EmlToPst, InlinePartsAttachmentsAndAttachedMessagesTwoDeep) {
  const std::string inner2 = "Subject: deepest\r\nFrom: d@example.com\r\n\r\nbottom\r\n";
  const std::string inner1 = "Subject: middle\r\nFrom: m@example.com\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=i\r\n\r\n--i\r\nContent-Type: text/plain\r\n\r\n"
                             "middle body\r\n--i\r\nContent-Type: message/rfc822\r\n\r\n" + inner2 + "--i--\r\n";
  auto m = Convert(kHead + "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
                           "--o\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:pic@x\">\r\n"
                           "--o\r\nContent-Type: image/png\r\nContent-ID: <pic@x>\r\nContent-Location: pic.png\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
                           "--o\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                           "filename=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n"
                           "--o\r\nContent-Type: message/rfc822\r\n\r\n" + inner1 + "--o--\r\n");
  ASSERT_TRUE(m);
  auto atts = Attachments(*m);
  ASSERT_EQ(atts.size(), 3u);
  const auto& image = atts[0]->get_property_bag();
  EXPECT_EQ(Text(image, 0x3712001F), L"pic@x");
  EXPECT_EQ(Text(image, 0x3713001F), L"pic.png");
  EXPECT_EQ(Text(image, 0x370E001F), L"image/png");
  // The image attachment has method 1; Describe in the round-trip test opens embedded messages
  // only at method 5.
  EXPECT_EQ(image.value_u32(0x37050003), 1u);
  EXPECT_EQ(AttachmentData(*atts[0]), std::string("\x89PNG\r\n\x1A\n", 8));
  EXPECT_EQ(Text(atts[1]->get_property_bag(), 0x3707001F), L"data.bin");
  // The length is given because the data starts with a zero byte, at which the C-string
  // constructor would stop.
  EXPECT_EQ(AttachmentData(*atts[1]), std::string("\x00\x01\x02\xFF", 4));
  // 4 + 48 + 48 + 12 = 112 for this 4-byte attachment; LargePartReadsBackAfterReopen uses the same
  // shape with 7 in place of 8 for big.bin.
  EXPECT_EQ(atts[1]->get_property_bag().value_u32(0x0E200003), 4u + 2 * 8 * 3 + 2 * 24 + 12);
  // Only bit 0x10 is tested, so other flag bits such as the read bit do not affect the check.
  EXPECT_EQ(m->get_property_bag().value_u32(0x0E070003) & 0x10, 0x10u);

  auto middle = atts[2]->open_embedded_message();
  EXPECT_EQ(Text(middle->get_property_bag(), 0x0037001F), L"middle");
  EXPECT_EQ(Text(middle->get_property_bag(), 0x001A001F), L"IPM.Note");
  EXPECT_EQ(Text(middle->get_property_bag(), 0x1000001F), L"middle body");  // the line end before a boundary belongs to it
  auto deeper = Attachments(*middle);
  ASSERT_EQ(deeper.size(), 1u);
  // Two levels down: the attachment of the middle message opens to the deepest one.
  auto deepest = deeper[0]->open_embedded_message();
  EXPECT_EQ(Text(deepest->get_property_bag(), 0x0037001F), L"deepest");
  EXPECT_EQ(deeper[0]->get_property_bag().value_u32(0x370B0003), 0xFFFFFFFFu);
}

// A part larger than one level-1 extended block reaches (a tree of them), with folded
// base64 and stray characters, then a small part: both read back byte for byte once the
// file is closed and opened again, and the file's blocks and counts check.
TEST_F(EmlToPst, LargePartReadsBackAfterReopen) {
  // 9 << 20 = 9437184 bytes from a fixed-seed linear congruential generator, each byte the
  // generator's top 8 bits, so every run writes the same data.
  std::string data(9u << 20, '\0');
  std::uint32_t x = 7;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::ostringstream base64;
  WriteBase64Lines(data.data(), data.size(), base64, "\r\n");
  std::string encoded = std::move(base64).str();
  encoded.insert(4000, " \t!");  // skipped by the decoder
  // ASSERT, so nothing is checked on the file when the add fails.
  ASSERT_EQ(Add(kHead + "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\n"
                        "see the file\r\n--o\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
                        "attachment; filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                encoded +
                "\r\n--o\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"small.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC/w==\r\n--o--\r\n"),
            AddAssetWritten);
  // The large encoded text is no longer needed once the message is added.
  encoded = {};
  // EndWrite and then Close finish the file before check_written_file reads it from disk.
  inbox_->EndWrite(nullptr, nullptr, nullptr);
  store_->Close(nullptr, nullptr);

  const auto path = tmp_.path() / "out.pst";
  // The check reports block errors, count mismatches and leaked units; all three must be empty.
  auto rep = ndbtest::check_written_file(path);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  EXPECT_TRUE(rep.leaked_units.empty());
  // Reopened with limit 0 and default open options, through a new store object, so nothing cached
  // by the writing store is used.
  auto reread = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  ASSERT_EQ(reread->Open({}), StoreOpenResult::Loaded);
  auto inbox = std::dynamic_pointer_cast<PSTAssetFolder>(reread->GetDefaultFolder(AssetKindEmail));
  ASSERT_TRUE(inbox);
  auto& contents = inbox->GetPSTFolder()->contents_table();
  ASSERT_EQ(contents.size(), 1u);
  auto m = pstdb::make_message_ptr(pstdb::lookup_node_view(reread->GetPSTFile()->get_db(), contents.row_id_at(0)),
                                   inbox->GetPSTFolder());
  auto atts = Attachments(*m);
  ASSERT_EQ(atts.size(), 2u);
  EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x3707001F), L"big.bin");
  // EXPECT_TRUE on == keeps a failure from printing both 9 MiB strings, which EXPECT_EQ would do.
  EXPECT_TRUE(AttachmentData(*atts[0]) == data);
  // data.size() + 12 + 42 + 48, that is 9437184 + 102 = 9437286.
  EXPECT_EQ(atts[0]->get_property_bag().value_u32(0x0E200003), data.size() + 12 + 2 * 7 * 3 + 2 * 24);
  EXPECT_EQ(AttachmentData(*atts[1]), std::string("\x00\x01\x02\xFF", 4));
}

TEST_F(EmlToPst, PgpControlPartKeepsTheTextBeforeIt) {
  auto m = Convert(kHead + "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\n"
                           "intro text\r\n--o\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
                           "boundary=e\r\n\r\n--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n"
                           "--e\r\nContent-Type: application/octet-stream; name=msg.asc\r\n"
                           "Content-Disposition: inline; filename=msg.asc\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n--e--\r\n--o--\r\n");
  ASSERT_TRUE(m);
  // The body comes from the control part inside the encrypted container, not from the text part
  // before it.
  EXPECT_EQ(Text(m->get_property_bag(), 0x1000001F), L"Version: 1");
  auto atts = Attachments(*m);
  ASSERT_EQ(atts.size(), 2u);
  // The text part that comes before the encrypted container is kept as the first attachment's
  // data.
  EXPECT_EQ(AttachmentData(*atts[0]), "intro text");
  EXPECT_EQ(Text(atts[1]->get_property_bag(), 0x3704001F), L"msg.asc");
}

TEST_F(EmlToPst, SecureMessagesStayWhole) {
  // The signed entity, byte for byte, so that its signature still verifies; the
  // message's other headers are left out of it.
  const std::string entity =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256; boundary=s\r\n\r\n"
      "--s\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n--s\r\nContent-Type: application/pkcs7-signature; "
      "name=smime.p7s\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--s--\r\n";
  auto signedMessage = Convert(kHead + entity);
  ASSERT_TRUE(signedMessage);
  EXPECT_EQ(Text(signedMessage->get_property_bag(), 0x001A001F), L"IPM.Note.SMIME.MultipartSigned");
  EXPECT_EQ(Text(signedMessage->get_property_bag(), 0x0037001F), L"Hello");
  // No text body is written for a signed message; the signed text exists only inside the
  // attachment.
  EXPECT_FALSE(signedMessage->get_property_bag().has_property(0x1000001F));
  auto atts = Attachments(*signedMessage);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x3704001F), L"SMIME.p7m");
  EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x3707001F), L"SMIME.p7m");
  EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x370E001F), L"multipart/signed");
  // The data is exactly entity: kHead's headers are not part of it, only the multipart/signed
  // entity.
  EXPECT_EQ(AttachmentData(*atts[0]), entity);

  auto opaque = Convert(kHead + "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nAAECAw==\r\n");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(Text(opaque->get_property_bag(), 0x001A001F), L"IPM.Note.SMIME");
  atts = Attachments(*opaque);
  ASSERT_EQ(atts.size(), 1u);
  EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x370E001F), L"application/pkcs7-mime");
  EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x3704001F), L"smime.p7m");
  // The length is given because the decoded data starts with a zero byte.
  EXPECT_EQ(AttachmentData(*atts[0]), std::string("\x00\x01\x02\x03", 4));
  // The part's own name, else "smime.p7m"; the x- type is opaque too.
  const struct {
    std::string type;
    std::wstring name;
  } names[] = {{"application/x-pkcs7-mime; name=mail.p7m", L"mail.p7m"}, {"application/pkcs7-mime", L"smime.p7m"}};
  for (const auto& n : names) {
    auto m = Convert(kHead + "Content-Type: " + n.type + "\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAw==\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(m->get_property_bag(), 0x001A001F), L"IPM.Note.SMIME");
    atts = Attachments(*m);
    ASSERT_EQ(atts.size(), 1u);
    EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x3704001F), n.name);
    // The stored MIME type is the Content-Type text up to its first semicolon, the parameters
    // dropped.
    EXPECT_EQ(Text(atts[0]->get_property_bag(), 0x370E001F), UTF8ToWString(TextBeforeSemicolon(n.type)));
  }
}

// An mbox entry holds its message quoted and followed by the empty line of
// the next separator: the copy gets the message, without either.
TEST_F(EmlToPst, MboxEntryGivesTheMessageItHolds) {
  // In the first row one leading ">" is removed from each quoted line: ">From here" becomes "From
  // here" and ">>From there" becomes ">From there"; the trailing empty line is dropped in each
  // row.
  const struct {
    const char* name;
    std::string entry;
    std::wstring body;
  } rows[] = {
      {"quoted, LF", "From: a@example.com\nSubject: q\n\nline\n>From here\n>>From there\n\n",
       L"line\r\nFrom here\r\n>From there\r\n"},
      {"CR LF", "From: a@example.com\r\nSubject: q\r\n\r\nline\r\n\r\n", L"line\r\n"},
      {"last entry without its empty line", "From: a@example.com\nSubject: q\n\nline\n", L"line\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto asset = std::make_shared<MBOXEmailAsset>(std::vector<unsigned char>(r.entry.begin(), r.entry.end()));
    ASSERT_EQ(inbox_->AddAsset(asset, nullptr, nullptr, nullptr, L"").status, AddAssetWritten);
    auto m = Last();
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(m->get_property_bag(), 0x1000001F), r.body);
    // The entry itself is written back unchanged.
    std::ostringstream again;
    ASSERT_TRUE(asset->WriteMIME(again));
    // Searching for the entry as a substring tolerates whatever WriteMIME adds around it.
    EXPECT_NE(again.str().find(r.entry), std::string::npos);
  }
}

// Two messages with the same headers must still get different search keys in their contents rows.
TEST_F(EmlToPst, AFailedItemLeavesNothingAndSearchKeysDiffer) {
  ASSERT_EQ(Add(kHead + "\r\nfirst\r\n"), AddAssetWritten);
  ASSERT_EQ(Add(kHead + "\r\nsecond\r\n"), AddAssetWritten);
  auto& contents = inbox_->GetPSTFolder()->contents_table();
  EXPECT_NE(contents.read_cell_bytes(0, 0x300B0102), contents.read_cell_bytes(1, 0x300B0102));
  // A file that is no message (empty): no message, counts unchanged.
  EXPECT_EQ(Add(""), AddAssetError);
  EXPECT_EQ(contents.size(), 2u);
  EXPECT_EQ(Count(pstdb::tag_content_count), 2);
  EXPECT_EQ(Count(pstdb::tag_content_unread), 2);
  inbox_->EndWrite(nullptr, nullptr, nullptr);
  store_->Close(nullptr, nullptr);
  // Reopening shows that the failed add left nothing in the closed file: the count is still 2.
  auto reread = std::make_shared<PSTAssetStore>((tmp_.path() / "out.pst").string(), L"", nullptr, 0, "");
  ASSERT_EQ(reread->Open({}), StoreOpenResult::Loaded);
  auto inbox = reread->GetDefaultFolder(AssetKindEmail);
  ASSERT_TRUE(inbox);
  // The count is refreshed first, so GetAssetCount reports what the reopened file holds.
  inbox->RefreshAssetCount();
  EXPECT_EQ(inbox->GetAssetCount(), 2);
}

// Reuses every EmlToPst helper but opens the store with a size limit of 1.
class EmlToFullPst : public EmlToPst {
 protected:
  void SetUp() override {
    limit_ = 1;  // any file is over it
    EmlToPst::SetUp();
  }
};

TEST_F(EmlToFullPst, AFullFileWritesNothing) {
  // Over the limit the add reports AddAssetStoreFull, and no row or count is written.
  EXPECT_EQ(Add(kHead + "\r\nx\r\n"), AddAssetStoreFull);
  EXPECT_EQ(inbox_->GetPSTFolder()->contents_table().size(), 0u);
  EXPECT_EQ(Count(pstdb::tag_content_count), 0);
}

}  // namespace
