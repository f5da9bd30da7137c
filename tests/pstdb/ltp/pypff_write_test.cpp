// New folders and messages written into fixture copies, read back by python3-pypff
// (libpff from Debian, a black-box oracle): folders and counts, subjects, bodies of
// every size class, attachment bytes, and each property's type and raw value bytes.
// readpst and pffexport must find the new folders and their messages too.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/TextConversion.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstdb/ltp/pst.h"
#include "pstdb/ltp/table.h"
#include "pstdb/ndb/write_check.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// Runs the shell's command -v on the name with all output discarded. A zero exit status means the
// tool is on PATH. The test uses this to skip that reader instead of failing.
bool have_tool(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// True only when that interpreter starts and can import the module; any failure to start it also
// counts as absent.
bool have_pypff() { return std::system("/usr/bin/python3 -c 'import pypff' >/dev/null 2>&1") == 0; }

// Lowercase hex, two digits per byte with the high nibble first, so {0x0A, 0xFF} becomes "0aff".
// The JSON handed to the checker carries every byte value in this form.
std::string hex(const bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Appends v little-endian by bit-casting it to an unsigned integer of its own width: 8 bytes map
// to 64-bit, 4 bytes to 32-bit, anything else to 16-bit. Floats and doubles therefore give their
// IEEE bytes, so 1.5f appends 00 00 C0 3F.
template <class T>
void put_le(bytes& out, T v) {
  auto u = std::bit_cast<std::conditional_t<sizeof(T) == 8, std::uint64_t,
                                            std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint16_t>>>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// Concatenates put_le of each item, giving the expected raw bytes of fixed-size multi-valued
// properties, with no count or offsets before them.
template <class T>
bytes le_all(const std::vector<T>& items) {
  bytes out;
  for (auto v : items) put_le(out, v);
  return out;
}

bytes utf16(const std::wstring& s) {
  auto u = OrvaneStringUtilities::WStringToUTF16LEBytes(s);
  return bytes(u.begin(), u.end());
}

// Variable-size multi-valued layout: count, one offset per item, then the items.
bytes mv_variable(const std::vector<bytes>& items) {
  bytes out;
  put_le(out, static_cast<std::uint32_t>(items.size()));
  // The first item starts after the 4-byte count and one 4-byte offset per item. Items {"a", "bc"}
  // give count 2, offsets 12 and 13, then "abc", 15 bytes in all. An empty item repeats the offset
  // of the next one.
  std::uint32_t at = static_cast<std::uint32_t>(4 + 4 * items.size());
  for (const auto& i : items) {
    put_le(out, at);
    at += static_cast<std::uint32_t>(i.size());
  }
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// Produces lowercase letters only, so readpst output can be searched for a body as plain text. The
// i / 997 term shifts the 26-letter cycle every 997 bytes, and seed shifts the whole sequence, so
// each message's body differs.
bytes text_bytes(std::size_t n, int seed) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>('a' + (i * 7 + seed + i / 997) % 26);
  return b;
}

// Wraps s in quotes and escapes only quote and backslash; the names and subjects passed in are
// plain ASCII.
std::string json_str(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// What the checker is to find in one message.
struct expected_message {
  std::string subject;
  bytes body;  // stored bytes of the plain-text body
  // False leaves the body out of the JSON and out of readpst's search, since an empty value writes
  // no property.
  bool has_body = false;
  std::vector<std::pair<std::string, bytes>> attachments;  // file name, content
  // The id and type go into the JSON as decimal numbers, the raw value as hex.
  std::vector<std::tuple<std::uint16_t, std::uint16_t, bytes>> props;  // id, type, raw value
};

struct expected_folder {
  std::string name;
  std::vector<std::string> subfolders;
  std::vector<expected_message> messages;
};

// Parameterized by fixture file name. Each run writes into its own copy, so the fixture file
// itself is never opened for writing.
class PypffWrite : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto src = orvtest::Fixture(GetParam());
    // Skips rather than fails when the fixture lookup gives an empty path or names no file.
    if (src.empty() || !fs::exists(src)) GTEST_SKIP() << "fixture absent";
    path_ = tmp_.path() / "written.pst";
    fs::copy_file(src, path_);
  }

  // A string tag of the file's kind: 8-bit strings in ANSI files, UTF-16 otherwise.
  pstdb::prop_tag str_tag(pstdb::prop_tag t) const { return ansi_ ? (t & 0xFFFF0000u) | 0x001E : t; }
  // Gives the bytes of a display-name cell in the same string kind str_tag picks. It reads ansi_,
  // so it must run only after the test body has set it.
  bytes cell_text(const std::wstring& s) const {
    if (!ansi_) return utf16(s);
    std::string n = OrvaneStringUtilities::WStringToUTF8(s);
    return bytes(n.begin(), n.end());  // ASCII names only in ANSI files
  }

  // A folder the way the PST store makes one: its bag, its row in the parent's
  // hierarchy table, and its three tables copied from the file's templates.
  std::shared_ptr<pstdb::folder> make_folder(const std::shared_ptr<pstdb::db_context>& db,
                                             const std::shared_ptr<pstdb::folder>& parent, const std::wstring& name) {
    // The folder's nid is allocated first because its index is reused below for the three related
    // table nodes, and its value keys the parent's hierarchy row.
    const auto nid = db->alloc_nid(pstdb::nid_type_folder);
    auto node = db->create_node(nid);
    node->set_parent_id(parent->get_id());
    auto view = pstdb::make_node_view(node);
    {
      // Scoped so the bag is saved and destroyed before the parent's table is changed. The three
      // counts start at 0 for an empty folder.
      pstdb::property_bag bag(view);
      bag.write_wstring_prop(str_tag(pstdb::tag_display_name), name);
      bag.write_inline_prop(pstdb::tag_content_count, 0);
      bag.write_inline_prop(pstdb::tag_content_unread, 0);
      bag.write_inline_prop(pstdb::tag_subfolders, 0);
      bag.save();
    }
    // Adds the new folder's row to the parent's hierarchy table. Each column is added first only
    // if the table lacks it, so a second folder under the same parent adds no column twice.
    auto& h = parent->hierarchy_table();
    const auto row = h.add_row(nid);
    if (!h.has_column(str_tag(pstdb::tag_display_name))) h.add_column(str_tag(pstdb::tag_display_name));
    h.set_cell_bytes(row, str_tag(pstdb::tag_display_name), cell_text(name));
    for (auto t : {pstdb::tag_content_count, pstdb::tag_content_unread, pstdb::tag_subfolders}) {
      if (!h.has_column(t)) h.add_column(t);
      h.set_cell_value(row, t, 0);
    }
    h.save();
    // Each table node gets a related nid with the folder's index. Its blocks are copied from the
    // node whose id is paired with its type, so the new tables start as copies of tables the file
    // already holds.
    const std::uint32_t index = pstdb::get_nid_index(nid);
    for (auto [type, tmpl] : {std::pair{pstdb::nid_type_hierarchy_table, 0x60Du},
                              std::pair{pstdb::nid_type_contents_table, 0x60Eu},
                              std::pair{pstdb::nid_type_associated_contents_table, 0x60Fu}}) {
      auto t = db->create_node(db->alloc_related_nid(type, index));
      t->copy_blocks_from(*db->lookup_node(tmpl));
      t->save();
    }
    // The parent's subfolders value is set to 1 whether or not it already was, and its bag is
    // saved.
    auto& pbag = parent->get_property_bag();
    pbag.write_inline_prop(pstdb::tag_subfolders, 1);
    pbag.save();
    return pstdb::make_folder_ptr(db, view, parent);
  }

  // A message with its recipient table, contents row, class and subject.
  std::shared_ptr<pstdb::message> make_message(const std::shared_ptr<pstdb::db_context>& db,
                                               const std::shared_ptr<pstdb::folder>& f, const std::string& subject) {
    // The message nid is allocated and its contents row added before the node exists. The subject
    // column is added only when missing.
    const auto nid = db->alloc_nid(pstdb::nid_type_message);
    auto& contents = f->contents_table();
    const auto subj = str_tag(pstdb::tag_subject);
    if (!contents.has_column(subj)) contents.add_column(subj);
    contents.add_row(nid);
    auto n = db->create_node(nid);
    n->set_parent_id(f->get_id());
    // Every message gets a recipient table subnode, copied from the database node with the same
    // id.
    auto rt = n->create_subnode(pstdb::nid_recipient_table);
    rt->copy_blocks_from(*db->lookup_node(pstdb::nid_recipient_table));
    rt->save();
    contents.save();
    auto m = pstdb::make_message_ptr(pstdb::make_node_view(n), f);
    const std::wstring cls = L"IPM.Note";
    std::wstring wsubject = OrvaneStringUtilities::UTF8ToWString(subject);
    // ANSI files take std::string values for the 8-bit tags, and Unicode files take std::wstring
    // for the 0x001F tags. The pointer type passed to SetProperty thus matches the tag chosen by
    // str_tag.
    if (ansi_) {
      std::string c8 = "IPM.Note";
      pstdb::SetProperty(*m, str_tag(pstdb::tag_message_class), &c8);
      pstdb::SetProperty(*m, subj, &subject);
    } else {
      pstdb::SetProperty(*m, pstdb::tag_message_class, &cls);
      pstdb::SetProperty(*m, subj, &wsubject);
    }
    // The count is taken from the contents table after the row was added, so it includes this
    // message.
    const std::uint32_t flags = 1;
    pstdb::SetProperty(*m, pstdb::tag_message_flags, &flags);
    f->set_content_count(static_cast<std::int32_t>(contents.size()));
    f->get_property_bag().save();
    return m;
  }

  void add_attachment(const std::shared_ptr<pstdb::db_context>& db, pstdb::message& m, const std::wstring& name,
                      const bytes& data) {
    // The attachment table is created only on a message's first attachment, copied from the
    // database node with the same id, and saved as a subnode of the message node.
    auto n = m.get_property_bag().get_node()->writable_node();
    if (!n->find_node_for_nid(pstdb::nid_attachment_table)) {
      auto at = n->create_subnode(pstdb::nid_attachment_table);
      at->copy_blocks_from(*db->lookup_node(pstdb::nid_attachment_table));
      n->save_subnode(at);
    }
    // Each attachment is a subnode with its own nid. Attach method 1 is written both in its bag
    // and in its table row, and the size as the byte count of data, so 70000 bytes give 70000 in
    // both places.
    const auto anid = db->alloc_nid(pstdb::nid_type_attachment);
    auto a = n->create_subnode(anid);
    pstdb::property_bag abag(pstdb::make_node_view(a));
    abag.write_inline_prop(pstdb::tag_attach_method, 1);
    abag.write_wstring_prop(str_tag(pstdb::tag_attach_long_filename), name);
    abag.write_binary_prop(pstdb::tag_attach_data_bin, data);
    abag.write_inline_prop(pstdb::tag_attach_size, static_cast<std::uint32_t>(data.size()));
    abag.save();
    // The table is opened over the saved subnode only after the attachment bag is saved. Its two
    // columns are added only when the template lacks them.
    pstdb::table atable(pstdb::make_node_view(n->find_node_for_nid(pstdb::nid_attachment_table)));
    for (auto t : {pstdb::tag_attach_method, pstdb::tag_attach_size})
      if (!atable.has_column(t)) atable.add_column(t);
    auto row = atable.add_row(anid);
    atable.set_cell_value(row, pstdb::tag_attach_method, 1);
    atable.set_cell_value(row, pstdb::tag_attach_size, data.size());
    atable.save();
  }

  // Builds the JSON the checker script reads: one object per folder, holding its name, its
  // subfolder names and its messages. Each message lists its subject, the body as hex only when
  // has_body, attachments as [name, hex] pairs, and props as [id, type, hex].
  std::string expectations_json(const std::vector<expected_folder>& folders) const {
    std::ostringstream o;
    o << "{\"folders\": [";
    for (std::size_t i = 0; i < folders.size(); ++i) {
      const auto& f = folders[i];
      // A separator comes before every element but the first, so empty lists still give valid
      // JSON.
      o << (i ? ",\n" : "\n") << "{\"name\": " << json_str(f.name) << ", \"subfolders\": [";
      for (std::size_t k = 0; k < f.subfolders.size(); ++k) o << (k ? ", " : "") << json_str(f.subfolders[k]);
      o << "], \"messages\": [";
      for (std::size_t k = 0; k < f.messages.size(); ++k) {
        const auto& m = f.messages[k];
        o << (k ? ",\n" : "\n") << " {\"subject\": " << json_str(m.subject);
        if (m.has_body) o << ", \"body\": \"" << hex(m.body) << "\"";
        o << ", \"attachments\": [";
        for (std::size_t a = 0; a < m.attachments.size(); ++a)
          o << (a ? ", " : "") << "[" << json_str(m.attachments[a].first) << ", \"" << hex(m.attachments[a].second)
            << "\"]";
        o << "], \"props\": [";
        for (std::size_t p = 0; p < m.props.size(); ++p) {
          const auto& [id, type, raw] = m.props[p];
          o << (p ? ", " : "") << "[" << id << ", " << type << ", \"" << hex(raw) << "\"]";
        }
        o << "]}";
      }
      o << "]}";
    }
    o << "]}\n";
    return o.str();
  }

  orvtest::TempDir tmp_;
  fs::path path_;
  // Set by the test body from the opened database's variant before any folder or message is made;
  // str_tag and cell_text read it.
  bool ansi_ = false;
};

// One property per writer and type: the tag, how it is written, the bytes stored.
struct prop_case {
  std::uint16_t type;
  std::function<void(pstdb::property_bag&, pstdb::prop_tag)> write;
  bytes raw;
};

// Each case's raw bytes are built from the same source values as its writer, but without calling
// it. If a writer stores different bytes, the checker's comparison of raw value bytes shows the
// difference.
std::vector<prop_case> prop_cases() {
  using bag = pstdb::property_bag;
  const std::vector<std::uint16_t> shorts{1, 0xFFFF, 0x1234};
  const std::vector<std::uint32_t> longs{7, 0x89ABCDEF};
  const std::vector<float> floats{1.5f, -2.25f};
  const std::vector<double> doubles{3.25, -1e300, 0.0};
  const std::vector<std::int64_t> i8s{-1, 0x0123456789ABCDEFll};
  const std::vector<std::uint64_t> times{0x01D9F00000000000ull, 0x01C0000000000001ull};
  // 2000 four-byte values make 8000 stored bytes. Each product is truncated to 32 bits by the
  // cast.
  std::vector<std::uint32_t> many(2000);  // past a heap item: kept in a subnode
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint32_t>(i * 2654435761u);
  const bytes clsid{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  bytes big(5000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<std::wstring> words{L"alpha", L"", L"gr\u00fc\u00dfe \u2713"};
  const std::vector<bytes> blobs{{1, 2, 3}, {}, bytes(300, 0x5A)};
  // Holds the 16 bytes as given, then the same bytes reversed: 32 bytes written as one binary
  // value.
  bytes two_clsids = clsid;
  two_clsids.insert(two_clsids.end(), clsid.rbegin(), clsid.rend());
  // one(v) gives v's little-endian bytes, the expected raw form of each single fixed-size value.
  auto one = [](auto v) {
    bytes b;
    put_le(b, v);
    return b;
  };
  std::vector<bytes> utf16_words, ascii_words;
  for (const auto& w : words) utf16_words.push_back(utf16(w));
  for (const auto& w : {"alpha", "", "beta gamma"}) ascii_words.emplace_back(w, w + std::strlen(w));
  // The boolean case expects one stored byte, 1. The 0x001E case expects é as the single byte
  // 0xE9.
  return {
      {0x0002, [](bag& b, pstdb::prop_tag t) { b.write_inline_prop(t, 0xBEEF); }, one(std::uint16_t{0xBEEF})},
      {0x0003, [](bag& b, pstdb::prop_tag t) { b.write_inline_prop(t, 0x89ABCDEF); }, one(std::uint32_t{0x89ABCDEF})},
      {0x0004, [](bag& b, pstdb::prop_tag t) { b.write_inline_prop(t, std::bit_cast<std::uint32_t>(1.5f)); },
       one(1.5f)},
      {0x0005, [](bag& b, pstdb::prop_tag t) { b.write_u64_prop(t, std::bit_cast<std::uint64_t>(3.25)); }, one(3.25)},
      {0x0006, [](bag& b, pstdb::prop_tag t) { b.write_u64_prop(t, 123456789ull); }, one(std::uint64_t{123456789})},
      {0x0007, [](bag& b, pstdb::prop_tag t) { b.write_u64_prop(t, std::bit_cast<std::uint64_t>(45000.5)); },
       one(45000.5)},
      {0x000A, [](bag& b, pstdb::prop_tag t) { b.write_inline_prop(t, 0x80004005); }, one(std::uint32_t{0x80004005})},
      {0x000B, [](bag& b, pstdb::prop_tag t) { b.write_inline_prop(t, 1); }, bytes{1}},
      {0x0014, [](bag& b, pstdb::prop_tag t) { b.write_u64_prop(t, 0xFEDCBA9876543210ull); },
       one(std::uint64_t{0xFEDCBA9876543210ull})},
      {0x001E, [](bag& b, pstdb::prop_tag t) { b.write_wstring_prop(t, L"Caf\u00e9 8-bit"); },
       bytes{'C', 'a', 'f', 0xE9, ' ', '8', '-', 'b', 'i', 't'}},
      {0x001F, [](bag& b, pstdb::prop_tag t) { b.write_wstring_prop(t, L"\u00dcnic\u00f8de \u2713 \u65e5\u672c"); },
       utf16(L"\u00dcnic\u00f8de \u2713 \u65e5\u672c")},
      {0x0040, [](bag& b, pstdb::prop_tag t) { b.write_u64_prop(t, 0x01DA2B3C4D5E6F70ull); },
       one(std::uint64_t{0x01DA2B3C4D5E6F70ull})},
      {0x0048, [clsid](bag& b, pstdb::prop_tag t) { b.write_binary_prop(t, clsid); }, clsid},
      {0x0102, [](bag& b, pstdb::prop_tag t) { b.write_binary_prop(t, bytes{0, 1, 2, 0xFF}); }, bytes{0, 1, 2, 0xFF}},
      {0x0102, [big](bag& b, pstdb::prop_tag t) { b.write_binary_prop(t, big); }, big},
      {0x1002, [shorts](bag& b, pstdb::prop_tag t) { b.write_mv_short_prop(t, shorts); }, le_all(shorts)},
      {0x1003, [longs](bag& b, pstdb::prop_tag t) { b.write_mv_long_prop(t, longs); }, le_all(longs)},
      {0x1003, [many](bag& b, pstdb::prop_tag t) { b.write_mv_long_prop(t, many); }, le_all(many)},
      {0x1004,
       [floats](bag& b, pstdb::prop_tag t) {
         // The 0x1004 case goes through the 32-bit writer with each float's bits, so its raw bytes
         // equal le_all(floats).
         b.write_mv_long_prop(t, {std::bit_cast<std::uint32_t>(floats[0]), std::bit_cast<std::uint32_t>(floats[1])});
       },
       le_all(floats)},
      {0x1005, [doubles](bag& b, pstdb::prop_tag t) { b.write_mv_double_prop(t, doubles); }, le_all(doubles)},
      {0x1006, [i8s](bag& b, pstdb::prop_tag t) { b.write_mv_i8_prop(t, i8s); }, le_all(i8s)},
      {0x1007, [doubles](bag& b, pstdb::prop_tag t) { b.write_mv_double_prop(t, doubles); }, le_all(doubles)},
      {0x1014, [i8s](bag& b, pstdb::prop_tag t) { b.write_mv_i8_prop(t, i8s); }, le_all(i8s)},
      {0x101E, [](bag& b, pstdb::prop_tag t) { b.write_mv_string_prop(t, {L"alpha", L"", L"beta gamma"}); },
       mv_variable(ascii_words)},
      {0x101F, [words](bag& b, pstdb::prop_tag t) { b.write_mv_string_prop(t, words); }, mv_variable(utf16_words)},
      {0x1040, [times](bag& b, pstdb::prop_tag t) { b.write_mv_systime_prop(t, times); }, le_all(times)},
      {0x1048, [two_clsids](bag& b, pstdb::prop_tag t) { b.write_binary_prop(t, two_clsids); }, two_clsids},
      {0x1102, [blobs](bag& b, pstdb::prop_tag t) { b.write_mv_bytes_prop(t, blobs); }, mv_variable(blobs)},
  };
}

TEST_P(PypffWrite, NewFoldersAndMessagesReadBackThroughPypffReadpstAndPffexport) {
  const bool pypff = have_pypff(), readpst = have_tool("readpst"), pffexport = have_tool("pffexport");
  // Skips only when all three readers are missing. Otherwise each reader below runs if present and
  // prints a note if not.
  if (!pypff && !readpst && !pffexport) GTEST_SKIP() << "no oracle: python3-pypff, readpst and pffexport all absent";
  std::vector<expected_folder> folders(2);
  folders[0].name = "Oracle folder";
  folders[0].subfolders = {"Nested oracle"};
  folders[1].name = "Nested oracle";
  {
    // The database is opened and every write committed inside this scope, so the database object
    // is gone before any reader opens the file.
    auto db = pstdb::open_database(path_.wstring(), false);
    // Must come before make_folder and make_message, which read ansi_ through str_tag.
    ansi_ = db->get_variant() == pstdb::db_variant::ansi;
    pstdb::pst store(db);
    // The new folders go under the root folder's first subfolder.
    auto top = pstdb::folder_row_dereference(store.make_root_folder()->make_subfolder_begin());
    auto outer = make_folder(db, top, L"Oracle folder");
    auto inner = make_folder(db, outer, L"Nested oracle");

    // Bodies in stored bytes: empty, both sides of the heap-item limit, both sides of
    // one data block, and past what one level of extended block can name.
    const std::uint64_t payload = ansi_ ? 8180 : 8176;
    // Gives 8180 × 1019 = 8,335,420 for ANSI and 8176 × 1021 = 8,347,696 otherwise. The last size
    // is therefore 8,338,420 or 8,350,696 bytes.
    const std::uint64_t level1 = payload * (ansi_ ? 1019 : 1021);
    const std::size_t sizes[] = {0, 3579, 3580, 8176, 8177, static_cast<std::size_t>(level1 + 3000)};
    int seed = 0;
    for (std::size_t n : sizes) {
      expected_message e;
      e.subject = "Body of " + std::to_string(n) + " bytes";
      e.body = text_bytes(n, seed++);
      e.has_body = n > 0;  // an empty value creates nothing
      auto m = make_message(db, inner, e.subject);
      // An 8-bit body: its stored size is its length in bytes, odd sizes included.
      std::string body(e.body.begin(), e.body.end());
      // The body is written with the 8-bit tag in both file kinds.
      pstdb::SetProperty(*m, 0x1000001E, &body);
      m->get_property_bag().save();
      folders[1].messages.push_back(std::move(e));
    }

    // Every type each writer takes, single- and multi-valued, and two named properties.
    expected_message all;
    all.subject = "Every property type";
    auto m = make_message(db, outer, all.subject);
    auto& bag = m->get_property_bag();
    // Case k gets id 0x6A00 + k. The 28 cases take 0x6A00 to 0x6A1B, and the first tag is
    // 0x6A000002.
    std::uint16_t id = 0x6A00;
    for (const auto& c : prop_cases()) {
      c.write(bag, (static_cast<pstdb::prop_tag>(id) << 16) | c.type);
      all.props.emplace_back(id++, c.type, c.raw);
    }
    // The name map's node is saved before the two ids are looked up. Those ids then form the high
    // half of the tags written to this message's bag.
    pstdb::name_id_map names(db);
    const auto fresh = pstdb::guid::from_string("{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}");
    names.add_named_prop(pstdb::named_prop::string(pstdb::ps_public_strings, L"X-Oracle-Named"));
    names.add_named_prop(pstdb::named_prop::numeric(fresh, 0x8123));
    names.bag().get_node()->writable_node()->save();
    const std::uint16_t by_name = names.find_prop_id(pstdb::ps_public_strings, L"X-Oracle-Named");
    const std::uint16_t by_number = names.find_prop_id_by_number(fresh, 0x8123);
    bag.write_wstring_prop((static_cast<pstdb::prop_tag>(by_name) << 16) | 0x001F, L"named value");
    all.props.emplace_back(by_name, 0x001F, utf16(L"named value"));
    bag.write_inline_prop((static_cast<pstdb::prop_tag>(by_number) << 16) | 0x0003, 424242);
    // 424242 is 0x00067932, stored little-endian as 32 79 06 00.
    all.props.emplace_back(by_number, 0x0003, bytes{0x32, 0x79, 0x06, 0x00});
    bag.save();
    folders[0].messages.push_back(std::move(all));

    expected_message att;
    att.subject = "Three attachments";
    auto am = make_message(db, outer, att.subject);
    for (std::size_t k = 0; k < 3; ++k) {
      // The sizes are 1, 3580 and 70000 bytes. The k * 101 term starts each attachment's pattern
      // at a different value.
      bytes data(k == 0 ? 1 : k == 1 ? 3580 : 70000);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + k * 101 + (i >> 9));
      const std::string name = "part" + std::to_string(k) + ".bin";
      add_attachment(db, *am, OrvaneStringUtilities::UTF8ToWString(name), data);
      att.attachments.emplace_back(name, data);
    }
    std::uint32_t flags = 0x11;  // read, has attachments
    pstdb::SetProperty(*am, pstdb::tag_message_flags, &flags);
    am->get_property_bag().save();
    folders[0].messages.push_back(std::move(att));
    // Writes everything made above; the database goes out of scope right after.
    db->commit(true);
  }
  // Checks the structure of the written file. Each error becomes a failure of its own, and the
  // readers below still run.
  auto rep = ndbtest::check_written_file(path_);
  for (const auto& e : rep.errors) ADD_FAILURE() << e;

  if (pypff) {
    const auto expect = tmp_.path() / "expect.json";
    std::ofstream(expect) << expectations_json(folders);
    const auto log = tmp_.path() / "pypff.log";
    // The checker gets the written file and the expectations path. Its stdout and stderr go to a
    // log, which is printed either way and shown with a nonzero exit, which fails the test.
    const std::string cmd = "/usr/bin/python3 '" ORV_TESTS_SOURCE_DIR "/pstdb/ltp/check_pypff.py' '" +
                            path_.string() + "' '" + expect.string() + "' >'" + log.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(rc, 0) << "pypff reads something else:\n" << ss.str();
    std::cout << "[  pypff   ] " << ss.str();
  } else {
    std::cout << "[  NOTE    ] python3-pypff absent (/usr/bin/python3 cannot import pypff): that oracle is skipped\n";
  }
  // The other two readers: the new folders (nested) and each message in them.
  if (readpst) {
    auto out = tmp_.path() / "readpst";
    fs::create_directories(out);
    std::string cmd = "readpst -j 0 -q -S -o '" + out.string() + "' '" + path_.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    fs::path nested;
    // Looks anywhere under the output for a directory named Nested oracle whose parent is Oracle
    // folder.
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_directory() && e.path().filename() == "Nested oracle" && e.path().parent_path().filename() == "Oracle folder")
        nested = e.path();
    ASSERT_FALSE(nested.empty()) << "readpst lacks Oracle folder/Nested oracle";
    std::size_t files = 0;
    // Expects one file per message there, so the count of regular files must equal the number of
    // bodies written.
    for (const auto& e : fs::directory_iterator(nested)) files += e.is_regular_file();
    EXPECT_EQ(files, folders[1].messages.size());
    // Every body whole in some message file, every attachment as a file of its own.
    std::vector<std::string> outputs;
    // Reads every output file whole into memory. Each body must then be a substring of some file,
    // and each attachment must equal some file exactly.
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      outputs.push_back(ss.str());
    }
    for (const auto& f : folders) {
      for (const auto& m : f.messages) {
        const std::string body(m.body.begin(), m.body.end());
        // An empty body is skipped, since every string contains it.
        if (m.has_body) {
          EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(),
                                  [&](const std::string& o) { return o.find(body) != std::string::npos; }))
              << "readpst lacks the body of " << m.subject;
        }
        for (const auto& [name, data] : m.attachments)
          EXPECT_TRUE(std::any_of(outputs.begin(), outputs.end(),
                                  [&](const std::string& o) { return o == std::string(data.begin(), data.end()); }))
              << "readpst lacks attachment " << name << " of " << m.subject;
      }
    }
  } else {
    std::cout << "[  NOTE    ] readpst absent: that oracle is skipped\n";
  }
  if (pffexport) {
    // Runs in the temporary directory, so the export lands in pff.export there.
    std::string cmd = "cd '" + tmp_.path().string() + "' && pffexport -q -t pff '" + path_.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::size_t outer_messages = 0, inner_messages = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path() / "pff.export")) {
      // Counts only directories whose name starts with Message, grouped by the name of the
      // directory holding them.
      if (!e.is_directory() || e.path().filename().string().rfind("Message", 0) != 0) continue;
      const auto folder = e.path().parent_path().filename();
      outer_messages += folder == "Oracle folder";
      inner_messages += folder == "Nested oracle";
    }
    EXPECT_EQ(outer_messages, folders[0].messages.size());
    EXPECT_EQ(inner_messages, folders[1].messages.size());
  } else {
    std::cout << "[  NOTE    ] pffexport absent: that oracle is skipped\n";
  }
}

// Runs the whole test once per fixture, each on its own copy.
INSTANTIATE_TEST_SUITE_P(Fixtures, PypffWrite, testing::Values("contacts97-2002.pst", "simple.pst"));

}  // namespace
