// Messages written into a folder of a fixture copy, read back by two independent
// readers from Debian (readpst of pst-utils, pffexport of pff-tools) as black-box
// oracles: subjects and bodies of every size class must come out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Uses the shell's command -v, which exits 0 only when the tool is found; when a tool is missing,
// its checks are skipped without failing.
bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Every file under dir, concatenated.
std::string all_text(const fs::path& dir) {
  // A missing directory yields an empty string. Files are joined in directory-iteration order, so
  // callers only search the result for substrings.
  std::string out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  return out;
}

// Character i is 'a' + (i × 7 + seed) % 26, so the body is lowercase only and the uppercase marker
// cannot occur by chance. For example, 1789 characters with seed 1 end in "END1". Bodies of 20
// characters or fewer get no marker.
std::wstring body_of(std::size_t chars, int seed) {
  std::wstring s;
  for (std::size_t i = 0; i < chars; ++i) s.push_back(static_cast<wchar_t>(L'a' + (i * 7 + seed) % 26));
  if (chars > 20) {
    // A marker at the end: a reader that cuts the body loses it.
    const std::wstring marker = L"END" + std::to_wstring(seed);
    s.replace(chars - marker.size(), marker.size(), marker);
  }
  return s;
}

class OracleWrite : public testing::TestWithParam<const char*> {};

TEST_P(OracleWrite, WrittenMessagesReadBackThroughOtherReaders) {
  auto src = orvtest::Fixture(GetParam());
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "oracle.pst";
  fs::copy_file(src, p);
  const pstdb::prop_tag tag_class = 0x001A001F, tag_subject = 0x0037001F, tag_body = 0x1000001F,
                        tag_flags = 0x0E070003, tag_sent = 0x00390040;
  // Body sizes in bytes of UTF-16: empty, both sides of the heap-item limit, both sides
  // of one data block, and several blocks.
  const std::size_t chars[] = {0, 1789, 1790, 4088, 4089, 30000};
  std::vector<std::string> subjects;
  {
    auto db = pstdb::open_database(p.wstring(), false);
    pstdb::pst store(db);
    // All messages go into the root's first subfolder, and the read-back finds that same folder
    // the same way.
    auto f = pstdb::folder_row_dereference(store.make_root_folder()->make_subfolder_begin());
    auto& contents = f->contents_table();
    for (auto t : {tag_class, tag_subject, tag_flags, tag_sent})
      if (!contents.has_column(t)) contents.add_column(t);
    int k = 0;
    for (std::size_t n_chars : chars) {
      const auto nid = db->alloc_nid(pstdb::nid_type_message);
      auto n = db->create_node(nid);
      n->set_parent_id(f->get_id());
      // Each message gets its own subnode under id 0x692, its blocks copied from the database's
      // node of that id.
      auto rt = n->create_subnode(0x692);
      rt->copy_blocks_from(*db->lookup_node(0x692));
      n->save_subnode(rt);
      // The contents row is added and saved before the message object is built, so SetProperty has
      // a row to mirror into.
      contents.add_row(nid);
      contents.save();
      pstdb::message m(pstdb::make_node_view(n), f);
      std::wstring cls = L"IPM.Note";
      pstdb::SetProperty(m, tag_class, &cls);
      std::wstring subject = L"Oracle subject " + std::to_wstring(k);
      // The subject is also kept in narrow form, because the tools' output is searched as bytes.
      subjects.push_back("Oracle subject " + std::to_string(k));
      pstdb::SetProperty(m, tag_subject, &subject);
      std::wstring body = body_of(n_chars, k);
      pstdb::SetProperty(m, tag_body, &body);
      std::uint32_t flags = 1;
      pstdb::SetProperty(m, tag_flags, &flags);
      std::int64_t when = 1700000000 + k;
      pstdb::SetProperty(m, tag_sent, &when);
      m.get_property_bag().save();
      ++k;
    }
    // The count is the size of the whole contents table, so it includes the fixture's own messages
    // as well as the six new ones.
    f->set_content_count(static_cast<std::int32_t>(contents.size()));
    f->get_property_bag().save();
    db->commit(true);
  }
  auto rep = ndbtest::check_written_file(p);
  // Unlike the other checks, count mismatches and leaked units are not asserted here.
  for (const auto& e : rep.errors) ADD_FAILURE() << e;

  // Our own reader.
  {
    auto db = pstdb::open_database(p.wstring(), true);
    pstdb::pst store(db);
    auto f = pstdb::folder_row_dereference(store.make_root_folder()->make_subfolder_begin());
    std::size_t found = 0;
    for (auto it = f->message_begin_iterator(); !(it == f->message_end_iterator()); ++it) {
      auto m = pstdb::message_row_dereference(it);
      auto s = pstdb::read_prop_wstring(m->get_property_bag(), tag_subject);
      // Messages already in the fixture are skipped. The text after the 15-character prefix is the
      // index k into chars.
      if (s.rfind(L"Oracle subject ", 0) != 0) continue;
      const int k = std::stoi(s.substr(15));
      if (chars[k] == 0) {
        EXPECT_FALSE(m->get_property_bag().has_property(tag_body));  // an empty value creates nothing
      } else {
        EXPECT_EQ(pstdb::read_prop_wstring(m->get_property_bag(), tag_body), body_of(chars[k], k));
      }
      ++found;
    }
    // All six messages must come back, including the one with an empty body.
    EXPECT_EQ(found, std::size(chars));
  }
  if (have_tool("readpst")) {
    auto out = tmp.path() / "readpst";
    fs::create_directories(out);
    // One job: with parallel jobs readpst may return before every file is written.
    std::string cmd = "readpst -j 0 -q -S -o '" + out.string() + "' '" + p.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = all_text(out);
    for (std::size_t k = 0; k < subjects.size(); ++k) {
      EXPECT_NE(text.find(subjects[k]), std::string::npos) << "readpst lacks " << subjects[k];
      // Only bodies over 20 characters carry a marker; finding "END" + k shows the tool kept the
      // body's end.
      if (chars[k] > 20) {
        std::string marker = "END" + std::to_string(k);
        EXPECT_NE(text.find(marker), std::string::npos) << "readpst cuts body " << k;
      }
    }
  }
  if (have_tool("pffexport")) {
    auto target = tmp.path() / "pff";
    // pffexport writes into the current directory, so it runs from the temp directory and both
    // possible output locations are read.
    std::string cmd = "cd '" + tmp.path().string() + "' && pffexport -q -t pff '" + p.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = all_text(tmp.path() / "pff.export") + all_text(target);
    for (std::size_t k = 0; k < subjects.size(); ++k)
      EXPECT_NE(text.find(subjects[k]), std::string::npos) << "pffexport lacks " << subjects[k];
  }
}

// A message with 400 recipients and two attachments (one past a data block):
// recipients and attachment bytes come back through our reader and readpst.
TEST_P(OracleWrite, RecipientsAndAttachmentsReadBack) {
  auto src = orvtest::Fixture(GetParam());
  if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
  orvtest::TempDir tmp;
  auto p = tmp.path() / "rcpt.pst";
  fs::copy_file(src, p);
  const pstdb::prop_tag t_name = 0x3001001F, t_addr = 0x3003001F, t_type = 0x3002001F, t_rtype = 0x0C150003;
  const pstdb::prop_tag t_method = 0x37050003, t_file = 0x3707001F, t_data = 0x37010102, t_asize = 0x0E200003;
  const std::size_t recipients = 400;
  std::vector<std::vector<std::uint8_t>> files;
  for (std::size_t k = 0; k < 2; ++k) {
    // The attachments are 1500 and 70000 bytes; the pattern depends on k, so the two files differ.
    std::vector<std::uint8_t> b(k == 0 ? 1500 : 70000);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 17 + k * 5 + (i >> 11));
    files.push_back(b);
  }
  pstdb::node_id msg;
  {
    auto db = pstdb::open_database(p.wstring(), false);
    pstdb::pst store(db);
    auto f = pstdb::folder_row_dereference(store.make_root_folder()->make_subfolder_begin());
    auto& contents = f->contents_table();
    if (!contents.has_column(0x0037001F)) contents.add_column(0x0037001F);
    msg = db->alloc_nid(pstdb::nid_type_message);
    auto n = db->create_node(msg);
    n->set_parent_id(f->get_id());
    contents.add_row(msg);
    contents.save();
    // Recipient table from the template, one row per recipient.
    auto rt = n->create_subnode(0x692);
    rt->copy_blocks_from(*db->lookup_node(0x692));
    n->save_subnode(rt);
    {
      // Rows are keyed 1 to 400. A last row with "person399" shows that every row was kept.
      pstdb::table recips(pstdb::make_node_view(rt));
      for (auto t : {t_name, t_addr, t_type, t_rtype})
        if (!recips.has_column(t)) recips.add_column(t);
      for (std::size_t r = 0; r < recipients; ++r) {
        auto row = recips.add_row(static_cast<std::uint32_t>(r + 1));
        // Cells hold the string's UTF-16LE bytes, set as raw bytes.
        auto put = [&](pstdb::prop_tag t, const std::wstring& v) {
          auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(v);
          recips.set_cell_bytes(row, t, std::vector<std::uint8_t>(u.begin(), u.end()));
        };
        put(t_name, L"Person " + std::to_wstring(r));
        put(t_addr, L"person" + std::to_wstring(r) + L"@example.org");
        put(t_type, L"SMTP");
        recips.set_cell_value(row, t_rtype, 1);
      }
      recips.save();
    }
    // Attachment table from the template; each attachment a subnode with its own bag.
    auto at = n->create_subnode(0x671);
    at->copy_blocks_from(*db->lookup_node(0x671));
    n->save_subnode(at);
    for (std::size_t k = 0; k < files.size(); ++k) {
      const auto anid = db->alloc_nid(pstdb::nid_type_attachment);
      auto a = n->create_subnode(anid);
      pstdb::property_bag abag(pstdb::make_node_view(a));
      // Each attachment's bag is saved before its row is added to the attachment table.
      abag.write_inline_prop(t_method, 1);
      abag.write_wstring_prop(t_file, L"file" + std::to_wstring(k) + L".bin");
      abag.write_binary_prop(t_data, files[k]);
      abag.write_inline_prop(t_asize, static_cast<std::uint32_t>(files[k].size()));
      abag.save();
      // A new table view over the message's 0x671 subnode is opened on each pass; the columns are
      // added only if that view lacks them.
      pstdb::table atable(pstdb::make_node_view(n->find_node_for_nid(0x671)));
      for (auto t : {t_method, t_file, t_asize})
        if (!atable.has_column(t)) atable.add_column(t);
      auto row = atable.add_row(anid);
      atable.set_cell_value(row, t_method, 1);
      atable.set_cell_value(row, t_asize, files[k].size());
      atable.save();
    }
    pstdb::message m(pstdb::make_node_view(n), f);
    std::wstring cls = L"IPM.Note", subject = L"Many recipients", body = L"See the attachments.";
    std::uint32_t flags = 0x11;  // read, has attachments
    pstdb::SetProperty(m, 0x001A001F, &cls);
    pstdb::SetProperty(m, 0x0037001F, &subject);
    pstdb::SetProperty(m, 0x1000001F, &body);
    pstdb::SetProperty(m, 0x0E070003, &flags);
    m.get_property_bag().save();
    f->set_content_count(static_cast<std::int32_t>(contents.size()));
    f->get_property_bag().save();
    db->commit(true);
  }
  auto rep = ndbtest::check_written_file(p);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;
  EXPECT_TRUE(rep.count_mismatch.empty());
  {
    auto db = pstdb::open_database(p.wstring(), true);
    // No folder is passed, because this check reads only the message's own tables.
    auto m = std::make_shared<pstdb::message>(pstdb::lookup_node_view(db, msg), nullptr);
    EXPECT_EQ(m->recipient_table().size(), recipients);
    pstdb::const_table_row last = m->recipient_table()[recipients - 1];
    EXPECT_EQ(pstdb::read_prop_wstring(last, t_addr), L"person399@example.org");
    std::size_t k = 0;
    // The attachments are expected back in the order they were written, each with the same bytes.
    for (auto it = m->attachment_begin_iterator(); !(it == m->attachment_end_iterator()); ++it, ++k) {
      ASSERT_LT(k, files.size());
      EXPECT_EQ((*it)->get_property_bag().value_bytes(t_data), files[k]);
    }
    EXPECT_EQ(k, files.size());
  }
  if (have_tool("readpst")) {
    auto out = tmp.path() / "readpst";
    fs::create_directories(out);
    std::string cmd = "readpst -j 0 -q -S -o '" + out.string() + "' '" + p.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::size_t matched = 0;
    // Counts every output file whose bytes equal one of the written attachments exactly, so a
    // changed or cut attachment does not count.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (const auto& f : files)
        if (b == f) ++matched;
    }
    EXPECT_EQ(matched, files.size()) << "readpst's attachment files differ from what was written";
  }
  if (have_tool("pffexport")) {
    // pffexport lists the recipient table (readpst shows only the display-to text).
    std::string cmd = "cd '" + tmp.path().string() + "' && pffexport -q -t pff '" + p.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = all_text(tmp.path() / "pff.export");
    // Finding the last recipient's address in the export shows that all 400 rows were read.
    EXPECT_NE(text.find("person399@example.org"), std::string::npos) << "pffexport lacks the last recipient";
  }
}

// Both tests run against each of the two fixtures.
INSTANTIATE_TEST_SUITE_P(Fixtures, OracleWrite, testing::Values("simple.pst", "contacts97-2002.pst"));

}  // namespace
