// Subnodes opened again through the same node after their trees changed in the
// session: the nested trees below them are the same places, not shared trees.
#include <gtest/gtest.h>

#include <filesystem>

#include "ndb_test_util.h"
#include "support/TestSupport.h"
#include "write_check.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

bytes filled(std::size_t n, std::uint8_t seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

void set_data(pstdb::node_impl& n, const bytes& data) {
  n.resize(data.size());
  if (!data.empty()) n.write(data.data(), data.size(), 0);
}

bytes data_of(pstdb::node_impl& n) {
  bytes out(static_cast<std::size_t>(n.size()));
  if (!out.empty()) n.read(out.data(), out.size(), 0);
  return out;
}

// A message with an attachment subnode that holds an embedded message (with a
// recipient subnode of its own): saved, reopened through the same message node,
// changed, saved, and reopened again, before and after a commit.
TEST(SubnodeReopen, NestedTreesReopenAfterTheirContainerChanged) {
  auto src = orvtest::Fixture("simple.pst");
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "reopen.pst";
  fs::copy_file(src, path);
  auto db = pstdb::open_database(path.wstring(), false);
  const auto mid = db->alloc_nid(pstdb::nid_type_message);
  const auto aid = db->alloc_nid(pstdb::nid_type_attachment);
  const auto eid = db->alloc_nid(pstdb::nid_type_message);
  const pstdb::node_id rid = 0x692;  // the recipient table's id

  auto message = db->create_node(mid);
  set_data(*message, filled(300, 1));
  {
    auto attachment = message->create_subnode(aid);
    set_data(*attachment, filled(200, 2));
    auto embedded = attachment->create_subnode(eid);
    set_data(*embedded, filled(150, 3));
    auto recipients = embedded->create_subnode(rid);
    set_data(*recipients, filled(100, 4));
    recipients->save();
    embedded->save();
    attachment->save();
  }
  message->save();

  // Three rounds through the same message node: each changes the embedded
  // message's data (so the attachment's tree changes, the recipients' does not).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto attachment = message->make_node_for_nid(aid);
    auto embedded = attachment->make_node_for_nid(eid);
    auto recipients = embedded->make_node_for_nid(rid);
    EXPECT_EQ(data_of(*recipients), filled(100, 4));
    set_data(*embedded, filled(150 + round, static_cast<std::uint8_t>(10 + round)));
    embedded->save();
    if (round == 1) db->commit(true);
  }
  auto attachment = message->make_node_for_nid(aid);
  auto embedded = attachment->make_node_for_nid(eid);
  EXPECT_EQ(data_of(*embedded), filled(152, 12));
  EXPECT_EQ(data_of(*embedded->make_node_for_nid(rid)), filled(100, 4));
  db->commit(true);
  db.reset();

  auto rep = ndbtest::check_written_file(path);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  auto back = ndbtest::open(path);
  auto e2 = back->lookup_node(mid)->make_node_for_nid(aid)->make_node_for_nid(eid);
  EXPECT_EQ(data_of(*e2), filled(152, 12));
  EXPECT_EQ(data_of(*e2->make_node_for_nid(rid)), filled(100, 4));
}

}  // namespace
