// The property and table layer over the real Outlook files of the fixtures folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/TestSupport.h"
#include "core/TextConversion.h"
#include "ltp_walk.h"
#include "pstdb/ltp/heap.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/property_bag.h"

namespace {

const char* const kFixtures[] = {
    "200 recipients.pst",
    "72-contacts.pst",
    "Hello CJK.pst",
    "attachAndInline.pst",
    "contacts.pst",
    "contacts97-2002.pst",
    "damaged/data-past-eof.pst",
    "dist-list.pst",
    "enron.pst",
    "mixed-folders.pst",
    "msgInMsg.pst",
    "msgInMsgInMsg.pst",
    "mtnman1965@outlook.com.ost",
    "nonUnicodeCP932.pst",
    "outlook2019.pst",
    "passworded.pst",
    "pstextractortest@outlook.com.ost",
    "simple.pst",
    "sticky-notes.pst",
    "support.pst",
    "testPST_variousBodyTypes.pst",
    "unicode-cache.ost",
    "unicodeAttachmentFilename.pst",
};

// The two ANSI files hold Japanese 8-bit text: they are read as the store would be
// told to read them, with code page 932. Every other file keeps its own setting.
std::unique_ptr<pstdb::pst> open_fixture(const std::string& name) {
  const auto path = orvtest::Fixture(name);
  auto store = std::make_unique<pstdb::pst>(path.wstring(), true);
  if (name == "nonUnicodeCP932.pst" || name == "contacts97-2002.pst")
    store->get_db()->set_text_encoding(OrvaneStringUtilities::FindEncodingByCodePage(932));
  return store;
}

std::string utf8(const std::wstring& s) { return OrvaneStringUtilities::WStringToUTF8(s); }

std::wstring string_or_empty(const pstdb::const_property_object& o, pstdb::prop_tag tag) {
  return o.has_property(tag) ? pstdb::read_prop_wstring(o, tag) : std::wstring();
}

// Same text for every run: the folder tree with counts and one line per message.
std::string dump_store(pstdb::pst& store) {
  std::ostringstream out;
  ltpwalk::options o;
  ltpwalk::walk_folders(
      store.make_root_folder(), L"",
      [&](pstdb::folder& f, const std::wstring& path) {
        auto& bag = f.get_property_bag();
        out << "folder \"" << utf8(path) << "\" items ";
        if (bag.has_property(pstdb::tag_content_count))
          out << bag.value_u32(pstdb::tag_content_count);
        else
          out << "-";
        std::uint64_t subfolders = 0;
        try {
          for (auto it = f.make_subfolder_begin(), end = f.make_subfolder_end(); it != end; ++it) ++subfolders;
        } catch (const pstdb::key_not_found<unsigned int>&) {
        }
        out << " subfolders " << subfolders;
        try {
          out << " rows " << f.contents_table().size() << "\n";
        } catch (const pstdb::key_not_found<unsigned int>&) {
          out << " rows -\n";
          return;
        }
        for (auto it = f.message_begin_iterator(), end = f.message_end_iterator(); it != end; ++it) {
          auto m = *it;
          auto& mb = m->get_property_bag();
          out << "  message \"" << utf8(string_or_empty(mb, pstdb::tag_message_class)) << "\" \""
              << utf8(string_or_empty(mb, pstdb::tag_subject)) << "\" attachments "
              << (m->has_attachment_table() ? m->attachment_table().size() : 0) << " recipients "
              << (m->has_recipient_table() ? m->recipient_table().size() : 0) << "\n";
        }
      },
      o);
  return out.str();
}

std::filesystem::path golden_path(const std::string& fixture) {
  std::string name = fixture;
  for (auto& c : name)
    if (c == '/' || c == ' ' || c == '@') c = '_';
  return std::filesystem::path(ORV_TESTS_SOURCE_DIR) / "pstdb" / "ltp" / "golden" / (name + ".txt");
}

// Calls fn with every message of every folder that has a contents table.
void for_each_message(pstdb::pst& store, const std::function<void(std::shared_ptr<pstdb::message>)>& fn) {
  ltpwalk::walk_folders(
      store.make_root_folder(), L"",
      [&](pstdb::folder& f, const std::wstring&) {
        try {
          f.contents_table();
        } catch (const pstdb::key_not_found<unsigned int>&) {
          return;
        }
        for (auto it = f.message_begin_iterator(), end = f.message_end_iterator(); it != end; ++it) fn(*it);
      },
      {});
}

class RealFile : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ORV_REQUIRE_FIXTURES();
    store_ = open_fixture(GetParam());
  }
  std::unique_ptr<pstdb::pst> store_;
};

// Each folder's item count agrees with its contents table, and the whole dump with the
// checked-in golden text (regenerate with ORV_UPDATE_GOLDEN=1 after checking it by hand).
TEST_P(RealFile, FolderTreeMatchesGolden) {
  ltpwalk::walk_folders(
      store_->make_root_folder(), L"",
      [&](pstdb::folder& f, const std::wstring& path) {
        SCOPED_TRACE(utf8(path));
        auto& bag = f.get_property_bag();
        if (!bag.has_property(pstdb::tag_content_count)) return;
        EXPECT_EQ(bag.value_u32(pstdb::tag_content_count), f.contents_table().size());
      },
      {});
  const auto text = dump_store(*store_);
  const auto golden = golden_path(GetParam());
  if (std::getenv("ORV_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << text;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << "no golden dump " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str());
}

// Every message opens with all its properties, attachments (stream reads equal value
// sizes), embedded messages and recipients.
TEST_P(RealFile, EveryMessageReadsCompletely) {
  ltpwalk::options o;
  const auto s = ltpwalk::walk_store(*store_, o);
  EXPECT_THAT(s.problems, ::testing::IsEmpty());
  EXPECT_GT(s.folders, 0u);
}

// Every entry of the named-property map resolves back to its own id.
TEST_P(RealFile, NamedPropertiesResolveBothWays) {
  auto& map = store_->store_name_id_map();
  for (std::size_t k = 0; k < map.size(); ++k) {
    const auto p = map.named_prop_at(k);
    SCOPED_TRACE("entry " + std::to_string(k) + " " + p.set.to_string() + " " +
                 (p.is_string ? utf8(p.name) : std::to_string(p.id)));
    if (p.set == pstdb::ps_mapi && !p.is_string && p.id < 0x8000) continue;  // maps to itself by definition
    EXPECT_EQ(map.named_prop_of_id(static_cast<std::uint16_t>(0x8000 + k)), p);
    // Files written by other programs list some names twice: the first entry answers.
    std::uint16_t id = 0;
    try {
      id = map.find_prop_id(p);
    } catch (const pstdb::key_not_found<pstdb::named_prop>&) {
      ADD_FAILURE() << "not found";
      continue;
    }
    EXPECT_LE(id, 0x8000 + k);
    EXPECT_EQ(map.named_prop_of_id(id), p);
  }
}

// On a temp copy, new nodes with property contexts and large values are written and
// committed: the folder tree dump still equals the golden text of the original.
TEST_P(RealFile, GoldenDumpSurvivesWritesToACopy) {
  if (store_->get_db()->get_variant() == pstdb::db_variant::ost2013) GTEST_SKIP() << "4096-byte files are not written";
  orvtest::TempDir tmp;
  const auto copy = tmp.path() / "copy.pst";
  std::filesystem::copy_file(orvtest::Fixture(GetParam()), copy);
  {
    auto db = pstdb::open_database(copy.wstring(), false);
    for (int k = 0; k < 5; ++k) {
      auto n = db->create_node(db->alloc_nid(pstdb::nid_type_message));
      pstdb::property_bag bag(pstdb::make_node_view(n));
      bag.write_wstring_prop(0x0037001F, L"written " + std::to_wstring(k));
      bag.write_binary_prop(0x10000102, std::vector<std::uint8_t>(3000u + 9000u * k, static_cast<std::uint8_t>(k)));
      bag.save();
    }
    db->commit(true);
  }
  auto written = std::make_unique<pstdb::pst>(copy.wstring(), true);
  if (std::string(GetParam()) == "nonUnicodeCP932.pst" || std::string(GetParam()) == "contacts97-2002.pst")
    written->get_db()->set_text_encoding(OrvaneStringUtilities::FindEncodingByCodePage(932));
  EXPECT_EQ(dump_store(*written), dump_store(*store_));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealFile, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(RealFiles, TwoHundredRecipients) {
  ORV_REQUIRE_FIXTURES();
  auto store = open_fixture("200 recipients.pst");
  std::uint64_t messages = 0;
  for_each_message(*store, [&](std::shared_ptr<pstdb::message> m) {
    ++messages;
    std::uint64_t n = 0;
    for (auto r = m->recipients_from_first_row(), e = m->recipients_past_last_row(); r != e; ++r) {
      auto rec = *r;
      EXPECT_FALSE(pstdb::read_prop_wstring(*rec, pstdb::tag_display_name).empty());
      ++n;
    }
    EXPECT_EQ(n, 200u);
    // A recipient stays readable after its message is gone.
    auto first = *m->recipients_from_first_row();
    m.reset();
    EXPECT_TRUE(first->has_property(pstdb::tag_recipient_type));
  });
  EXPECT_EQ(messages, 1u);
}

TEST(RealFiles, JapaneseAnsiSubjectWithCodePage932) {
  ORV_REQUIRE_FIXTURES();
  auto store = open_fixture("nonUnicodeCP932.pst");
  ASSERT_EQ(store->get_db()->get_variant(), pstdb::db_variant::ansi);
  store->get_db()->set_text_encoding(OrvaneStringUtilities::FindEncodingByCodePage(932));
  std::vector<std::wstring> subjects;
  for_each_message(*store, [&](std::shared_ptr<pstdb::message> m) {
    subjects.push_back(pstdb::read_prop_wstring(m->get_property_bag(), pstdb::tag_subject));
  });
  EXPECT_THAT(subjects, ::testing::Contains(L"日本語 Non Unicode タイトル"));
}

// Embedded messages open, nested ones too.
TEST(RealFiles, NestedEmbeddedMessages) {
  ORV_REQUIRE_FIXTURES();
  struct row {
    const char* file;
    std::uint64_t embedded;
  };
  for (const auto& r : {row{"msgInMsg.pst", 1}, row{"msgInMsgInMsg.pst", 2}, row{"mixed-folders.pst", 4},
                        row{"unicode-cache.ost", 1}}) {
    SCOPED_TRACE(r.file);
    auto store = open_fixture(r.file);
    const auto s = ltpwalk::walk_store(*store, {});
    EXPECT_EQ(s.embedded, r.embedded);
  }
}

// Resolves the heap id of every allocated slot of every page of a heap to the bytes its
// page map gives; returns the largest slot index seen.
std::uint32_t scan_heap(pstdb::heap_impl& heap) {
  std::uint32_t max_index = 0;
  const auto& layout = heap.layout();
  auto node = heap.get_node();
  for (std::size_t b = 0; b < node->page_count(); ++b) {
    auto page = node->page(b);
    const std::size_t ib = page[0] | (page[1] << 8);
    const std::size_t count = page[ib] | (page[ib + 1] << 8);
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t id =
          (static_cast<std::uint32_t>(b) << layout.hid_block_shift) | (static_cast<std::uint32_t>(k + 1) << 5);
      const std::size_t start = page[ib + 4 + 2 * k] | (page[ib + 5 + 2 * k] << 8);
      const std::size_t end = page[ib + 6 + 2 * k] | (page[ib + 7 + 2 * k] << 8);
      auto item = heap.item(id);
      EXPECT_EQ(item.size(), end - start);
      EXPECT_EQ(item.data(), page.data() + start);
      max_index = std::max<std::uint32_t>(max_index, static_cast<std::uint32_t>(k + 1));
    }
  }
  return max_index;
}

// Every node of the node B-tree, and every subnode below it, whose data is a heap.
void for_each_heap(const std::shared_ptr<pstdb::node_impl>& n, const std::function<void(pstdb::heap_impl&)>& fn) {
  auto view = pstdb::make_node_view(n);
  if (view->page_count() > 0 && view->page(0).size() >= 12 && view->page(0)[2] == pstdb::heap_signature)
    fn(*pstdb::heap_impl::open(view));
  for (const auto& e : n->subnode_entries()) for_each_heap(n->make_node_for_nid(e.nid), fn);
}

TEST(RealFiles, EveryHeapIdOfThe4096ByteFilesResolves) {
  ORV_REQUIRE_FIXTURES();
  for (const char* file : {"mtnman1965@outlook.com.ost", "pstextractortest@outlook.com.ost"}) {
    SCOPED_TRACE(file);
    auto store = open_fixture(file);
    auto db = store->get_db();
    ASSERT_EQ(db->get_variant(), pstdb::db_variant::ost2013);
    std::uint64_t heaps = 0;
    std::uint32_t max_index = 0;
    pstdb::for_each_btree_entry(*db->read_nbt_root(), [&](const unsigned int& nid, const pstdb::NBTLEAFENTRY_INFO&) {
      for_each_heap(db->lookup_node(nid), [&](pstdb::heap_impl& heap) {
        ++heaps;
        max_index = std::max(max_index, scan_heap(heap));
      });
    });
    EXPECT_GT(heaps, 700u);
    std::cout << file << ": " << heaps << " heaps, largest slot index " << max_index << "\n";
  }
}

}  // namespace

namespace {

// Large attachment values cross data blocks: the stream delivers every byte whatever
// the chunk size, agrees with value_bytes, and seeks within the value.
TEST(RealFiles, AttachmentStreamsCrossDataBlocks) {
  ORV_REQUIRE_FIXTURES();
  auto store = open_fixture("enron.pst");
  std::uint64_t checked = 0;
  for_each_message(*store, [&](std::shared_ptr<pstdb::message> m) {
    if (!m->has_attachment_table()) return;
    for (auto a = m->attachment_begin_iterator(), e = m->attachment_end_iterator(); a != e; ++a) {
      auto att = *a;
      auto& bag = att->get_property_bag();
      if (!bag.has_property(pstdb::tag_attach_data_bin)) continue;
      const auto size = bag.value_size(pstdb::tag_attach_data_bin);
      if (size <= 8176) continue;
      const auto whole = bag.value_bytes(pstdb::tag_attach_data_bin);
      ASSERT_EQ(whole.size(), size);
      for (std::streamsize chunk : {1000, 4096, 8176, 65536}) {
        auto dev = bag.open_value_stream(pstdb::tag_attach_data_bin);
        std::vector<std::uint8_t> got;
        std::vector<char> buf(static_cast<std::size_t>(chunk));
        for (std::streamsize n; (n = dev.read(buf.data(), chunk)) > 0;) got.insert(got.end(), buf.data(), buf.data() + n);
        EXPECT_EQ(got, whole) << "chunk " << chunk;
      }
      auto dev = bag.open_value_stream(pstdb::tag_attach_data_bin);
      EXPECT_EQ(dev.seek(8170, std::ios_base::beg), 8170);
      char tail[20];
      ASSERT_EQ(dev.read(tail, 20), 20);
      EXPECT_TRUE(std::equal(tail, tail + 20, whole.begin() + 8170,
                             [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; }));
      ++checked;
    }
  });
  EXPECT_GT(checked, 0u);
}

}  // namespace

namespace {

// The fixture list says this file holds 2 items in its Inbox. It holds none: the node
// B-tree has no message node at all (type 4, or 8 for associated items), the Inbox's
// content count is 0 in its own properties and in its parent's hierarchy row, and its
// contents table shares the empty template's data block. The 442,624 bytes past the
// header's end-of-file offset are all zero, so nothing is refused there either.
TEST(RealFiles, DataPastEofHoldsNoMessages) {
  ORV_REQUIRE_FIXTURES();
  auto store = open_fixture("damaged/data-past-eof.pst");
  auto db = store->get_db();
  EXPECT_LT(db->get_file_eof(), std::filesystem::file_size(orvtest::Fixture("damaged/data-past-eof.pst")));
  std::uint64_t nodes = 0, messages = 0;
  pstdb::for_each_btree_entry(*db->read_nbt_root(), [&](const unsigned int& nid, const pstdb::NBTLEAFENTRY_INFO&) {
    ++nodes;
    if ((nid & 0x1F) == 0x04 || (nid & 0x1F) == 0x08) ++messages;
  });
  EXPECT_EQ(nodes, 34u);
  EXPECT_EQ(messages, 0u);
  auto top = store->make_root_folder()->find_sub_folder_by_name(L"Top of Personal Folders");
  auto inbox = top->find_sub_folder_by_name(L"Inbox");
  EXPECT_EQ(inbox->get_property_bag().value_u32(pstdb::tag_content_count), 0u);
  EXPECT_EQ(top->hierarchy_table().get_cell_value(top->hierarchy_table().find_row(inbox->get_id()),
                                                  pstdb::tag_content_count),
            0u);
  EXPECT_EQ(inbox->contents_table().size(), 0u);
}

}  // namespace
