// A handful of real messages, each compared byte for byte with an EML file
// checked by hand: text only with stored headers, HTML only, RTF only with an
// Exchange sender, alternative bodies with a related picture and an
// attachment, an embedded message, and an ANSI message in code page 932.
// Boundaries come from node ids and the Message-ID token is fixed, so the
// output does not change between runs; HTML made from an RTF body stands as a
// marker, since the RTF converter's own tests pin its output. Regenerate with ORV_UPDATE_GOLDEN=1
// and check the difference by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MIMETestSupport.h"
#include "mime/CompressedRTF.h"
#include "mime/MIMEBodyText.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "mime/RTFPictures.h"
#include "mime/RTFToHTML.h"
#include "support/TestSupport.h"

namespace {

using OrvaneMIMEEngineCommon::PSTMessageToMIMEConverter;

struct GoldenRow {
  const char* name;  // the golden file, tests/mime/golden/<name>.eml
  const char* fixture;
  std::uint32_t nodeId;
  std::int32_t codePage;  // 0: the file's own
};

const GoldenRow kRows[] = {
    {"text_only_stored_headers", "enron.pst", 2099300, 0},
    {"html_only", "support.pst", 2097284, 0},
    {"rtf_only_exchange_sender", "unicode-cache.ost", 2180260, 0},
    {"alternative_related_mixed", "attachAndInline.pst", 2097188, 0},
    {"embedded_message", "msgInMsg.pst", 2097188, 0},
    {"ansi_cp932", "nonUnicodeCP932.pst", 2097188, 932},
};

// HTML made from an RTF body follows the RTF converter, which has tests and
// goldens of its own: in these files it stands as a marker.
void CollectRtfHtml(pstdb::message& m, std::vector<std::string>& out, unsigned depth = 0) {
  auto& bag = m.get_property_bag();
  if (!bag.has_property(0x10130102) && bag.has_property(0x10090102)) {
    std::vector<std::uint8_t> rtf, without, html;
    std::vector<OrvaneMIMEEngineCommon::RtfPicture> pictures;
    std::vector<OrvaneMIMEEngineCommon::RtfObject> objects;
    OrvaneMIMEEngineCommon::DecompressRTF(bag.value_bytes(0x10090102), rtf, pictures);
    OrvaneMIMEEngineCommon::ExtractRTFPictures(rtf, pictures, without, objects);
    if (OrvaneMIMEEngineCommon::ConvertRTFToHTML(without, html)) {
      std::string transfer, content;
      OrvaneMIMEEngineCommon::EncodeBodyText(std::string(html.begin(), html.end()), "\r\n", transfer, content);
      out.push_back(content);
    }
  }
  if (!m.has_attachment_table() || depth > 8) return;
  for (auto it = m.attachment_begin_iterator(), end = m.attachment_end_iterator(); it != end; ++it) {
    auto a = *it;
    auto& ab = a->get_property_bag();
    if (ab.has_property(pstdb::tag_attach_method) && ab.value_u32(pstdb::tag_attach_method) == 5)
      CollectRtfHtml(*a->open_embedded_message(), out, depth + 1);
  }
}

std::string Render(const GoldenRow& row) {
  pstdb::pst store(orvtest::Fixture(row.fixture).wstring(), true);
  auto db = store.get_db();
  if (row.codePage != 0) db->set_text_encoding(OrvaneStringUtilities::FindEncodingByCodePage(row.codePage));
  std::string text;
  mimetest::ForEachMessage(store, [&](const std::wstring&, const std::shared_ptr<pstdb::message>& m) {
    if (m->get_id() != row.nodeId) return;
    const auto encoding = db->get_text_encoding();
    PSTMessageToMIMEConverter converter(false, false, db->get_header_version() >= 20,
                                        encoding ? encoding->GetCodePage() : 1252);
    converter.SetMessageIdToken("golden");
    std::ostringstream out;
    converter.Convert(out, m);
    text = out.str();
    std::vector<std::string> htmls;
    CollectRtfHtml(*m, htmls);
    for (const auto& html : htmls) {
      if (html.empty()) continue;
      const auto at = text.find(html);
      if (at != std::string::npos) text.replace(at, html.size(), "[HTML made from the RTF body]");
    }
  });
  return text;
}

class PSTMessageToMIMEGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(PSTMessageToMIMEGolden, MatchesTheCheckedEML) {
  ORV_REQUIRE_FIXTURES();
  const GoldenRow& row = GetParam();
  const std::string text = Render(row);
  ASSERT_FALSE(text.empty()) << "no message " << row.nodeId << " in " << row.fixture;
  const auto path = std::filesystem::path(ORV_TESTS_SOURCE_DIR) / "mime" / "golden" / (std::string(row.name) + ".eml");
  if (std::getenv("ORV_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << text;
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str());
  EXPECT_TRUE(mimetest::GMimeWarnings(text).empty());
}

INSTANTIATE_TEST_SUITE_P(Messages, PSTMessageToMIMEGolden, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
