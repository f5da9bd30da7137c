#pragma once
// Damage made in a copy of a personal-folder file, with the stored CRC of the
// block it lands in left stale or made to match again, and the places found by
// walking the copy with the project's own reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/crypt.h"

namespace orvtest {

inline std::vector<std::uint8_t> ReadImage(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteImage(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void Put32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
  for (unsigned i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
}

// Makes the stored CRC of the block at `offset` (of `size` bytes) match its bytes again.
inline void MakeBlockCrcRight(std::vector<std::uint8_t>& image, const pstdb::variant_geometry& g, std::uint64_t offset,
                              std::uint16_t size) {
  Put32(image, offset + g.aligned_block_size(size) - g.block_trailer_crc,
        pstdb::pst_header_crc(image.data() + offset, size));
}

// XORs the byte at `offset`, which must lie in the data block of node `nid`;
// with `crcRight`, that block's CRC is made to match again.
inline void FlipInNodeBlock(const std::filesystem::path& path, std::uint32_t nid, std::uint64_t offset,
                            std::uint8_t flip, bool crcRight) {
  auto image = ReadImage(path);
  {
    pstdb::pst file(path.wstring(), true);
    const auto& db = file.get_db();
    const auto info = db->lookup_block_info(db->lookup_node_info(nid).data_bid);
    ASSERT_GE(offset, info.ref.offset);
    ASSERT_LT(offset, info.ref.offset + info.size);
    image.at(offset) ^= flip;
    if (crcRight) MakeBlockCrcRight(image, db->get_geometry(), info.ref.offset, info.size);
  }
  WriteImage(path, image);
}

// Sets the folder's PR_CONTENT_COUNT in its one property block on disk (not
// compressed) and makes the block's CRC match again.
inline void SetStoredCount(const std::filesystem::path& path, std::uint32_t folder, std::uint32_t count) {
  auto image = ReadImage(path);
  {
    pstdb::pst file(path.wstring(), true);
    const auto& db = file.get_db();
    const auto info = db->lookup_block_info(db->lookup_node_info(folder).data_bid);
    ASSERT_TRUE(pstdb::bid_is_external(info.ref.id)) << "one block of properties";
    ASSERT_EQ(info.size, info.inflated_size) << "a block stored as it is, not compressed";
    const auto at = static_cast<std::ptrdiff_t>(info.ref.offset);
    std::vector<std::uint8_t> block(image.begin() + at, image.begin() + at + info.size);
    const bool permuted = db->get_crypt_method() == pstdb::crypt_permute;
    if (permuted) pstdb::decode_permute(block.data(), block.size());
    // The heap B-tree record of PR_CONTENT_COUNT: id 0x3602, type 3, the value inline.
    const std::uint8_t key[] = {0x02, 0x36, 0x03, 0x00};
    const auto found = std::search(block.begin(), block.end(), std::begin(key), std::end(key));
    ASSERT_NE(found, block.end());
    ASSERT_EQ(std::search(found + 1, block.end(), std::begin(key), std::end(key)), block.end());
    Put32(block, static_cast<std::uint64_t>(found - block.begin()) + 4, count);
    if (permuted) pstdb::encode_permute(block.data(), block.size());
    std::copy(block.begin(), block.end(), image.begin() + at);
    MakeBlockCrcRight(image, db->get_geometry(), info.ref.offset, info.size);
  }
  WriteImage(path, image);
}

// The first folder (depth first from the root) whose contents table lists a row.
inline std::uint32_t FirstFolderWithItems(const std::filesystem::path& path) {
  pstdb::pst file(path.wstring(), true);
  std::function<std::uint32_t(const std::shared_ptr<pstdb::folder>&, int)> find =
      [&](const std::shared_ptr<pstdb::folder>& f, int depth) -> std::uint32_t {
    try {
      if (f->contents_table().size() > 0) return f->get_id();
    } catch (const std::exception&) {
    }
    if (depth > 16) return 0;
    try {
      for (auto it = f->make_subfolder_begin(), end = f->make_subfolder_end(); it != end; ++it)
        if (const std::uint32_t found = find(*it, depth + 1)) return found;
    } catch (const std::exception&) {
    }
    return 0;
  };
  return find(file.make_root_folder(), 0);
}

// The id of `row` of the table of node `nid`.
inline std::uint32_t RowId(const std::filesystem::path& path, std::uint32_t nid, std::uint64_t row) {
  pstdb::pst file(path.wstring(), true);
  return pstdb::table(pstdb::lookup_node_view(file.get_db(), nid)).row_id_at(row);
}

// Sets the id of `row` of a folder's contents table (one block, stored as it
// is) to `to`, its block's CRC made right: the id is sought in the block's
// bytes and each place tried until the reader gives the new id for the row.
inline void SetRowId(const std::filesystem::path& path, std::uint32_t folder, std::uint64_t row, std::uint32_t to) {
  const std::uint32_t contents = pstdb::with_nid_type(folder, pstdb::nid_type_contents_table);
  const std::uint32_t from = RowId(path, contents, row);
  pstdb::BBTLEAFENTRY_INFO info;
  pstdb::variant_geometry geometry;
  bool permuted = false;
  {
    pstdb::pst file(path.wstring(), true);
    const auto& db = file.get_db();
    info = db->lookup_block_info(db->lookup_node_info(contents).data_bid);
    geometry = db->get_geometry();
    permuted = db->get_crypt_method() == pstdb::crypt_permute;
  }
  ASSERT_TRUE(pstdb::bid_is_external(info.ref.id)) << "one block of rows";
  ASSERT_EQ(info.size, info.inflated_size) << "a block stored as it is, not compressed";
  const auto original = ReadImage(path);
  const auto at = static_cast<std::ptrdiff_t>(info.ref.offset);
  std::vector<std::uint8_t> block(original.begin() + at, original.begin() + at + info.size);
  if (permuted) pstdb::decode_permute(block.data(), block.size());
  for (std::size_t i = 0; i + 4 <= block.size(); ++i) {
    if (block[i] != (from & 0xFF) || block[i + 1] != ((from >> 8) & 0xFF) || block[i + 2] != ((from >> 16) & 0xFF) ||
        block[i + 3] != (from >> 24))
      continue;
    auto changed = block;
    Put32(changed, i, to);
    if (permuted) pstdb::encode_permute(changed.data(), changed.size());
    auto image = original;
    std::copy(changed.begin(), changed.end(), image.begin() + at);
    MakeBlockCrcRight(image, geometry, info.ref.offset, info.size);
    WriteImage(path, image);
    try {
      if (RowId(path, contents, row) == to) return;
    } catch (const std::exception&) {
      // that place broke the table: try the next
    }
  }
  WriteImage(path, original);
  FAIL() << "row " << row << " of node " << contents << " could not be given id " << to;
}

}  // namespace orvtest
