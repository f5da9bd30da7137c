// The PST source store over damaged files: a file the strict open refuses is
// read as far as its damage allows, with one warning line; a file that is not a
// personal-folder file is refused with the failure line, as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "assets/pst/PSTAssetStore.h"
#include "core/OrvaneLogger.h"
#include "core/TextConversion.h"
#include "pstdb/ndb/db_context.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/page.h"
#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
using testing::ElementsAre;
using testing::IsEmpty;

class CapturingLogger : public ILogger {
 public:
  void Log(const std::wstring& message, bool, bool) override { lines.push_back(message); }
  std::shared_ptr<OVContainerData<std::vector<unsigned char>>> GetCompressedLog() override { return nullptr; }
  std::string GetLogFilePath() override { return std::string(); }
  std::wstring GetLogTail(std::uint64_t) override { return std::wstring(); }
  std::vector<std::wstring> lines;
};

struct Opened {
  StoreOpenResult result = StoreOpenResult::Failed;
  std::vector<std::wstring> logged;
  std::vector<std::wstring> warnings;
  std::string dump;  // folders and items, as the golden dumps show them
};

Opened OpenStore(const std::filesystem::path& p) {
  Opened out;
  auto log = std::make_shared<CapturingLogger>();
  auto store = std::make_shared<PSTAssetStore>(p.string(), L"", nullptr, 0, "");
  out.result = store->Open({.logger = log});
  out.logged = log->lines;
  out.warnings = store->GetOpenWarnings();
  store->Close(nullptr, nullptr);
  out.dump = orvtest::DumpPSTStore(p.string());
  return out;
}

std::wstring FailureLine(const std::filesystem::path& p) {
  return L"Failed to open or recover data from following pst file: \r\n" + ToWString(p.string()) +
         L"It does not seem to be a valid pst file. Please contact us if you need assistance.";
}

std::wstring Warning(const std::string& what, const std::filesystem::path& p) {
  return L"WARNING: " + ToWString(what) + L" in " + ToWString(p.string()) + L"; read what could be read.";
}

TEST(PSTDamagedFile, DamagedFixturesOpenWithTheWarning) {
  ORV_REQUIRE_FIXTURES();
  const auto crc = orvtest::Fixture("damaged/bad-header-crc.pst");
  Opened a = OpenStore(crc);
  EXPECT_EQ(a.result, StoreOpenResult::Loaded);
  EXPECT_THAT(a.logged, IsEmpty());
  EXPECT_THAT(a.warnings, ElementsAre(Warning("header CRC, NBT root page (read from page 0x154 at offset 0x8200), "
                                              "BBT root page (read from page 0x150 at offset 0x8800), "
                                              "no valid allocation map: what the scans found is read as uncertain",
                                              crc)));
  EXPECT_THAT(a.dump, testing::HasSubstr("name \"Deleted Items\""));
  EXPECT_THAT(a.dump, testing::HasSubstr("name \"folder\""));

  const auto roots = orvtest::Fixture("damaged/root-pointers-mismatch.pst");
  Opened b = OpenStore(roots);
  EXPECT_EQ(b.result, StoreOpenResult::Loaded);
  EXPECT_THAT(b.logged, IsEmpty());
  EXPECT_THAT(b.warnings, ElementsAre(Warning("NBT root page id, BBT root page id", roots)));
  EXPECT_THAT(b.dump, testing::HasSubstr("name \"Weekly meeting\""));
  EXPECT_THAT(b.dump, testing::HasSubstr("name \"Saqib Razzaq\""));
  // Every item its folders list (1 + 1 + 8 + 6), none failed.
  std::size_t items = 0;
  for (auto at = b.dump.find("\n  item "); at != std::string::npos; at = b.dump.find("\n  item ", at + 1)) ++items;
  EXPECT_EQ(items, 16u);
  EXPECT_EQ(b.dump.find(" status "), std::string::npos);

  // A sound file: no warning.
  Opened c = OpenStore(orvtest::Fixture("simple.pst"));
  EXPECT_EQ(c.result, StoreOpenResult::Loaded);
  EXPECT_THAT(c.warnings, IsEmpty());
}

TEST(PSTDamagedFile, FilesThatAreNoPersonalFolderFilesAreRefused) {
  ORV_REQUIRE_FIXTURES();
  for (const char* name : {"damaged/not-a-pst-file.txt", "damaged/truncated-in-header.bin",
                           "damaged/mbox-named-pst.pst"}) {
    SCOPED_TRACE(name);
    const auto p = orvtest::Fixture(name);
    Opened o = OpenStore(p);
    EXPECT_EQ(o.result, StoreOpenResult::Failed);
    EXPECT_THAT(o.logged, ElementsAre(FailureLine(p)));
    EXPECT_THAT(o.warnings, IsEmpty());
  }
}

// Header damage made in a temporary copy: a field the reading does not need
// leaves every folder and item as in the intact file, with the warning; a root
// reference that points at no valid page is refused with the failure line.
// (The magic is outside the CRCs and never compared by the strict open, so
// damage there alone reads as a sound file.)
TEST(PSTDamagedFile, HeaderDamage) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto source = orvtest::Fixture("mixed-folders.pst");
  std::ifstream in(source, std::ios::binary);
  const std::vector<char> intact((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string expected = orvtest::DumpPSTStore(source.string());
  struct Row {
    const char* name;
    std::size_t offset;
    std::uint8_t xorMask;
    const char* warning;  // empty: refused
  } rows[] = {
      {"partial CRC", 4, 0x01, "header CRC"},
      {"node counter", 0x30, 0x01, "header CRC"},
      {"allocation map valid", 248, 0x02, "header CRC"},
      {"end-of-file offset", 185, 0x01, "header CRC, end-of-file offset"},
      {"NBT root id", 216, 0x04, "header CRC, NBT root page id"},
      {"BBT root id", 232, 0x04, "header CRC, BBT root page id"},
      {"data encoding", 513, 0x01, "header CRC, data encoding code"},
      {"NBT root offset", 224, 0x40, nullptr},
      {"BBT root offset", 241, 0x10, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<char> b = intact;
    b[row.offset] = static_cast<char>(b[row.offset] ^ row.xorMask);
    const auto copy = tmp.path() / "mixed-folders.pst";
    std::ofstream(copy, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));
    Opened o = OpenStore(copy);
    if (!row.warning) {
      EXPECT_EQ(o.result, StoreOpenResult::Failed);
      EXPECT_THAT(o.logged, ElementsAre(FailureLine(copy)));
      continue;
    }
    EXPECT_EQ(o.result, StoreOpenResult::Loaded);
    EXPECT_THAT(o.logged, IsEmpty());
    EXPECT_THAT(o.warnings, ElementsAre(Warning(row.warning, copy)));
    EXPECT_EQ(o.dump.substr(o.dump.find('\n')), expected.substr(expected.find('\n')));
  }
}

// A sound header over a damaged node B-tree page: the file opens, the items
// beneath the page are lost and the warning counts them.
TEST(PSTDamagedFile, DamagedBTreePageIsCounted) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto source = orvtest::Fixture("enron.pst");
  pstdb::page_reference leaf;
  std::size_t entries = 0;
  {
    auto db = pstdb::open_database(source.wstring(), true);
    auto root = std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(db->read_nbt_root());
    ASSERT_TRUE(root);
    ASSERT_GE(root->entry_count(), 3u);
    const std::size_t i = root->entry_count() - 1;  // the last leaf: messages, not the store's own nodes
    leaf = root->entries()[i].ref;
    entries = root->child_page(i)->entry_count();
  }
  std::ifstream in(source, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  b[leaf.offset + 498] ^= 0x01;  // the page's signature
  const auto copy = tmp.path() / "enron.pst";
  std::ofstream(copy, std::ios::binary | std::ios::trunc).write(b.data(), static_cast<std::streamsize>(b.size()));

  Opened o = OpenStore(copy);
  EXPECT_EQ(o.result, StoreOpenResult::Loaded);
  EXPECT_THAT(o.logged, IsEmpty());
  EXPECT_THAT(o.warnings, ElementsAre(Warning("NBT page " + pstdb::to_hex(leaf.id) + " at offset " +
                                                  pstdb::to_hex(leaf.offset) + ": " + std::to_string(entries) +
                                                  " entries lost",
                                              copy)));
  // Items whose nodes were beneath the page fail one by one; the rest read.
  EXPECT_NE(o.dump.find(" status "), std::string::npos);
  EXPECT_NE(o.dump.find(" kind 2 size "), std::string::npos);
}

}  // namespace
