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

enum class Damage { None, EntryStreamZeroed, EntryStreamZeroedCrcRight, FourBytesPerBlock };

// A copy of the file's `bytes` with its map (`blocks`) damaged; the first
// damaged block's id when its CRC was left as it was, else 0.
pstdb::block_id Damaged(std::string bytes, const MapBlocks& blocks, const fs::path& copy, Damage damage) {
  pstdb::block_id stale = 0;
  switch (damage) {
    case Damage::None:
      break;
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
  std::size_t items = 0, told = 0;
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
  });
  return result;
}

struct MapRow {
  const char* fixture;
  const char* value;  // a line the sound file's items have from named properties
};

// Unicode, ANSI and 4096-byte pages; each damage judged the same way every
// time it is asked for, and told by every item that needs the map.
TEST(NameMapDamage, EveryItemThatNeedsADamagedMapIsToldAndUsesNothingOfIt) {
  ORV_REQUIRE_FIXTURES();
  const MapRow rows[] = {{"dist-list.pst", "\r\nDTSTART"},
                         {"contacts97-2002.pst", "\r\nADR;"},
                         {"pstextractortest@outlook.com.ost", "\r\nSEQUENCE:"}};
  orvtest::TempDir tmp;
  for (const MapRow& row : rows) {
    const std::string sound = ReadAll(orvtest::Fixture(row.fixture));
    const MapBlocks blocks = FindMapBlocks(orvtest::Fixture(row.fixture));
    for (const Damage damage :
         {Damage::None, Damage::EntryStreamZeroed, Damage::EntryStreamZeroedCrcRight, Damage::FourBytesPerBlock}) {
      SCOPED_TRACE(std::string(row.fixture) + ", damage " + std::to_string(static_cast<int>(damage)));
      const fs::path copy = tmp.path() / "copy.pst";
      const pstdb::block_id stale = Damaged(sound, blocks, copy, damage);
      pstdb::pst file(copy.wstring(), true);
      std::string why;
      const std::exception* judged = nullptr;
      try {
        file.store_name_id_map();
      } catch (const std::exception& e) {
        why = DescribeReadError(e);
        judged = &e;
      }
      if (damage == Damage::None) {
        EXPECT_EQ(why, "");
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
      EXPECT_EQ(converted.told, damage == Damage::None ? 0u : converted.items);
      EXPECT_EQ(converted.text.find(row.value) != std::string::npos, damage == Damage::None);
    }
  }
}

}  // namespace
