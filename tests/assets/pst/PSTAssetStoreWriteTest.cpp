// The write side of the PST store: the built-in empty file, and opening a store
// writable on a path that does not exist yet.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "PSTTestDoubles.h"
#include "assets/pst/EmptyPSTTemplate.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/OVFileSystem.h"
#include "core/OutputTree.h"
#include "pstdb/ltp/entry_id.h"
#include "pstdb/ltp/pst.h"
#include "support/PSTStoreDump.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

std::vector<char> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

StoreOpenResult OpenWritable(const std::shared_ptr<PSTAssetStore>& store) {
  return store->Open({.writable = true});
}

std::vector<std::uint8_t> RecordKey(PSTAssetStore& store) {
  return store.GetPSTFile()->store_bag().value_bytes(0x0FF90102);
}

TEST(EmptyPSTTemplate, GeneratorGivesTheCheckedInFile) {
  orvtest::TempDir tmp;
  const auto generated = tmp.path() / "generated.pst";
  GenerateEmptyPSTFile(generated.string());
  const auto frame = EmptyPSTTemplateFrame();
  ASSERT_FALSE(frame->empty());
  const auto size = ZSTD_getFrameContentSize(frame->data(), frame->size());
  ASSERT_EQ(size, 271360u);
  std::vector<char> inflated(size);
  ASSERT_EQ(ZSTD_decompress(inflated.data(), inflated.size(), frame->data(), frame->size()), size);
  // When this fails, the generator changed: rerun make_pst_template and check in its output.
  EXPECT_TRUE(ReadFile(generated) == inflated);
}

TEST(EmptyPSTTemplate, WritableOpenOnAMissingPathMakesAFileOurReaderWalks) {
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "new.pst";
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"My Archive", nullptr, 0, "");
  ASSERT_EQ(OpenWritable(store), StoreOpenResult::Loaded);
  EXPECT_EQ(fs::file_size(path), 271360u);
  EXPECT_TRUE(store->IsUnicodeStore());
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1) << "no scratch file left";
  auto& bag = store->GetPSTFile()->store_bag();
  EXPECT_EQ(pstdb::read_prop_wstring(bag, pstdb::tag_display_name), L"My Archive");
  const auto key = RecordKey(*store);
  ASSERT_EQ(key.size(), 16u);
  EXPECT_NE(key, EmptyPSTTemplateRecordKey());
  // The store's folder entry ids follow the new key, and so do the contacts' list members.
  EXPECT_EQ(bag.value_bytes(0x35E00102), pstdb::build_store_entry_id(key, 0x8022));
  EXPECT_EQ(store->GetStoreRecordKey(), key);
  store->Close(nullptr, nullptr);
  EXPECT_TRUE(store->GetStoreRecordKey().empty());

  // A second file from the template is another store.
  auto other = std::make_shared<PSTAssetStore>((tmp.path() / "other.pst").string(), L"", nullptr, 0, "");
  ASSERT_EQ(OpenWritable(other), StoreOpenResult::Loaded);
  EXPECT_NE(RecordKey(*other), key);
  EXPECT_EQ(other->GetStoreRecordKey(), RecordKey(*other));
  // Opened again, the first store reads its key anew: the template's, since
  // the new one was never committed.
  ASSERT_EQ(OpenWritable(store), StoreOpenResult::Loaded);
  EXPECT_EQ(store->GetStoreRecordKey(), EmptyPSTTemplateRecordKey());
  store->Close(nullptr, nullptr);

  // Names are not committed by the open: the reader sees the template's tree.
  EXPECT_EQ(orvtest::DumpPSTStore(path.string()),
            "open 0 storeType 10 unicode 1 codePage 1252\n"
            "folder \"/\" name \"Store Root\" type 9 count 0\n"
            "folder \"/Deleted Items/\" name \"Deleted Items\" type 4 count 0\n");
}

TEST(EmptyPSTTemplate, IndependentReadersOpenTheFile) {
  if (std::system("command -v pffinfo >/dev/null 2>&1 && command -v readpst >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "pff-tools or pst-utils not installed";
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "new.pst";
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  ASSERT_EQ(OpenWritable(store), StoreOpenResult::Loaded);
  store->Close(nullptr, nullptr);
  const std::string quoted = "'" + path.string() + "'";
  EXPECT_EQ(std::system(("pffinfo " + quoted + " >/dev/null 2>&1").c_str()), 0);
  EXPECT_EQ(std::system(("cd '" + tmp.path().string() + "' && readpst -q -o . " + quoted + " >/dev/null 2>&1").c_str()),
            0);
}

TEST(EmptyPSTTemplate, AFailedWriteLeavesNothing) {
  orvtest::TempDir tmp;
  // The parent of the target is a file: nothing can be written there.
  const auto blocker = tmp.path() / "file";
  std::ofstream(blocker) << "x";
  const auto path = blocker / "new.pst";
  auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->WriteEmptyPSTTemplate(path.string()), 2);
  EXPECT_EQ(OpenWritable(store), StoreOpenResult::Failed);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Written below its output folder, the file is never reached through a name
// someone put at its place: a link (to a file or to nothing) or a second name
// of a file outside. The open fails with its cause, and what lies outside is
// neither made nor changed.
TEST(EmptyPSTTemplate, APlantedLinkOrSecondNameAtTheFilesPlaceIsRefused) {
  orvtest::TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  const fs::path out = tmp.path() / "out";
  fs::create_directories(outside);
  fs::create_directories(out);
  const fs::path victim = outside / "victim.pst";
  {
    auto made = std::make_shared<PSTAssetStore>(victim.string(), L"Theirs", nullptr, 0, "");
    ASSERT_EQ(OpenWritable(made), StoreOpenResult::Loaded);
    made->Close(nullptr, nullptr);
  }
  const auto victimBytes = ReadFile(victim);
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string cause;
  };
  const Row rows[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(victim, p); },
       FileErrorText(ELOOP)},
      {"link to nothing", [&](const fs::path& p) { fs::create_symlink(outside / "made.pst", p); },
       "A new personal-folder file cannot be written there"},
      {"second name", [&](const fs::path& p) { fs::create_hard_link(victim, p); },
       "The file has another name (a hard link)"},
  };
  const auto folder = OVFileSystem::AnchorOutputFolder(nullptr, out.string());
  ASSERT_TRUE(folder);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = out / (std::string(row.name) + ".pst");
    row.plant(path);
    auto store = std::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, "");
    EXPECT_EQ(store->Open({.writable = true, .outputFolder = folder}), StoreOpenResult::Failed);
    EXPECT_FALSE(store->IsOpen());
    EXPECT_EQ(store->GetOpenFailure(), row.cause);
    EXPECT_TRUE(fs::is_symlink(path) || fs::hard_link_count(path) == 2) << "the planted name stays as it was";
  }
  EXPECT_TRUE(ReadFile(victim) == victimBytes);
  EXPECT_FALSE(fs::exists(outside / "made.pst"));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3) << "no scratch file left";
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);

  // The same folder takes a new file at a free name.
  auto store = std::make_shared<PSTAssetStore>((out / "new.pst").string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->Open({.writable = true, .outputFolder = folder}), StoreOpenResult::Loaded);
  store->Close(nullptr, nullptr);
}

TEST(EmptyPSTTemplate, The4096ByteVariantIsNeverOpenedWritable) {
  ORV_REQUIRE_FIXTURES();
  orvtest::TempDir tmp;
  const auto copy = tmp.path() / "cache.ost";
  fs::copy_file(orvtest::Fixture("pstextractortest@outlook.com.ost"), copy);
  const auto before = ReadFile(copy);
  auto store = std::make_shared<PSTAssetStore>(copy.string(), L"", nullptr, 0, "");
  EXPECT_EQ(OpenWritable(store), StoreOpenResult::Failed);
  EXPECT_FALSE(store->IsOpen());
  EXPECT_TRUE(ReadFile(copy) == before);
}

}  // namespace
