// A damaged named-property map in copies of real files: a block of it whose
// CRC does not match its bytes, or streams that still parse but do not hold
// together. The file judges its map once; every calendar, task, contact and
// list item then records what it lost by it, and none is written with values
// looked up in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/ItemLosses.h"
#include "pim/PSTAppointmentToICSConverter.h"
#include "pim/PSTContactToVCFConverter.h"
#include "pim/PimFixtureWalk.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/block.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/hex.h"
#include "pstdb/ndb/page.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A data block of the map as stored: where its bytes and its CRC lie.
struct StoredBlock {
  pstdb::block_id id = 0;
  std::uint64_t offset = 0, crcAt = 0;
  std::uint16_t size = 0;
};

StoredBlock Stored(pstdb::db_context& db, pstdb::block_id id) {
  const auto info = db.lookup_block_info(id);
  const auto& g = db.get_geometry();
  return {id, info.ref.offset, info.ref.offset + g.aligned_block_size(info.size) - g.block_trailer_crc, info.size};
}

// Every leaf data block of node 0x61 (its heap and its value subnodes), and
// those that hold the entry stream.
struct MapBlocks {
  std::vector<StoredBlock> all, entryStream;
};

MapBlocks FindMapBlocks(const fs::path& path) {
  pstdb::pst file(path.wstring(), true);
  const auto& db = file.get_db();
  const auto node = db->lookup_node(0x61);
  const auto leaves = [&](pstdb::block_id root) {
    std::vector<StoredBlock> out;
    const auto tree = db->read_data_block_by_id(db, root);
    for (std::size_t i = 0; i < tree->leaf_block_count(); ++i)
      out.push_back(Stored(*db, tree->leaf_block_at(i)->get_id()));
    return out;
  };
  MapBlocks blocks;
  blocks.all = leaves(node->get_data_id());
  const auto entries = file.store_name_id_map().bag().value_bytes(pstdb::tag_name_id_entry_stream);
  for (const auto& sub : node->subnode_entries()) {
    auto more = leaves(sub.data_bid);
    blocks.all.insert(blocks.all.end(), more.begin(), more.end());
    if (pstdb::make_node_view(node->make_node_for_nid(sub.nid))->read_all() == entries) blocks.entryStream = more;
  }
  return blocks;
}

std::uint32_t CrcOf(const std::string& bytes, const StoredBlock& b) {
  return pstdb::pst_header_crc(reinterpret_cast<const std::uint8_t*>(bytes.data()) + b.offset, b.size);
}

void SetCrc(std::string& bytes, const StoredBlock& b) {
  const std::uint32_t crc = CrcOf(bytes, b);
  for (int i = 0; i < 4; ++i) bytes.at(b.crcAt + i) = static_cast<char>(crc >> (8 * i));
}

enum class Damage {
  None,
  EntryStreamZeroed,
  EntryStreamZeroedCrcRight,
  FourBytesPerBlock,
  NamesSwappedCrcRight,  // two string entries' names swapped, their indexes kept
  EntryPageCrc,          // the CRC of the node B-tree leaf holding the map's entry
  BlockPageCrc,          // the CRC of the block B-tree leaf holding the map's first block
};

// The leaf page of a B-tree that holds `key`.
template <class Page, class NonLeaf>
pstdb::page_reference LeafOf(std::shared_ptr<Page> page, std::uint64_t key) {
  while (auto nonleaf = std::dynamic_pointer_cast<NonLeaf>(page)) {
    std::size_t i = 0;
    while (i + 1 < nonleaf->entries().size() && !(key < nonleaf->entries()[i + 1].key)) ++i;
    page = nonleaf->child_page(i);
  }
  return page->get_page_reference();
}

// Where the CRCs of the two leaf pages through which the map is found lie.
struct MapPages {
  std::uint64_t entryPageCrcAt = 0, blockPageCrcAt = 0;
};

MapPages FindMapPages(const fs::path& path) {
  pstdb::pst file(path.wstring(), true);
  const auto& db = file.get_db();
  const auto& g = db->get_geometry();
  const auto entry = LeafOf<pstdb::nbt_page, pstdb::nbt_nonleaf_page>(db->read_nbt_root(), pstdb::nid_name_id_map);
  const auto block = LeafOf<pstdb::bbt_page, pstdb::bbt_nonleaf_page>(
      db->read_bbt_root(), db->lookup_node(pstdb::nid_name_id_map)->get_data_id());
  return {entry.offset + g.page_crc, block.offset + g.page_crc};
}

// The entry stream as its blocks hold it, decoded; empty when they do not
// hold it plainly one after the other (compressed).
std::vector<std::uint8_t> PlainEntryStream(const std::string& bytes, const MapBlocks& blocks, std::uint8_t crypt) {
  std::vector<std::uint8_t> plain;
  for (const StoredBlock& b : blocks.entryStream) {
    std::vector<std::uint8_t> part(bytes.begin() + static_cast<std::ptrdiff_t>(b.offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(b.offset + b.size));
    if (crypt == 1) pstdb::decode_permute(part.data(), part.size());
    if (crypt == 2) pstdb::decode_cyclic(part.data(), part.size(), static_cast<std::uint32_t>(b.id));
    plain.insert(plain.end(), part.begin(), part.end());
  }
  return plain;
}

void WritePlainEntryStream(std::string& bytes, const MapBlocks& blocks, std::uint8_t crypt,
                           const std::vector<std::uint8_t>& plain) {
  std::size_t at = 0;
  for (const StoredBlock& b : blocks.entryStream) {
    std::vector<std::uint8_t> part(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                   plain.begin() + static_cast<std::ptrdiff_t>(at + b.size));
    at += b.size;
    if (crypt == 1) pstdb::encode_permute(part.data(), part.size());
    if (crypt == 2) pstdb::encode_cyclic(part.data(), part.size(), static_cast<std::uint32_t>(b.id));
    std::copy(part.begin(), part.end(), bytes.begin() + static_cast<std::ptrdiff_t>(b.offset));
    SetCrc(bytes, b);
  }
}

// A copy of the file's `bytes` with its map (`blocks`, found through `pages`)
// damaged; the first damaged block's id when its CRC was left as it was, else 0.
pstdb::block_id Damaged(std::string bytes, const MapBlocks& blocks, const MapPages& pages, std::uint8_t crypt,
                        const fs::path& copy, Damage damage) {
  pstdb::block_id stale = 0;
  switch (damage) {
    case Damage::None:
      break;
    case Damage::EntryPageCrc:
      bytes.at(pages.entryPageCrcAt) ^= 0x01;
      break;
    case Damage::BlockPageCrc:
      bytes.at(pages.blockPageCrcAt) ^= 0x01;
      break;
    case Damage::NamesSwappedCrcRight: {
      std::vector<std::uint8_t> plain = PlainEntryStream(bytes, blocks, crypt);
      // The first two string entries trade their names.
      std::vector<std::size_t> named;
      for (std::size_t k = 0; k + 8 <= plain.size() && named.size() < 2; k += 8)
        if (plain[k + 4] & 1) named.push_back(k);
      EXPECT_EQ(named.size(), 2u);
      if (named.size() == 2) std::swap_ranges(plain.begin() + named[0], plain.begin() + named[0] + 4, plain.begin() + named[1]);
      WritePlainEntryStream(bytes, blocks, crypt, plain);
      break;
    }
    case Damage::EntryStreamZeroed:
    case Damage::EntryStreamZeroedCrcRight:
      EXPECT_FALSE(blocks.entryStream.empty());
      for (const StoredBlock& b : blocks.entryStream) {
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(b.offset), b.size, '\0');
        if (damage == Damage::EntryStreamZeroedCrcRight) SetCrc(bytes, b);
      }
      if (damage == Damage::EntryStreamZeroed && !blocks.entryStream.empty()) stale = blocks.entryStream.front().id;
      break;
    case Damage::FourBytesPerBlock:
      for (const StoredBlock& b : blocks.all)
        for (std::uint64_t i = 0; i < 4; ++i) bytes.at(b.offset + b.size / 2 + i) ^= '\xFF';
      stale = blocks.all.front().id;
      break;
  }
  std::ofstream(copy, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return stale;
}

struct Converted {
  std::size_t items = 0, told = 0, pagesTold = 0;
  std::string text;  // every item's output, one after the other
};

// Converts the first calendar, task, contact and list items of the file (a
// few dozen at most), each by a converter of its own that resolves against
// the file's map.
Converted ConvertPimItems(pstdb::pst& file, const std::string& why) {
  constexpr std::size_t kItems = 30;
  const bool unicode = file.get_db()->get_variant() != pstdb::db_variant::ansi;
  Converted result;
  pimtest::WalkStore(file, [&](const std::wstring&, const std::wstring& cls,
                               const std::shared_ptr<pstdb::message>& m) {
    if (result.items == kItems) return;
    const bool event = pimtest::StartsWithClass(cls, L"IPM.Appointment");
    const bool task = pimtest::StartsWithClass(cls, L"IPM.Task");
    const bool card = pimtest::StartsWithClass(cls, L"IPM.Contact") || pimtest::StartsWithClass(cls, L"IPM.DistList");
    if (!event && !task && !card) return;
    std::ostringstream out;
    std::vector<ItemLoss> losses;
    if (card) {
      PSTContactToVCFConverter c(0, 1252, unicode);
      c.ResolveNamedProperties(file);
      c.Convert(out, m);
      losses = c.Losses().Entries();
    } else {
      PSTAppointmentToICSConverter c(false, unicode, 1252);
      c.SetTask(task);
      c.ResolveNamedProperties(file);
      c.Convert(out, nullptr, m, nullptr, nullptr, nullptr);
      losses = c.Losses().Entries();
    }
    ++result.items;
    result.text += out.str();
    const std::string told = "the file's name-to-id map cannot be read: " + why;
    for (const ItemLoss& loss : losses)
      if (loss.what.starts_with("named properties (") && loss.why == told) {
        ++result.told;
        break;
      }
    for (const ItemLoss& loss : losses)
      if (loss.what.find(" page 0x") != std::string::npos &&
          loss.why.find("the file's name-to-id map ") != std::string::npos) {
        ++result.pagesTold;
        break;
      }
  });
  return result;
}

struct MapRow {
  const char* fixture;
  const char* value;  // a line the sound file's items have from named properties
};

// Unicode, ANSI and 4096-byte pages; each damage judged the same way every
// time it is asked for, and told by every item that needs the map. A map
// found through a B-tree page whose CRC fails is sound itself: it is used, and
// every item that reads named properties through it is told of the page.
TEST(NameMapDamage, EveryItemThatNeedsADamagedMapIsToldAndUsesNothingOfIt) {
  ORV_REQUIRE_FIXTURES();
  const MapRow rows[] = {{"dist-list.pst", "\r\nDTSTART"},
                         {"contacts97-2002.pst", "\r\nADR;"},
                         {"pstextractortest@outlook.com.ost", "\r\nSEQUENCE:"}};
  orvtest::TempDir tmp;
  for (const MapRow& row : rows) {
    const std::string sound = ReadAll(orvtest::Fixture(row.fixture));
    const MapBlocks blocks = FindMapBlocks(orvtest::Fixture(row.fixture));
    const MapPages pages = FindMapPages(orvtest::Fixture(row.fixture));
    const std::uint8_t crypt = pstdb::pst(orvtest::Fixture(row.fixture).wstring(), true).get_db()->get_crypt_method();
    const auto entries = pstdb::pst(orvtest::Fixture(row.fixture).wstring(), true)
                             .store_name_id_map()
                             .bag()
                             .value_bytes(pstdb::tag_name_id_entry_stream);
    const bool plain = PlainEntryStream(sound, blocks, crypt) == entries;
    for (const Damage damage :
         {Damage::None, Damage::EntryStreamZeroed, Damage::EntryStreamZeroedCrcRight, Damage::FourBytesPerBlock,
          Damage::NamesSwappedCrcRight, Damage::EntryPageCrc, Damage::BlockPageCrc}) {
      SCOPED_TRACE(std::string(row.fixture) + ", damage " + std::to_string(static_cast<int>(damage)));
      // A compressed entry stream cannot be changed in place.
      if (damage == Damage::NamesSwappedCrcRight && !plain) continue;
      const bool pageOnly = damage == Damage::EntryPageCrc || damage == Damage::BlockPageCrc;
      const fs::path copy = tmp.path() / "copy.pst";
      const pstdb::block_id stale = Damaged(sound, blocks, pages, crypt, copy, damage);
      pstdb::pst file(copy.wstring(), true);
      std::string why;
      const std::exception* judged = nullptr;
      try {
        file.store_name_id_map();
      } catch (const std::exception& e) {
        why = DescribeReadError(e);
        judged = &e;
      }
      if (damage == Damage::None || pageOnly) {
        EXPECT_EQ(why, "");
      } else if (damage == Damage::NamesSwappedCrcRight) {
        EXPECT_THAT(why, ::testing::HasSubstr("under another name or number, and no record names it as it stands"));
      } else if (stale != 0) {
        // A compressed block is told by its failing to inflate.
        EXPECT_THAT(why, ::testing::StartsWith("block " + pstdb::to_hex(stale) + ": "));
      } else {
        EXPECT_NE(why, "");
        EXPECT_EQ(why.find("stored CRC"), std::string::npos) << why;
      }
      // Judged once: the same failure, not read again.
      if (judged) {
        try {
          file.store_name_id_map();
          ADD_FAILURE() << "a damaged map was used the second time";
        } catch (const std::exception& e) {
          EXPECT_EQ(&e, judged);
        }
      }
      const Converted converted = ConvertPimItems(file, why);
      EXPECT_GT(converted.items, 0u);
      const bool mapKept = damage == Damage::None || pageOnly;
      EXPECT_EQ(converted.told, mapKept ? 0u : converted.items);
      EXPECT_EQ(converted.pagesTold, pageOnly ? converted.items : 0u);
      EXPECT_EQ(converted.text.find(row.value) != std::string::npos, mapKept);
    }
  }
}

}  // namespace
