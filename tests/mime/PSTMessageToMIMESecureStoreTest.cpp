// S/MIME messages in a personal-folder file built by the test (the real
// fixtures hold none), read back through the file and converted: the signed
// entity comes out byte for byte, the opaque body as one base64 part, and a
// class that only looks secure is written as a normal message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "MIMETestSupport.h"
#include "SyntheticMessage.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pstdb/ndb/image_builder.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using mimetest::SyntheticAttachment;
using mimetest::SyntheticMessage;
using ::testing::HasSubstr;

// Writes messages into a Unicode file: one Inbox under the root folder.
class StoreWriter {
 public:
  StoreWriter() : b_(pstdb::db_variant::unicode) {}

  void AddMessage(std::uint32_t nid, const SyntheticMessage& m) {
    messages_.push_back(nid);
    const auto [data, sub] = Write(nid, m);
    b_.add_node(nid, data, sub, kInbox);
  }

  std::vector<std::uint8_t> Finish() {
    b_.add_node(0x21, Data(mimetest::PropertySet().Str(0x3001001F, L"Secure").Node(0x21)));
    b_.add_node(0x61, Data(mimetest::PropertySet().Long(0x00010003, 1).Node(0x61)));
    b_.add_node(0x122, Data(mimetest::PropertySet().Long(0x36020003, 0).Node(0x122)), 0, 0x122);
    b_.add_node(0x12D, Data(mimetest::MakeTable(0x12D, {kInbox}, {})));
    b_.add_node(0x12E, Data(mimetest::MakeTable(0x12E, {}, {})));
    b_.add_node(kInbox, Data(mimetest::PropertySet().Str(0x3001001F, L"Inbox").Node(kInbox)), 0, 0x122);
    b_.add_node(0x802D, Data(mimetest::MakeTable(0x802D, {}, {})));
    b_.add_node(0x802E, Data(mimetest::MakeTable(0x802E, messages_, {})));
    return b_.finish();
  }

 private:
  static constexpr std::uint32_t kInbox = 0x8022;

  pstdb::block_id Data(const std::shared_ptr<pstdb::memory_node>& node) {
    const auto page = node->page(0);
    const auto bid = next_;
    next_ += 4;
    return b_.add_external(bid, std::vector<std::uint8_t>(page.begin(), page.end()));
  }

  // The message's own block and a subnode leaf with its tables and attachments
  // (embedded messages as subnodes of their attachment). Values stay small:
  // every property lives in the one heap page.
  std::pair<pstdb::block_id, pstdb::block_id> Write(std::uint32_t nid, const SyntheticMessage& m) {
    const auto data = Data(m.props.Node(nid));
    std::vector<pstdb::SLENTRY_INFO> entries;
    if (!m.attachments.empty()) {
      std::vector<std::uint32_t> ids;
      for (std::size_t i = 0; i < m.attachments.size(); ++i) ids.push_back(static_cast<std::uint32_t>((i + 1) << 5 | 5));
      entries.push_back({pstdb::nid_attachment_table, Data(mimetest::MakeTable(pstdb::nid_attachment_table, ids, {})), 0});
      for (std::size_t i = 0; i < m.attachments.size(); ++i) {
        mimetest::PropertySet p = m.attachments[i].props;
        pstdb::block_id sub = 0;
        if (m.attachments[i].embedded) {
          const std::uint32_t innerNid = static_cast<std::uint32_t>((i + 1) << 5 | 4);
          const auto [innerData, innerSub] = Write(innerNid, *m.attachments[i].embedded);
          mimetest::bytes object;
          ltptest::append32(object, innerNid);
          ltptest::append32(object, 0);
          p.Long(pstdb::tag_attach_method, 5).Add(0x3701, 0x000D, object);
          sub = Leaf({{innerNid, innerData, innerSub}});
        }
        entries.push_back({ids[i], Data(p.Node(ids[i])), sub});
      }
    }
    if (!m.recipients.empty()) {
      std::vector<std::uint32_t> ids;
      for (std::size_t i = 0; i < m.recipients.size(); ++i) ids.push_back(static_cast<std::uint32_t>(i));
      entries.push_back({pstdb::nid_recipient_table,
                         Data(mimetest::MakeTable(pstdb::nid_recipient_table, ids, m.recipients)), 0});
    }
    return {data, entries.empty() ? 0 : Leaf(entries)};
  }

  pstdb::block_id Leaf(std::vector<pstdb::SLENTRY_INFO> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& c) { return a.nid < c.nid; });
    const auto bid = next_ + 2;  // internal block
    next_ += 4;
    return b_.add_subnode_leaf(bid, entries);
  }

  ndbtest::image_builder b_;
  std::uint64_t next_ = 4;
  std::vector<std::uint32_t> messages_;
};

SyntheticMessage Secure(const std::wstring& cls, const std::wstring& tag, const std::wstring& file,
                        const std::string& data) {
  SyntheticMessage m;
  m.props.Str(0x001A001F, cls)
      .Str(0x0037001F, L"secure " + cls)
      .Str(0x0042001F, L"Ann")
      .Str(0x0065001F, L"ann@example.com")
      .Time(0x00390040, 978343200);
  SyntheticAttachment a;
  a.props.Long(pstdb::tag_attach_method, 1).Bin(0x37010102, mimetest::Bytes(data)).Str(0x370E001F, tag);
  if (!file.empty()) a.props.Str(0x3704001F, file);
  m.attachments.push_back(a);
  m.recipients = {{{0x3001001F, L"Bob"}, {0x3003001F, L"bob@example.com"}, {0x0C150003, 1u}}};
  return m;
}

TEST(SecureMessagesInAFile, SignedOpaqueAndLookalikeConvertFromTheFile) {
  const std::string signedBody =
      "--sig\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSigned words.\r\nFrom the start.\r\n--sig\r\n"
      "Content-Type: application/pkcs7-signature; name=smime.p7s\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment; filename=smime.p7s\r\n\r\nMIAGCSqGSIb3DQEHAqCAMIACAQExDzANBglghkgBZQMEAgE=\r\n"
      "--sig--\r\n";
  const std::string signedEntity =
      "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
      "\tboundary=\"sig\"\r\nMIME-Version: 1.0\r\n\r\n" +
      signedBody;
  std::string opaque(300, '\0');
  for (std::size_t i = 0; i < opaque.size(); ++i) opaque[i] = static_cast<char>(i * 7);

  StoreWriter writer;
  writer.AddMessage(0x200024, Secure(L"IPM.Note.SMIME.MultipartSigned", L"multipart/signed", L"", signedEntity));
  writer.AddMessage(0x200044, Secure(L"IPM.Note.SMIME", L"application/pkcs7-mime", L"smime.p7m", opaque));
  writer.AddMessage(0x200064, Secure(L"IPM.Note.SMIME", L"application/octet-stream", L"notes.txt", "plain"));
  orvtest::TempDir temp;
  const auto path = temp.path() / "secure.pst";
  const auto image = writer.Finish();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                              static_cast<std::streamsize>(image.size()));

  pstdb::pst store(path.wstring(), true);
  std::vector<std::string> texts;
  mimetest::ForEachMessage(store, [&](const std::wstring&, const std::shared_ptr<pstdb::message>& m) {
    PSTMessageToMIMEConverter converter(false, false, true, 1252);
    std::ostringstream out;
    ASSERT_EQ(converter.Convert(out, m), 0);
    texts.push_back(out.str());
    EXPECT_TRUE(mimetest::GMimeWarnings(out.str()).empty()) << out.str();
    EXPECT_TRUE(mimetest::LineProblems(out.str()).empty());
  });
  ASSERT_EQ(texts.size(), 3u);

  // Signed: the synthesised headers, the entity's Content-Type, then its body unchanged.
  EXPECT_THAT(texts[0], HasSubstr("From: \"Ann\" <ann@example.com>\r\nTo: \"Bob\" <bob@example.com>\r\n"));
  const std::string tail = "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
                           "\tboundary=\"sig\"\r\n\r\n" +
                           signedBody;
  ASSERT_GE(texts[0].size(), tail.size());
  EXPECT_EQ(texts[0].substr(texts[0].size() - tail.size()), tail);

  // Opaque: one base64 body that decodes to the stored bytes.
  EXPECT_THAT(texts[1], HasSubstr("Content-Type:application/pkcs7-mime; name=\"smime.p7m\"\r\n"
                                  "Content-Transfer-Encoding: base64\r\n"
                                  "Content-Disposition: attachment;filename=smime.p7m\r\n\r\n"));
  const std::string encoded = texts[1].substr(texts[1].find("filename=smime.p7m\r\n\r\n") + 22);
  EXPECT_EQ(encodertest::GMimeDecode(encoded, GMIME_CONTENT_ENCODING_BASE64), opaque);

  // An octet-stream attachment without .p7m: a normal message with one attachment.
  EXPECT_THAT(texts[2], HasSubstr("Content-Type: multipart/mixed;"));
  EXPECT_THAT(texts[2], HasSubstr("filename= \"notes.txt\""));
}

}  // namespace
