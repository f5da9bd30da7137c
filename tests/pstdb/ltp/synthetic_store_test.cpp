// A small store built by the test, end to end through the node database: folders,
// a search folder, messages, attachments, an embedded message, recipients, and a
// broken message that costs only itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../ndb/image_builder.h"
#include "support/ltp_test_util.h"
#include "ltp_walk.h"
#include "support/TestSupport.h"

using namespace ltptest;

namespace {

bytes utf16(const std::wstring& s) {
  bytes b;
  for (wchar_t c : s) append16(b, static_cast<std::uint16_t>(c));
  return b;
}

bytes page0(const std::shared_ptr<pstdb::memory_node>& n) {
  auto p = n->page(0);
  return {p.begin(), p.end()};
}

// A table whose rows are {row id, one 4-byte cell}; `strings` become heap items whose
// ids the cells of rows carrying them hold.
bytes make_table(pstdb::db_variant v, pstdb::prop_tag tag, const std::vector<std::uint32_t>& row_ids,
                 const std::vector<std::wstring>& strings = {}) {
  heap_builder h(0x7C, v);
  std::vector<std::uint32_t> string_ids;
  for (const auto& s : strings) string_ids.push_back(h.add(utf16(s)));
  const auto layout = pstdb::ltp_layout::for_variant(v);
  bytes matrix, leaf;
  for (std::size_t r = 0; r < row_ids.size(); ++r) {
    bytes row(9, 0);
    put32(row, 0, row_ids[r]);
    put32(row, 4, r < string_ids.size() ? string_ids[r] : static_cast<std::uint32_t>(r));
    row[8] = 0xC0;
    matrix.insert(matrix.end(), row.begin(), row.end());
    append32(leaf, row_ids[r]);
    if (layout.row_index_width == 2)
      append16(leaf, static_cast<std::uint16_t>(r));
    else
      append32(leaf, static_cast<std::uint32_t>(r));
  }
  const auto leaf_id = leaf.empty() ? 0 : h.add(leaf);
  const auto index = h.add(bth_header(4, static_cast<std::uint8_t>(layout.row_index_width), 0, leaf_id));
  const auto rows = matrix.empty() ? 0 : h.add(matrix);
  bytes info{0x7C, 2};
  append16(info, 8);
  append16(info, 8);
  append16(info, 8);
  append16(info, 9);
  append32(info, index);
  append32(info, rows);
  append32(info, 0);
  append32(info, tag);
  append16(info, 4);
  info.push_back(4);
  info.push_back(1);
  append32(info, 0x67F20003);
  append16(info, 0);
  info.push_back(4);
  info.push_back(0);
  h.set_root(h.add(info));
  return h.build()[0];
}

bytes build_store(pstdb::db_variant v) {
  ndbtest::image_builder b(v);
  std::uint64_t next = 4;
  auto ext = [&](const bytes& data) {
    const auto bid = next;
    next += 4;
    return b.add_external(bid, data);
  };
  auto sub = [&](const std::vector<pstdb::SLENTRY_INFO>& entries) {
    const auto bid = next + 2;  // internal
    next += 4;
    return b.add_subnode_leaf(bid, entries);
  };
  auto pc = [&](std::uint32_t nid, const std::vector<pc_prop>& props) { return ext(page0(make_pc(nid, props, v))); };

  b.add_node(0x21, pc(0x21, {{0x3001, 0x001F, 0, utf16(L"Synthetic"), true}}));
  // Named-property map: one bucket, one numeric entry (PS_PUBLIC_STRINGS, 0x8501).
  b.add_node(0x61, pc(0x61, {{0x0001, 0x0003, 1},
                             {0x0002, 0x0102, 0, {}, true},
                             {0x0003, 0x0102, 0, {0x01, 0x85, 0, 0, 4, 0, 0, 0}, true},
                             {0x1000, 0x0102, 0, {0x01, 0x85, 0, 0, 4, 0, 0, 0}, true}}));
  b.add_node(0x122, pc(0x122, {{0x3602, 0x0003, 0}}), 0, 0x122);
  // The root lists a folder without a display name and one whose display name names a
  // heap item that does not exist before the Inbox, and a search folder.
  b.add_node(0x12D, ext(make_table(v, 0x3001001F, {0x80A2, 0x80C2, 0x8022, 0x8043})));
  b.add_node(0x80A2, pc(0x80A2, {{0x3602, 0x0003, 0}}), 0, 0x122);
  b.add_node(0x80C2, pc(0x80C2, {{0x3001, 0x001F, 0xA0}, {0x3602, 0x0003, 0}}), 0, 0x122);
  b.add_node(0x80AE, ext(make_table(v, 0x0037001F, {})));
  b.add_node(0x12E, ext(make_table(v, 0x0037001F, {})));
  b.add_node(0x8022, pc(0x8022, {{0x3001, 0x001F, 0, utf16(L"Inbox"), true}, {0x3602, 0x0003, 3}}), 0, 0x122);
  b.add_node(0x8042 | 1, pc(0x8043, {{0x3001, 0x001F, 0, utf16(L"Search"), true}}), 0, 0x122);
  b.add_node(0x802D, ext(make_table(v, 0x3001001F, {})));
  b.add_node(0x802E, ext(make_table(v, 0x0037001F, {0x200024, 0x200044, 0x200064})));

  // Message 1: two attachments (one by value, one embedded message) and two recipients.
  bytes payload(5000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  const auto embedded_pc = pc(0x80E4, {{0x001A, 0x001F, 0, utf16(L"IPM.Note"), true},
                                       {0x0037, 0x001F, 0, utf16(L"inner"), true}});
  const auto att1 = pc(0x8025, {{0x3701, 0x0102, 0, bytes(payload.begin(), payload.begin() + 3000), true},
                                {0x3705, 0x0003, 1}});
  const auto att2 = pc(0x8045, {{0x3701, 0x000D, 0, {0xE4, 0x80, 0, 0, 0, 0, 0, 0}, true}, {0x3705, 0x0003, 5}});
  const auto att2_sub = sub({{0x80E4, embedded_pc, 0}});
  // An embedded-message attachment whose data object is 2 bytes: too short for a node id.
  const auto att3 = pc(0x8065, {{0x3701, 0x000D, 0, {0xE4, 0x80}, true}, {0x3705, 0x0003, 5}});
  const auto msg1_sub = sub({{0x671, ext(make_table(v, 0x37050003, {0x8025, 0x8045, 0x8065})), 0},
                             {0x692, ext(make_table(v, 0x3001001F, {0, 1}, {L"Ann", L"Bob"})), 0},
                             {0x8025, att1, 0},
                             {0x8045, att2, att2_sub},
                             {0x8065, att3, 0}});
  b.add_node(0x200024,
             pc(0x200024, {{0x001A, 0x001F, 0, utf16(L"IPM.Note"), true},
                           {0x0037, 0x001F, 0, utf16(L"hello"), true},
                           {0x0E07, 0x0003, 1}}),
             msg1_sub, 0x8022);
  // Message 2: its heap signature is wrong.
  auto broken = page0(make_pc(0x200044, {{0x0037, 0x001F, 0, utf16(L"broken"), true}}, v));
  broken[2] = 0xEE;
  b.add_node(0x200044, ext(broken), 0, 0x8022);
  // Message 3: no attachment or recipient table.
  b.add_node(0x200064, pc(0x200064, {{0x0037, 0x001F, 0, utf16(L"third"), true}}), 0, 0x8022);
  return b.finish();
}

class SyntheticStore : public ::testing::TestWithParam<pstdb::db_variant> {
 protected:
  std::unique_ptr<pstdb::pst> open() {
    const auto p = tmp_.path() / "store.pst";
    const auto image = build_store(GetParam());
    if (std::getenv("ORV_UPDATE_GOLDEN")) {
      // The fuzz target's whole-file seeds: 'P' and the image.
      const auto seed = std::filesystem::path(ORV_TESTS_SOURCE_DIR) / "fuzz" / "corpus" / "ltp" /
                        ("store_" + std::to_string(static_cast<int>(GetParam())));
      std::ofstream out(seed, std::ios::binary);
      out.put('P');
      out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                             static_cast<std::streamsize>(image.size()));
    return std::make_unique<pstdb::pst>(p.wstring(), true);
  }
  orvtest::TempDir tmp_;
};

TEST_P(SyntheticStore, WalksFoldersMessagesAttachmentsAndRecipients) {
  auto store = open();
  EXPECT_EQ(pstdb::read_prop_wstring(store->store_bag(), 0x3001001F), L"Synthetic");
  EXPECT_EQ(&store->store_bag(), &store->store_bag());
  auto root = store->make_root_folder();
  std::vector<std::shared_ptr<pstdb::folder>> subs;
  for (auto it = root->make_subfolder_begin(), end = root->make_subfolder_end(); it != end; ++it) subs.push_back(*it);
  ASSERT_EQ(subs.size(), 3u);  // the search folder (node type 3) is skipped
  EXPECT_EQ(subs[2]->get_parent(), root);
  EXPECT_THROW(pstdb::read_prop_wstring(subs[1]->get_property_bag(), 0x3001001F), pstdb::database_corrupt);
  subs.clear();
  // The nameless folder and the one with a broken name before it do not end the search.
  auto inbox = root->find_sub_folder_by_name(L"Inbox");
  EXPECT_EQ(inbox->get_id(), 0x8022u);
  EXPECT_THROW(root->find_sub_folder_by_name(L"inbox"), pstdb::key_not_found<std::wstring>);
  EXPECT_EQ(inbox->contents_table().size(), 3u);

  auto it = inbox->message_begin_iterator();
  auto m1 = *it;
  EXPECT_EQ(pstdb::read_prop_wstring(m1->get_property_bag(), pstdb::tag_subject), L"hello");
  EXPECT_TRUE(m1->get_read_state());
  EXPECT_EQ(m1->get_folder(), inbox);
  std::vector<std::shared_ptr<pstdb::attachment>> atts;
  for (auto a = m1->attachment_begin_iterator(), e = m1->attachment_end_iterator(); a != e; ++a) atts.push_back(*a);
  ASSERT_EQ(atts.size(), 3u);
  EXPECT_THROW(atts[2]->open_embedded_message(), pstdb::database_corrupt);
  EXPECT_EQ(atts[0]->get_property_bag().value_size(0x37010102), 3000u);
  EXPECT_THROW(atts[0]->open_embedded_message(), std::bad_cast);
  auto inner = atts[1]->open_embedded_message();
  EXPECT_EQ(pstdb::read_prop_wstring(inner->get_property_bag(), pstdb::tag_subject), L"inner");
  EXPECT_FALSE(inner->get_folder());
  EXPECT_FALSE(inner->has_attachment_table());
  EXPECT_THROW(inner->attachment_begin_iterator(), pstdb::key_not_found<unsigned int>);
  std::vector<std::wstring> names;
  for (auto r = m1->recipients_from_first_row(), e = m1->recipients_past_last_row(); r != e; ++r)
    names.push_back(pstdb::read_prop_wstring(**r, 0x3001001F));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Ann", L"Bob"}));

  // The broken message fails alone; the one after it reads.
  ++it;
  EXPECT_THROW(*it, pstdb::sig_mismatch);
  ++it;
  EXPECT_EQ(pstdb::read_prop_wstring((*it)->get_property_bag(), pstdb::tag_subject), L"third");
  EXPECT_EQ(++it, inbox->message_end_iterator());

  EXPECT_EQ(store->store_name_id_map().find_prop_id_by_number(pstdb::ps_public_strings, 0x8501), 0x8000);

  ltpwalk::options o;
  o.catch_errors = true;
  const auto s = ltpwalk::walk_store(*store, o);
  EXPECT_EQ(s.messages, 3u);  // two top-level messages and the embedded one
  EXPECT_EQ(s.failures, 2u);  // the broken message and the short data object
  EXPECT_EQ(s.attachments, 3u);
  EXPECT_EQ(s.recipients, 2u);
  EXPECT_THAT(s.problems, ::testing::IsEmpty());
}

// Name cache: a live entry answers without a walk; an entry whose folder is gone is a
// miss, not an error.
TEST_P(SyntheticStore, NameCacheTreatsAGoneFolderAsAMiss) {
  auto store = open();
  auto root = store->make_root_folder();
  auto a = root->find_sub_folder_by_name(L"Inbox");
  EXPECT_EQ(root->find_sub_folder_by_name(L"Inbox"), a);
  std::weak_ptr<pstdb::folder> weak = a;
  root->remember_sub_folder(L"Inbox", a);
  a.reset();
  ASSERT_TRUE(weak.expired());
  root->remember_sub_folder(L"Inbox", std::shared_ptr<pstdb::folder>());  // expired entry
  auto b = root->find_sub_folder_by_name(L"Inbox");
  EXPECT_EQ(b->get_id(), 0x8022u);
}

INSTANTIATE_TEST_SUITE_P(Variants, SyntheticStore,
                         ::testing::Values(pstdb::db_variant::ansi, pstdb::db_variant::unicode,
                                           pstdb::db_variant::ost2013),
                         [](const auto& info) {
                           return info.param == pstdb::db_variant::ansi      ? std::string("ANSI")
                                  : info.param == pstdb::db_variant::unicode ? std::string("Unicode")
                                                                             : std::string("FourK");
                         });

}  // namespace
