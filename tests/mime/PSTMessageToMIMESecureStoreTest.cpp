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
#include "SyntheticStore.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using mimetest::SyntheticAttachment;
using mimetest::StoreWriter;
using mimetest::SyntheticMessage;
using ::testing::HasSubstr;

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
