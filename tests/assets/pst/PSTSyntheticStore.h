#pragma once
// A small personal-folder file built by the tests, for what the real fixtures
// do not show: sibling folders of one name, a sub-folder whose node is missing
// or whose bag is damaged, every message-class prefix, named properties,
// application-time dates, reply subjects, and damaged messages between sound ones.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/ltp_test_util.h"
#include "../../pstdb/ndb/image_builder.h"
#include "pstdb/ltp/name_id_map.h"

namespace psttest {

using ltptest::append16;
using ltptest::append32;
using ltptest::bytes;
using ltptest::pc_prop;
using ltptest::put32;

// 2011-06-21 23:51:00 UTC.
inline constexpr std::int64_t kSampleTime = 1308700260;

inline bytes Utf16(const std::wstring& s) {
  bytes b;
  for (wchar_t c : s) append16(b, static_cast<std::uint16_t>(c));
  return b;
}

inline bytes Le64(std::uint64_t v) {
  bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

inline bytes FileTime(std::int64_t unixSeconds) {
  return Le64(static_cast<std::uint64_t>(unixSeconds * 10000000LL + 116444736000000000LL));
}

inline bytes AppTime(std::int64_t unixSeconds) {
  const double days = static_cast<double>(unixSeconds) / 86400.0 + 25569.0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, &days, 8);
  return Le64(raw);
}

inline pc_prop Str(std::uint16_t id, const std::wstring& s) { return {id, 0x001F, 0, Utf16(s), true}; }
inline pc_prop Long(std::uint16_t id, std::uint32_t v) { return {id, 0x0003, v}; }
inline pc_prop Time(std::uint16_t id, std::int64_t t) { return {id, 0x0040, 0, FileTime(t), true}; }
inline pc_prop AppTimeProp(std::uint16_t id, std::int64_t t) { return {id, 0x0007, 0, AppTime(t), true}; }

// A table whose rows carry only their row ids (what folder listing and
// message cursors read).
inline bytes MakeTable(pstdb::db_variant v, const std::vector<std::uint32_t>& rowIds) {
  ltptest::heap_builder h(0x7C, v);
  const auto layout = pstdb::ltp_layout::for_variant(v);
  bytes matrix, leaf;
  for (std::size_t r = 0; r < rowIds.size(); ++r) {
    bytes row(9, 0);
    put32(row, 0, rowIds[r]);
    put32(row, 4, static_cast<std::uint32_t>(r));
    row[8] = 0xC0;
    matrix.insert(matrix.end(), row.begin(), row.end());
    append32(leaf, rowIds[r]);
    if (layout.row_index_width == 2)
      append16(leaf, static_cast<std::uint16_t>(r));
    else
      append32(leaf, static_cast<std::uint32_t>(r));
  }
  const auto leafId = leaf.empty() ? 0 : h.add(leaf);
  const auto index = h.add(ltptest::bth_header(4, static_cast<std::uint8_t>(layout.row_index_width), 0, leafId));
  const auto rows = matrix.empty() ? 0 : h.add(matrix);
  bytes info{0x7C, 2};
  append16(info, 8);
  append16(info, 8);
  append16(info, 8);
  append16(info, 9);
  append32(info, index);
  append32(info, rows);
  append32(info, 0);
  append32(info, 0x0E070003);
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

struct SyntheticOptions {
  pstdb::db_variant variant = pstdb::db_variant::unicode;
  std::uint16_t clientVersion = 19;  // 12: offline-cache file
  std::uint32_t topFolderCount = 0;  // PR_CONTENT_COUNT of the top folder
  bool topItem = false;              // one item in the top folder, listed in its contents table
  bool withNameMap = true;
  bool emptyFirstFolder = false;  // the root folder lists first a folder of its own that holds nothing
};

// Folder nodes of the built file.
inline constexpr std::uint32_t kTopNid = 0x8022;
inline constexpr std::uint32_t kMissingFolderNid = 0x80E2;
inline constexpr std::uint32_t kBrokenFolderNid = 0x8102;

inline bytes BuildSyntheticStore(const SyntheticOptions& o = {}) {
  const auto v = o.variant;
  ndbtest::image_builder b(v);
  b.set_client_version(o.clientVersion);
  std::uint64_t next = 4;
  auto ext = [&](const bytes& data) {
    const auto bid = next;
    next += 4;
    return b.add_external(bid, data);
  };
  auto pc = [&](std::uint32_t nid, std::vector<pc_prop> props) {
    // A property tree's leaf is sorted by property id.
    std::stable_sort(props.begin(), props.end(), [](const pc_prop& a, const pc_prop& b) { return a.id < b.id; });
    auto n = ltptest::make_pc(nid, props, v);
    auto p = n->page(0);
    return ext(bytes(p.begin(), p.end()));
  };
  auto folder = [&](std::uint32_t nid, std::uint32_t parent, const std::vector<pc_prop>& props,
                    const std::vector<std::uint32_t>& children, const std::vector<std::uint32_t>& messages) {
    b.add_node(nid, pc(nid, props), 0, parent);
    b.add_node((nid & ~0x1Fu) | 0x0D, ext(MakeTable(v, children)));
    b.add_node((nid & ~0x1Fu) | 0x0E, ext(MakeTable(v, messages)));
  };
  auto message = [&](std::uint32_t nid, std::uint32_t parent, const std::vector<pc_prop>& props) {
    b.add_node(nid, pc(nid, props), 0, parent);
  };

  b.add_node(0x21, pc(0x21, {Str(0x3001, L"Synthetic")}));
  if (o.withNameMap) {
    // Two numeric entries: PSETID_Common 0x8516 (id 0x8000), PSETID_Log 0x8712 (id 0x8001).
    bytes guids;
    for (const char* g : {"{00062008-0000-0000-C000-000000000046}", "{0006200A-0000-0000-C000-000000000046}"}) {
      const auto id = pstdb::guid::from_string(g);
      guids.insert(guids.end(), id.bytes.begin(), id.bytes.end());
    }
    const bytes entries{0x16, 0x85, 0, 0, 6, 0, 0, 0, 0x12, 0x87, 0, 0, 8, 0, 1, 0};
    b.add_node(0x61, pc(0x61, {{0x0001, 0x0003, 1},
                               {0x0002, 0x0102, 0, guids, true},
                               {0x0003, 0x0102, 0, entries, true},
                               {0x1000, 0x0102, 0, entries, true}}));
  }

  // Root: the top folder and a search folder; one item of no known class,
  // listed but not counted (it shows only where the root itself is the top folder).
  folder(0x122, 0x122, {Str(0x3001, L"Root")},
         o.emptyFirstFolder ? std::vector<std::uint32_t>{0x8202, kTopNid, 0x8043}
                            : std::vector<std::uint32_t>{kTopNid, 0x8043},
         {0x200404});
  if (o.emptyFirstFolder) folder(0x8202, 0x122, {Str(0x3001, L"Empty first")}, {}, {});
  message(0x200404, 0x122,
          {Str(0x001A, L"IPM.Foo"), Str(0x0037, L"root item"), Str(0x0C1A, L"Root Sender"), Time(0x0039, kSampleTime)});

  folder(kTopNid, 0x122, {Str(0x3001, L"Top of Personal Folders"), Long(0x3602, o.topFolderCount)},
         {0x8042, 0x8062, 0x8082, 0x80A2, 0x80C2, kMissingFolderNid, kBrokenFolderNid, 0x8122, 0x8162},
         o.topItem ? std::vector<std::uint32_t>{0x200024} : std::vector<std::uint32_t>{});
  if (o.topItem) message(0x200024, kTopNid, {Str(0x001A, L"IPM.Note"), Str(0x0037, L"top item")});

  folder(0x8042, kTopNid, {Str(0x3001, L"Inbox"), Str(0x3613, L"IPF.Note"), Long(0x3602, 6)}, {},
         {0x200044, 0x200064, 0x200084, 0x2000A4, 0x2000C4, 0x2000E4});
  message(0x200044, 0x8042,
          {Str(0x001A, L"IPM.Note"), Str(0x0037, std::wstring(L"\x01\x04") + L"RE: hello"),
           Str(0x0C1A, L"Ann Example"), Str(0x0C1F, L"ann@example.com"), Time(0x0039, kSampleTime),
           Str(0x1035, L"<id-1@example.com>"), Long(0x0E08, 1234)});
  message(0x200064, 0x8042,
          {Str(0x001A, L"IPM.Note.SMIME"), Str(0x0037, L"signed"), Str(0x0C1A, L"Bob"),
           AppTimeProp(0x0039, kSampleTime)});
  message(0x200084, 0x8042, {Str(0x001A, L"ipm.note"), Str(0x0037, L"lower case class")});
  // 0x2000A4: listed in the contents table, but its node is missing.
  {
    auto broken = ltptest::make_pc(0x2000C4, {Str(0x0037, L"broken")}, v);
    auto p = broken->page(0);
    bytes data(p.begin(), p.end());
    data[2] = 0xEE;  // heap signature
    b.add_node(0x2000C4, ext(data), 0, 0x8042);
  }
  message(0x2000E4, 0x8042, {Str(0x001A, L"IPM.Contact"), Str(0x3001, L"Carol Contact")});

  // A sibling of the same name, with a sub-folder of its own.
  folder(0x8062, kTopNid, {Str(0x3001, L"Inbox"), Str(0x3613, L"IPF.Note"), Long(0x3602, 1)}, {0x8142},
         {0x200104});
  message(0x200104, 0x8062, {Str(0x001A, L"IPM.Note"), Str(0x0037, L"second inbox")});
  // No tables at all: no sub-folders, no items.
  b.add_node(0x8142, pc(0x8142, {Str(0x3001, L"Deep")}), 0, 0x8062);

  folder(0x8082, kTopNid, {Str(0x3001, L"Tasks"), Str(0x3613, L"IPF.Task"), Long(0x3602, 2)}, {},
         {0x200124, 0x200144});
  message(0x200124, 0x8082,
          {Str(0x001A, L"IPM.Task"), Str(0x0037, L"task one"), {0x8000, 0x0040, 0, FileTime(kSampleTime), true}});
  message(0x200144, 0x8082,
          {Str(0x001A, L"IPM.Task.Custom"), Str(0x0037, L"task two"),
           {0x8000, 0x0007, 0, AppTime(kSampleTime), true}});

  folder(0x80A2, kTopNid, {Str(0x3001, L"Journal"), Str(0x3613, L"IPF.Journal"), Long(0x3602, 1)}, {},
         {0x200164});
  message(0x200164, 0x80A2, {Str(0x001A, L"IPM.Activity"), Str(0x0037, L"called"), Str(0x8001, L"Phone call")});

  folder(0x80C2, kTopNid, {Str(0x3001, L"Notes"), Str(0x3613, L"IPF.StickyNote"), Long(0x3602, 2)}, {},
         {0x200184, 0x2001A4});
  message(0x200184, 0x80C2, {Str(0x001A, L"IPM.StickyNote"), Str(0x0037, L"sticky")});
  message(0x2001A4, 0x80C2, {Str(0x0037, L"no class")});

  // kMissingFolderNid: listed in the hierarchy, but its node is missing.
  {
    auto broken = ltptest::make_pc(kBrokenFolderNid, {Str(0x3001, L"Broken")}, v);
    auto p = broken->page(0);
    bytes data(p.begin(), p.end());
    data[2] = 0xEE;
    b.add_node(kBrokenFolderNid, ext(data), 0, kTopNid);
  }

  // Classes of no known kind in a mail folder: mail only with content of one.
  folder(0x8122, kTopNid, {Str(0x3001, L"Custom"), Str(0x3613, L"IPF.Note.Custom"), Long(0x3602, 3)}, {},
         {0x2001C4, 0x200224, 0x200244});
  message(0x2001C4, 0x8122, {Str(0x001A, L"IPM.Unknown"), Str(0x0037, L"unknown class")});
  message(0x200224, 0x8122,
          {Str(0x001A, L"IPM.Network"), Str(0x3001, L"live:someone"), Str(0x1035, L"<n@example.com>"),
           Time(0x0039, kSampleTime)});
  message(0x200244, 0x8122, {Str(0x001A, L"IPM.Post.Rss"), Str(0x1000, L"a feed item with a body alone")});

  folder(0x8162, kTopNid, {Str(0x3001, L"Calendar"), Str(0x3613, L"IPF.Appointment"), Long(0x3602, 2)}, {},
         {0x2001E4, 0x200204});
  message(0x2001E4, 0x8162,
          {Str(0x001A, L"IPM.Appointment"), Str(0x0037, L"meeting"), Time(0x0060, kSampleTime)});
  message(0x200204, 0x8162, {Str(0x001A, L"IPM.Appointment"), Str(0x0037, L"undated")});
  return b.finish();
}

inline std::filesystem::path WriteSyntheticStore(const std::filesystem::path& dir, const SyntheticOptions& o = {},
                                                 const std::string& name = "synthetic.pst") {
  const auto image = BuildSyntheticStore(o);
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return path;
}

}  // namespace psttest
