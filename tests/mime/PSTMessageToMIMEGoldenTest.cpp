// A handful of real messages, each compared byte for byte with an EML file
// checked by hand: text only with stored headers, HTML only, RTF only with an
// Exchange sender, alternative bodies with a related picture and an
// attachment, an embedded message, and an ANSI message in code page 932.
// Boundaries come from node ids and the Message-ID token is fixed, so the
// output does not change between runs. Regenerate with ORV_UPDATE_GOLDEN=1
// and check the difference by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "MIMETestSupport.h"
#include "mime/PSTMessageToMIMEConverter.h"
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
  });
  return text;
}

class PSTMessageToMIMEGolden : public ::testing::TestWithParam<GoldenRow> {};

TEST_P(PSTMessageToMIMEGolden, MatchesTheCheckedEML) {
  ORV_REQUIRE_FIXTURES();
  const GoldenRow& row = GetParam();
  const std::string text = Render(row);
  ASSERT_FALSE(text.empty()) << "no message " << row.nodeId << " in " << row.fixture;
  const auto path = std::filesystem::path(ORV_MIME_TEST_DIR) / "golden" / (std::string(row.name) + ".eml");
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
