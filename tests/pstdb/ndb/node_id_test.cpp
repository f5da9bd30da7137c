// Node ids: a 5-bit type under a 27-bit index, split and rebuilt by the helpers.
#include <gtest/gtest.h>

#include "pstdb/ndb/util.h"

namespace {

TEST(NodeId, TypeAndIndexSplitAndJoin) {
  struct row {
    const char* name;
    pstdb::node_id nid;
    std::uint32_t type;
    std::uint32_t index;
    std::uint32_t other_type;
    pstdb::node_id with_other_type;
  };
  // Each row gives an id, its type and index, another type, and the id with that type swapped in.
  // 0x200024 >> 5 is 0x10001 and 0x200024 & 0x1F is 4; swapping the type to 0x11 gives 0x200031.
  const row rows[] = {
      {"root folder and its hierarchy table", pstdb::nid_root_folder, pstdb::nid_type_folder, 0x9,
       pstdb::nid_type_hierarchy_table, 0x12D},
      {"message and its attachment table", 0x200024, pstdb::nid_type_message, 0x10001,
       pstdb::nid_type_attachment_table, 0x200031},
      {"template table of its own type", pstdb::nid_contents_table_template, pstdb::nid_type_contents_table, 0x30,
       pstdb::nid_type_contents_table, pstdb::nid_contents_table_template},
      {"highest index", 0xFFFFFFE2, pstdb::nid_type_folder, 0x7FFFFFF, pstdb::nid_type_contents_table, 0xFFFFFFEE},
      {"type 0 keeps the index", 0x40, 0, 0x2, pstdb::nid_type_ltp, 0x5F},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(pstdb::get_nid_type(r.nid), r.type);
    EXPECT_EQ(pstdb::get_nid_index(r.nid), r.index);
    EXPECT_EQ(pstdb::make_nid(r.type, r.index), r.nid);
    EXPECT_EQ(pstdb::with_nid_type(r.nid, r.other_type), r.with_other_type);
    // Swapping back restores the original, which shows the swap leaves the index untouched.
    EXPECT_EQ(pstdb::with_nid_type(r.with_other_type, r.type), r.nid);
  }
}

}  // namespace
