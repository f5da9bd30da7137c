// Folder counts, SetProperty with its contents-table mirror, and named-property
// additions, on temp copies of the fixtures; committed and read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "pstdb/ltp/message.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Each test works on a private copy of the named fixture in a temporary directory, so every write
// and commit lands in the copy and the fixture stays as it was.
class MessagingWrite : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto src = orvtest::Fixture(GetParam());
    // A fixture that is not on disk skips the test instead of failing it; GTEST_SKIP in SetUp also
    // keeps the test body from running.
    if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
    path_ = tmp_.path() / "copy.pst";
    fs::copy_file(src, path_);
  }
  // Runs the written-file checker over the committed copy: each reported error fails the test, as
  // does any count mismatch or leaked unit. Tests call it only after the writing scope has closed
  // and commit has run, so it sees the final file.
  void expect_clean() {
    auto rep = ndbtest::check_written_file(path_);
    for (const auto& e : rep.errors) ADD_FAILURE() << e;
    EXPECT_TRUE(rep.count_mismatch.empty());
    EXPECT_TRUE(rep.leaked_units.empty());
  }
  orvtest::TempDir tmp_;
  fs::path path_;
};

TEST_P(MessagingWrite, FolderCountsReachTheBagAndTheParentsRow) {
  std::uint32_t child_id;
  {
    // The second argument is false for this writing handle and true for the read-back below. The
    // handle lives only inside this scope, so it goes out of scope before the checker and the
    // reader open the file.
    auto db = pstdb::open_database(path_.wstring(), false);
    pstdb::pst store(db);
    auto root = store.make_root_folder();
    auto it = root->make_subfolder_begin();
    ASSERT_FALSE(it == root->make_subfolder_end());
    auto child = pstdb::folder_row_dereference(it);
    // Only the id leaves the scope; the read-back finds the same folder again by it, both in the
    // hierarchy table and as a node.
    child_id = child->get_id();
    child->set_content_count(42);
    child->set_unread_count(7);
    // The bag is saved before commit(true), so the commit carries the new counts; the
    // hierarchy-table row is then checked to show the same 42 and 7.
    child->get_property_bag().save();
    db->commit(true);
  }
  expect_clean();
  auto db = pstdb::open_database(path_.wstring(), true);
  pstdb::pst store(db);
  auto root = store.make_root_folder();
  auto& h = root->hierarchy_table();
  auto row = h.find_row(child_id);
  EXPECT_EQ(h.get_cell_value(row, pstdb::tag_content_count), 42u);
  EXPECT_EQ(h.get_cell_value(row, pstdb::tag_content_unread), 7u);
  pstdb::property_bag bag(pstdb::lookup_node_view(db, child_id));
  EXPECT_EQ(bag.value_u32(pstdb::tag_content_count), 42u);
  EXPECT_EQ(bag.value_u32(pstdb::tag_content_unread), 7u);
}

TEST_P(MessagingWrite, SetPropertyWritesTheBagAndTheContentsRow) {
  // Each tag is paired below with the C++ type its value is passed as: a wstring for subject, a
  // uint32 for flags and size, and int64 seconds for sent.
  const pstdb::prop_tag subject = 0x0037001F, flags = 0x0E070003, size = 0x0E080003, sent = 0x00390040;
  std::uint32_t folder_id, msg_id;
  {
    auto db = pstdb::open_database(path_.wstring(), false);
    pstdb::pst store(db);
    auto root = store.make_root_folder();
    auto f = pstdb::folder_row_dereference(root->make_subfolder_begin());
    folder_id = f->get_id();
    // The message node is built by hand: allocate an id, create the node, parent it to the folder,
    // and add its contents row. All of this happens before the message object exists, so
    // SetProperty has a row to mirror into.
    msg_id = db->alloc_nid(pstdb::nid_type_message);
    auto n = db->create_node(msg_id);
    n->set_parent_id(folder_id);
    auto& contents = f->contents_table();
    // Columns are added only when missing, because the two fixtures start with different contents
    // tables.
    for (auto t : {subject, flags, size, sent})
      if (!contents.has_column(t)) contents.add_column(t);
    contents.add_row(msg_id);
    contents.save();
    // The folder f is passed along with the node, so the message's writes can reach f's contents
    // table as well as its own bag.
    pstdb::message m(pstdb::make_node_view(n), f);
    std::wstring text = L"Hello \u00fcber";
    pstdb::SetProperty(m, subject, &text);
    std::uint32_t fl = 1;
    pstdb::SetProperty(m, flags, &fl);
    std::int64_t when = 1700000000;
    pstdb::SetProperty(m, sent, &when);
    double d = 2.5;
    // These tags cover a double, multi-valued longs, multi-valued binaries and a 16-byte value;
    // each is passed as a pointer to the matching C++ type.
    pstdb::SetProperty(m, 0x68100005, &d);
    std::vector<std::uint32_t> longs{4, 5};
    pstdb::SetProperty(m, 0x68111003, &longs);
    std::vector<std::vector<std::uint8_t>> blobs{{1, 2}, {3}};
    pstdb::SetProperty(m, 0x68121102, &blobs);
    std::vector<std::uint8_t> clsid(16, 0xAB);
    pstdb::SetProperty(m, 0x68130048, &clsid);
    // An empty value creates nothing; it replaces a value that exists.
    std::vector<std::uint8_t> none;
    pstdb::SetProperty(m, 0x68140102, &none);
    EXPECT_FALSE(m.get_property_bag().has_property(0x68140102));
    std::wstring empty;
    // Writing an empty string over the existing subject leaves the property in place with zero
    // bytes. The next line writes the text back, so the read-back sees it.
    pstdb::SetProperty(m, subject, &empty);
    EXPECT_TRUE(m.get_property_bag().value_bytes(subject).empty());
    pstdb::SetProperty(m, subject, &text);
    // The throwing call comes before the save and commit below, so those still run and the checker
    // sees the file that results.
    EXPECT_THROW(pstdb::SetProperty(m, 0x68150001, &fl), std::invalid_argument);
    m.get_property_bag().save();
    db->commit(true);
  }
  expect_clean();
  auto db = pstdb::open_database(path_.wstring(), true);
  pstdb::property_bag bag(pstdb::lookup_node_view(db, msg_id));
  EXPECT_EQ(pstdb::read_prop_wstring(bag, subject), L"Hello \u00fcber");
  EXPECT_EQ(bag.value_u32(flags), 1u);
  EXPECT_EQ(pstdb::read_prop_time_t(bag, sent), 1700000000);
  EXPECT_EQ(bag.value_bytes(0x68130048), std::vector<std::uint8_t>(16, 0xAB));
  // Two 32-bit values read back as 2 × 4 = 8 bytes.
  EXPECT_EQ(bag.value_bytes(0x68111003).size(), 8u);
  EXPECT_EQ(pstdb::read_mv_variable_prop(bag, 0x68121102).size(), 2u);
  pstdb::pst store(db);
  auto f = pstdb::folder_row_dereference(store.make_root_folder()->make_subfolder_begin());
  auto& contents = f->contents_table();
  auto row = contents.find_row(msg_id);
  pstdb::const_table_row r = contents[row];
  EXPECT_EQ(pstdb::read_prop_wstring(r, subject), L"Hello \u00fcber");
  EXPECT_EQ(contents.get_cell_value(row, flags), 1u);
}

TEST_P(MessagingWrite, NamedPropertiesAreAddedAndResolve) {
  const pstdb::guid fresh = pstdb::guid::from_string("{12345678-1234-1234-1234-123456789ABC}");
  std::size_t before;
  {
    auto db = pstdb::open_database(path_.wstring(), false);
    pstdb::name_id_map map(db);
    // New entries are numbered after the existing ones, so the three adds below should get 0x8000
    // + before, + 1 and + 2, in the order they are added.
    before = map.size();
    // Absent before the add and found after it: an answer the map kept is not kept past an add.
    EXPECT_EQ(map.try_find_prop_id(fresh, L"X-Orvane-Test"), std::nullopt);
    const std::uint64_t version = map.version();
    map.add_named_prop(pstdb::named_prop::string(fresh, L"X-Orvane-Test"));
    EXPECT_NE(map.version(), version);  // what callers kept for the old version is not used
    map.add_named_prop(pstdb::named_prop::numeric(fresh, 0x8765));
    map.add_named_prop(pstdb::named_prop::string(pstdb::ps_public_strings, L"keywords-\u00e9"));
    // The second throw comes from a PS_MAPI number below 0x8000, which resolves to itself without
    // any entry, so adding it counts as a duplicate too.
    EXPECT_THROW(map.add_named_prop(pstdb::named_prop::numeric(fresh, 0x8765)), pstdb::duplicate_key<unsigned short>);
    EXPECT_THROW(map.add_named_prop(pstdb::named_prop::numeric(pstdb::ps_mapi, 0x37)),
                 pstdb::duplicate_key<unsigned short>);
    EXPECT_EQ(map.find_prop_id(fresh, L"X-Orvane-Test"), 0x8000 + before);
    // The map's node is saved explicitly before the commit; the read-back then expects exactly
    // three more entries.
    map.bag().get_node()->writable_node()->save();
    db->commit(true);
  }
  expect_clean();
  auto db = pstdb::open_database(path_.wstring(), true);
  pstdb::name_id_map map(db);
  EXPECT_EQ(map.size(), before + 3);
  EXPECT_EQ(map.find_prop_id(fresh, L"X-Orvane-Test"), 0x8000 + before);
  EXPECT_EQ(map.find_prop_id_by_number(fresh, 0x8765), 0x8000 + before + 1);
  EXPECT_EQ(map.find_prop_id(pstdb::ps_public_strings, L"keywords-\u00e9"), 0x8000 + before + 2);
  auto p = map.named_prop_of_id(static_cast<std::uint16_t>(0x8000 + before));
  EXPECT_EQ(p.name, L"X-Orvane-Test");
}

// Every test runs once against each of these two fixtures.
INSTANTIATE_TEST_SUITE_P(Fixtures, MessagingWrite, testing::Values("simple.pst", "contacts97-2002.pst"));

}  // namespace
