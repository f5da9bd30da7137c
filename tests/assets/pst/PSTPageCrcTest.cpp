// The PST source store over copies of real files with a node B-tree leaf page
// whose CRC does not match: the open's warning names the page, each item whose
// node entry was read from it says so (a loss: written incomplete), and every
// item is still delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "assets/pst/PSTAssetFolder.h"
#include "assets/pst/PSTAssetFolderIterator.h"
#include "assets/pst/PSTAssetSource.h"
#include "assets/pst/PSTAssetStore.h"
#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/page.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace OrvaneMIMEEngineCommon;
using testing::HasSubstr;

using bytes = std::vector<std::uint8_t>;

bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& p, const bytes& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                             static_cast<std::streamsize>(b.size()));
}

std::uint64_t Get(const bytes& b, std::uint64_t at, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b.at(at + i)) << (8 * i);
  return v;
}

void Put(bytes& b, std::uint64_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each item the store delivers: its node and the units its losses name.
struct Delivered {
  std::map<std::uint32_t, std::vector<std::string>> lossUnits;
  std::size_t undelivered = 0;
  std::vector<std::wstring> warnings;
};

void Walk(const std::shared_ptr<IAssetFolder>& folder, Delivered& out, int depth) {
  auto it = folder->CreateIterator(0, nullptr, nullptr, nullptr);
  for (it->Start(); it->HasMore(); it->Increment()) {
    auto asset = it->Current()->GetAsset();
    auto* source = dynamic_cast<PSTAssetSource*>(asset.get());
    if (!source) {
      ++out.undelivered;
      continue;
    }
    auto& units = out.lossUnits[source->GetMessage()->get_id()];
    for (const auto& loss : asset->TakeLosses()) units.push_back(loss.what);
  }
  if (depth < 64)
    for (const auto& child : folder->GetSubFolders()) Walk(child, out, depth + 1);
}

Delivered Deliver(const fs::path& p) {
  Delivered out;
  auto store = std::make_shared<PSTAssetStore>(p.string(), L"", nullptr, 0, "");
  EXPECT_EQ(store->Open({}), StoreOpenResult::Loaded);
  out.warnings = store->GetOpenWarnings();
  if (auto root = store->GetRootFolder(0)) Walk(root, out, 0);
  store->Close(nullptr, nullptr);
  return out;
}

// The node B-tree leaf page holding message node nid.
pstdb::page_reference LeafOf(const std::shared_ptr<pstdb::db_context>& db, std::uint32_t nid) {
  std::shared_ptr<pstdb::nbt_page> page = db->read_nbt_root();
  while (auto nonleaf = std::dynamic_pointer_cast<pstdb::nbt_nonleaf_page>(page)) {
    std::size_t i = 0;
    while (i + 1 < nonleaf->entries().size() && !(nid < nonleaf->entries()[i + 1].key)) ++i;
    page = nonleaf->child_page(i);
  }
  return page->get_page_reference();
}

struct PageRow {
  const char* name;
  const char* fixture;
  bool redirect;  // the first message's data block id set to another message's, else only the CRC changed
};

const PageRow kPageRows[] = {
    {"Unicode CRC", "support.pst", false},
    {"Unicode entry redirected", "support.pst", true},
    {"ANSI CRC", "nonUnicodeCP932.pst", false},
    {"ANSI entry redirected", "nonUnicodeCP932.pst", true},
    {"4K CRC", "mtnman1965@outlook.com.ost", false},
    {"4K entry redirected", "mtnman1965@outlook.com.ost", true},
};

void PrintTo(const PageRow& row, std::ostream* os) { *os << row.name; }

class PSTPageCrc : public testing::TestWithParam<PageRow> {};

INSTANTIATE_TEST_SUITE_P(Rows, PSTPageCrc, testing::ValuesIn(kPageRows),
                         [](const testing::TestParamInfo<PageRow>& info) { return orvtest::TestNameOf(info.param.name); });

TEST_P(PSTPageCrc, TheOpenNamesThePageAndItsItemsTellIt) {
  ORV_REQUIRE_FIXTURES();
  const PageRow& row = GetParam();
  orvtest::TempDir tmp;
  const fs::path copy = tmp.path() / (std::string("copy") + fs::path(row.fixture).extension().string());
  fs::copy_file(orvtest::Fixture(row.fixture), copy);
  const Delivered clean = Deliver(copy);
  ASSERT_TRUE(clean.warnings.empty());
  ASSERT_FALSE(clean.lossUnits.empty());

  // The leaf of the first message delivered, and the entries it holds; the
  // second message's data block (in a file of one message, the root folder's).
  const std::uint32_t first = clean.lossUnits.begin()->first;
  const std::uint32_t other =
      clean.lossUnits.size() > 1 ? std::next(clean.lossUnits.begin())->first : pstdb::nid_root_folder;
  pstdb::page_reference leaf;
  std::set<std::uint32_t> inLeaf;
  std::uint64_t entryAt = 0, otherData = 0;
  pstdb::variant_geometry g;
  {
    pstdb::pst file(copy.wstring(), true);
    const auto& db = file.get_db();
    g = db->get_geometry();
    leaf = LeafOf(db, first);
    const auto page = std::dynamic_pointer_cast<pstdb::nbt_leaf_page>(db->read_nbt_page(leaf));
    ASSERT_TRUE(page);
    for (std::size_t i = 0; i < page->entries().size(); ++i) {
      inLeaf.insert(page->entries()[i].first);
      if (page->entries()[i].first == first) entryAt = leaf.offset + i * g.nbt_leaf_entry_size;
    }
    otherData = db->lookup_node_info(other).data_bid;
  }
  bytes image = ReadBytes(copy);
  ASSERT_EQ(Get(image, entryAt, 4), first);
  const std::uint64_t crcAt = leaf.offset + g.page_crc;
  ASSERT_EQ(Get(image, crcAt, 4), pstdb::pst_header_crc(image.data() + leaf.offset, g.page_ptype));
  if (row.redirect)
    Put(image, entryAt + g.id_width, otherData, g.id_width);
  else
    image[crcAt] ^= 0x01;
  WriteBytes(copy, image);

  const Delivered damaged = Deliver(copy);
  ASSERT_EQ(damaged.warnings.size(), 1u);
  EXPECT_THAT(OrvaneStringUtilities::WStringToUTF8(damaged.warnings[0]),
              HasSubstr("NBT page " + pstdb::to_hex(leaf.id) + " at offset " + pstdb::to_hex(leaf.offset) +
                        ": stored CRC "));
  // Every item delivered as before; those found through the page say so, the others not.
  EXPECT_EQ(damaged.undelivered, clean.undelivered);
  ASSERT_EQ(damaged.lossUnits.size(), clean.lossUnits.size());
  const std::string unit = "NBT page " + pstdb::to_hex(leaf.id);
  for (const auto& [nid, units] : damaged.lossUnits) {
    SCOPED_TRACE(pstdb::to_hex(nid));
    const auto told = std::count(units.begin(), units.end(), unit);
    EXPECT_EQ(told, inLeaf.count(nid) ? 1 : 0);
  }
}

}  // namespace
