// The PST source store over every real Outlook file of the fixtures folder:
// each opens, reports its type and variant, and lists the folder tree and
// items recorded in a golden file (checked by hand against the fixtures'
// INDEX.md; regenerate with ORV_UPDATE_GOLDEN=1 after checking the change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;

// storeType is checked before Open. codePage is used only by the dump and is 932 for the two ANSI
// files.
struct FixtureRow {
  const char* file;
  bool unicode;
  std::int32_t storeType;
  std::int64_t codePage;  // set before Open; 0 keeps the default
};

const FixtureRow kFixtures[] = {
    {"200 recipients.pst", true, 10, 0},
    {"72-contacts.pst", true, 10, 0},
    {"Hello CJK.pst", true, 10, 0},
    {"attachAndInline.pst", true, 10, 0},
    {"contacts.pst", true, 10, 0},
    {"contacts97-2002.pst", false, 10, 932},
    {"damaged/bad-header-crc.pst", true, 10, 0},
    {"damaged/data-past-eof.pst", true, 10, 0},
    {"dist-list.pst", true, 10, 0},
    {"enron.pst", true, 10, 0},
    {"mixed-folders.pst", true, 10, 0},
    {"msgInMsg.pst", true, 10, 0},
    {"msgInMsgInMsg.pst", true, 10, 0},
    {"mtnman1965@outlook.com.ost", true, 40, 0},
    {"nonUnicodeCP932.pst", false, 10, 932},
    {"outlook2019.pst", true, 10, 0},
    {"passworded.pst", true, 10, 0},
    {"pstextractortest@outlook.com.ost", true, 40, 0},
    {"simple.pst", true, 10, 0},
    {"sticky-notes.pst", true, 10, 0},
    {"support.pst", true, 10, 0},
    {"testPST_variousBodyTypes.pst", true, 10, 0},
    {"unicode-cache.ost", true, 40, 0},
    {"unicodeAttachmentFilename.pst", true, 10, 0},
};

// Each '/', ' ' and '@' becomes '_'. For example, "damaged/bad-header-crc.pst" maps to
// golden/damaged_bad-header-crc.pst.txt under the tests' source folder.
std::filesystem::path GoldenPath(const std::string& fixture) {
  std::string name = fixture;
  for (char& c : name)
    if (c == '/' || c == ' ' || c == '@') c = '_';
  return std::filesystem::path(ORV_TESTS_SOURCE_DIR) / "assets" / "pst" / "golden" / (name + ".txt");
}

class PSTFixtureTest : public ::testing::TestWithParam<FixtureRow> {};

// The store type is known before Open, while Unicode status is not. No code page is set here, so
// every file reports 1252. A successful Close returns 0 and takes the root folder away.
TEST_P(PSTFixtureTest, OpensWithTypeAndVariant) {
  ORV_REQUIRE_FIXTURES();
  const FixtureRow& row = GetParam();
  auto store = std::make_shared<PSTAssetStore>(orvtest::Fixture(row.file).string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->GetStoreType(), row.storeType);
  EXPECT_FALSE(store->IsUnicodeStore());  // nothing is open yet
  ASSERT_EQ(store->Open({}), StoreOpenResult::Loaded);
  EXPECT_TRUE(store->IsOpen());
  EXPECT_EQ(store->IsUnicodeStore(), row.unicode);
  ASSERT_TRUE(store->GetDefaultEncoding());
  EXPECT_EQ(store->GetDefaultEncoding()->GetCodePage(), 1252);
  EXPECT_TRUE(store->GetRootFolder(0));
  EXPECT_EQ(store->Close(nullptr, nullptr), 0);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_FALSE(store->GetRootFolder(0));
}

TEST_P(PSTFixtureTest, MatchesGoldenDump) {
  ORV_REQUIRE_FIXTURES();
  const FixtureRow& row = GetParam();
  const std::string text = orvtest::DumpPSTStore(orvtest::Fixture(row.file).string(), row.codePage);
  const auto golden = GoldenPath(row.file);
  // Any defined value of the variable rewrites the golden file before it is read, so the
  // comparison below then always matches.
  if (std::getenv("ORV_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << text;
  }
  // Each folder's count is the number of rows its iterator walks (the
  // wrapper root, never counted, has none).
  std::istringstream lines(text);
  std::string line, folder;
  std::int64_t counted = 0, seen = 0;
  auto check = [&] {
    if (!folder.empty()) {
      // A negative count stands for no rows, so 0 items are expected for it.
      EXPECT_EQ(seen, counted < 0 ? 0 : counted) << folder;
    }
  };
  while (std::getline(lines, line)) {
    if (line.starts_with("folder ")) {
      check();
      folder = line;
      // A folder line's last space-separated token is its count, so "folder Inbox 3" gives 3. Item
      // lines are indented by two spaces.
      counted = std::stoll(line.substr(line.rfind(' ') + 1));
      seen = 0;
    } else if (line.starts_with("  item ")) {
      ++seen;
    }
  }
  // The last folder has no following folder line to trigger its check, so it is checked here.
  check();

  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << "no golden dump " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str()) << "dump of " << row.file << " differs from " << golden;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PSTFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureRow>& info) {
                           // Every non-alphanumeric character becomes '_', so "200 recipients.pst"
                           // names the test 200_recipients_pst.
                           std::string name = info.param.file;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
