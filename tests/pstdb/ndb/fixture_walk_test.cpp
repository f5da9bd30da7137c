// Every real fixture: variant and header fields, full walks, fixed nodes, chunked reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ndb_test_util.h"
#include "support/TestSupport.h"

namespace {

using pstdb::db_variant;

// Expected header values for one fixture: the variant, the header and client versions, and the
// crypt method.
struct fixture_row {
  const char* name;
  db_variant variant;
  std::uint16_t ver;
  std::uint16_t client_ver;
  std::uint8_t crypt;
};

// data-past-eof.pst is the only row whose used end lies below its file size (checked below). Every
// row here must also walk without throwing.
const fixture_row kFixtures[] = {
    {"200 recipients.pst", db_variant::unicode, 23, 19, 1},
    {"72-contacts.pst", db_variant::unicode, 23, 19, 1},
    {"Hello CJK.pst", db_variant::unicode, 23, 19, 1},
    {"attachAndInline.pst", db_variant::unicode, 23, 19, 1},
    {"contacts.pst", db_variant::unicode, 23, 19, 1},
    {"contacts97-2002.pst", db_variant::ansi, 14, 19, 1},
    {"damaged/data-past-eof.pst", db_variant::unicode, 23, 19, 1},
    {"dist-list.pst", db_variant::unicode, 23, 19, 1},
    {"enron.pst", db_variant::unicode, 23, 19, 1},
    {"mixed-folders.pst", db_variant::unicode, 23, 19, 1},
    {"msgInMsg.pst", db_variant::unicode, 23, 19, 1},
    {"msgInMsgInMsg.pst", db_variant::unicode, 23, 19, 1},
    {"mtnman1965@outlook.com.ost", db_variant::ost2013, 36, 12, 0},
    {"nonUnicodeCP932.pst", db_variant::ansi, 14, 19, 1},
    {"outlook2019.pst", db_variant::unicode, 23, 19, 1},
    {"passworded.pst", db_variant::unicode, 23, 19, 1},
    {"pstextractortest@outlook.com.ost", db_variant::ost2013, 36, 12, 0},
    {"simple.pst", db_variant::unicode, 23, 19, 1},
    {"sticky-notes.pst", db_variant::unicode, 23, 19, 1},
    {"support.pst", db_variant::unicode, 23, 19, 1},
    {"testPST_variousBodyTypes.pst", db_variant::unicode, 23, 19, 1},
    {"unicode-cache.ost", db_variant::unicode, 23, 12, 1},
    {"unicodeAttachmentFilename.pst", db_variant::unicode, 23, 19, 1},
};

TEST(FixtureWalk, EveryFixtureOpensWithItsVariantAndHeaderFields) {
  ORV_REQUIRE_FIXTURES();
  for (const auto& row : kFixtures) {
    SCOPED_TRACE(row.name);
    auto db = ndbtest::open(orvtest::Fixture(row.name));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->get_variant(), row.variant);
    EXPECT_EQ(db->get_header_version(), row.ver);
    EXPECT_EQ(db->get_client_version(), row.client_ver);
    EXPECT_EQ(db->get_crypt_method(), row.crypt);
    EXPECT_FALSE(db->get_text_encoding());
    // The used end never lies past the file; data-past-eof.pst has trailing bytes beyond it.
    auto size = std::filesystem::file_size(orvtest::Fixture(row.name));
    EXPECT_LE(db->get_file_eof(), size);
    // The two bools must agree: the used end is short of the file size for data-past-eof.pst and
    // for no other fixture.
    EXPECT_EQ(db->get_file_eof() < size, std::string(row.name) == "damaged/data-past-eof.pst");
  }
}

TEST(FixtureWalk, FullWalkOfNodeAndBlockTreesReadsEverything) {
  ORV_REQUIRE_FIXTURES();
  for (const auto& row : kFixtures) {
    SCOPED_TRACE(row.name);
    auto db = ndbtest::open(orvtest::Fixture(row.name));
    ASSERT_TRUE(db);
    ndbtest::walk_totals t;
    // Any exception in the walk stops this fixture's checks. More than 10 nodes and 10 blocks
    // shows the walk went past the roots.
    ASSERT_NO_THROW(t = ndbtest::walk_all(db));
    EXPECT_GT(t.nodes, 10u);
    EXPECT_GT(t.blocks, 10u);
    for (pstdb::node_id nid : {pstdb::nid_message_store, pstdb::nid_name_id_map, pstdb::nid_root_folder})
      EXPECT_TRUE(db->node_exists(nid)) << std::hex << nid;
    // Compressed blocks are expected only in the ost2013 variant, and there at least one.
    if (row.variant == db_variant::ost2013) {
      EXPECT_GT(t.compressed_blocks, 0u);
    } else {
      EXPECT_EQ(t.compressed_blocks, 0u);
    }
    // Decoded correctly: the message store's data is a heap (0xEC) holding a property context (0xBC).
    auto store = db->lookup_node(pstdb::nid_message_store);
    // Bytes 2 and 3 of the store's first data block are read directly. They come out as 0xEC and
    // 0xBC only if decoding worked.
    EXPECT_EQ(store->get_data_block()->read_value<std::uint8_t>(2), 0xEC);
    EXPECT_EQ(store->get_data_block()->read_value<std::uint8_t>(3), 0xBC);
  }
}

// Every node's data, read in odd-sized chunks at odd offsets, equals the whole read.
TEST(FixtureWalk, ChunkedReadsEqualWholeReads) {
  ORV_REQUIRE_FIXTURES();
  for (const char* name : {"enron.pst", "contacts97-2002.pst", "mtnman1965@outlook.com.ost", "mixed-folders.pst"}) {
    SCOPED_TRACE(name);
    auto db = ndbtest::open(orvtest::Fixture(name));
    ASSERT_TRUE(db);
    std::vector<pstdb::node_id> ids;
    // Node ids are collected up front by visiting every NBT leaf entry, keyed by node id.
    pstdb::for_each_btree_entry<unsigned int, pstdb::NBTLEAFENTRY_INFO>(
        *db->read_nbt_root(), [&](unsigned int k, const pstdb::NBTLEAFENTRY_INFO&) { ids.push_back(k); });
    std::size_t multi_block = 0;
    for (auto nid : ids) {
      auto n = db->lookup_node(nid);
      // The whole node is read in one call from offset 0. That read must return exactly size()
      // bytes.
      std::vector<std::uint8_t> whole(static_cast<std::size_t>(n->size()));
      ASSERT_EQ(n->read(whole.data(), whole.size(), 0), whole.size());
      if (n->get_page_count() > 1) ++multi_block;
      // A fresh node object, so the chunked pass loads its blocks on its own.
      auto m = db->lookup_node(nid);
      std::vector<std::uint8_t> pieces;
      std::uint64_t offset = 0;
      // Chunk sizes run 1, 8, 57, 400, 2801, 3212 and so on. chunk * 7 % 4099 + 1 never exceeds
      // 4099, so buf always holds a chunk.
      std::size_t chunk = 1;
      while (offset < whole.size()) {
        std::uint8_t buf[4099];
        std::size_t got = m->read(buf, chunk, offset);
        // Each read must return at least one byte before the end, or the loop would never finish.
        ASSERT_GT(got, 0u);
        pieces.insert(pieces.end(), buf, buf + got);
        offset += got;
        chunk = chunk * 7 % 4099 + 1;
      }
      EXPECT_EQ(pieces, whole) << std::hex << nid;
      std::uint8_t b;
      // Reads starting at the end or beyond return 0 rather than failing.
      EXPECT_EQ(m->read(&b, 1, whole.size()), 0u);
      EXPECT_EQ(m->read(&b, 1, whole.size() + 1000), 0u);
    }
    // For enron.pst at least one node spans several blocks, so the chunks cross block boundaries.
    if (std::string(name) == "enron.pst") {
      EXPECT_GT(multi_block, 0u);
    }
  }
}

}  // namespace
