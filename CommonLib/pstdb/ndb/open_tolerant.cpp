#include "pstdb/ndb/open_tolerant.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/TextConversion.h"
#include "pstdb/ndb/allocation_map.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/copy_choice.h"
#include "pstdb/ndb/crypt.h"
#include "pstdb/ndb/database_impl.h"
#include "pstdb/ndb/exceptions.h"
#include "pstdb/ndb/file.h"
#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {

// The scans of a large file hold and let go of tens of megabytes in pieces the
// allocator keeps: they are handed back before the file is read.
void give_back_scan_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

constexpr std::uint8_t kMagic[4] = {'!', 'B', 'D', 'N'};
constexpr std::size_t kLargestHeader = 568;
constexpr std::size_t kSmallestHeader = 512;

const char* tree_name(bool bbt) { return bbt ? "BBT" : "NBT"; }

bool accepts_version(db_variant v, std::uint16_t ver) {
  switch (v) {
    case db_variant::ansi:
      return ver < 20;
    case db_variant::unicode:
      return (ver & 0xFFFC) == 20;
    case db_variant::ost2013:
      return ver >= 36;
  }
  return false;
}

std::uint64_t field(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b.at(at + i)) << (8 * i);
  return v;
}

// Checks the page a root reference names: type, type repeat and a signature that
// matches its offset and trailer id. Returns the reference to read it by (with
// the page's own id when only the id differs), or nothing with why in reason.
std::optional<page_reference> check_root(file& f, const variant_geometry& g, const page_reference& ref,
                                         std::uint64_t file_size, bool bbt, std::string& reason) {
  const std::string what = std::string(tree_name(bbt)) + " root page at offset " + to_hex(ref.offset);
  if (ref.offset > file_size || g.page_size > file_size - ref.offset) {
    reason = what + " lies past the end of the file";
    return std::nullopt;
  }
  std::vector<std::uint8_t> page(g.page_size);
  {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    f.read(page, ref.offset);
  }
  const std::uint8_t want = bbt ? page_type_bbt : page_type_nbt;
  // One type byte may be damaged: the page's CRC decides when it is read.
  if (page[g.page_ptype] != want && page[g.page_ptype_repeat] != want) {
    reason = what + " is not a " + tree_name(bbt) + " page";
    return std::nullopt;
  }
  const std::uint64_t id = field(page, g.page_id, g.id_width);
  const std::uint16_t sig = static_cast<std::uint16_t>(field(page, g.page_sig, 2));
  if (id == ref.id && sig == compute_signature(ref.id, ref.offset)) return ref;
  if (sig == compute_signature(id, ref.offset)) return page_reference{id, ref.offset};
  // A signature made for the reference, and a trailer id that differs: damage
  // the page's CRC judges when it is read. The page the header names with its
  // signature damaged: it fails to read, and the tree is looked for in the file.
  if (sig == compute_signature(ref.id, ref.offset) || id == ref.id) return ref;
  reason = what + " fails its signature check";
  return std::nullopt;
}

std::shared_ptr<db_context> make_db(db_variant v, const std::shared_ptr<file>& f, const header_overrides& values) {
  switch (v) {
    case db_variant::ansi:
      return std::make_shared<database_impl<unsigned int>>(f, values);
    case db_variant::unicode:
      return std::make_shared<database_impl<unsigned long long>>(f, values);
    case db_variant::ost2013:
      return std::make_shared<database_impl<ost2013_type>>(f, values);
  }
  return nullptr;
}

// The store, root folder and name map are heaps of client signature 0xBC: under
// the right encoding their data starts ?? ?? EC BC.
bool store_data_decodes(db_context& db) {
  for (node_id nid : {nid_message_store, nid_root_folder, nid_name_id_map}) {
    try {
      auto n = db.lookup_node(nid);
      std::uint8_t head[4] = {};
      if (n->read(head, sizeof head, 0) == sizeof head && head[2] == 0xEC && head[3] == 0xBC) return true;
    } catch (const std::exception&) {
      // damaged, or not decodable under this encoding: try the next node
    }
  }
  return false;
}

// Reads the root of one tree; why says what failed.
bool root_reads(db_context& db, bool bbt, std::string& why) {
  try {
    if (bbt)
      db.read_bbt_root();
    else
      db.read_nbt_root();
    return true;
  } catch (const database_corrupt& e) {
    why = e.what();
    return false;
  }
}

// Calls look(at, p) for every 512-byte boundary `at` of the file with a whole
// page after it, `p` the page-sized bytes there (pages of every variant sit on
// such boundaries). The file is read once, a megabyte at a time, each chunk
// overlapping the next by a page so a page across a chunk's end is seen whole.
template <class Look>
void for_each_page_slot(file& f, const variant_geometry& g, std::uint64_t file_size, Look&& look) {
  constexpr std::uint64_t step = 512;
  constexpr std::uint64_t chunk = 1u << 20;
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t base = 0; base + g.page_size <= file_size; base += chunk) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(chunk + g.page_size, file_size - base)));
    {
      std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
      f.read(buffer, base);
    }
    for (std::uint64_t off = 0; off < chunk && off + g.page_size <= buffer.size(); off += step)
      look(base + off, static_cast<const std::uint8_t*>(buffer.data() + off));
  }
}

struct found_page {
  unsigned level;
  page_reference ref;
};

// Every page of one tree in the file whose trailer checks out at its place,
// highest level first and, within a level, newest (highest page id) first.
std::vector<found_page> scan_tree_pages(file& f, const variant_geometry& g, std::uint64_t file_size, bool bbt) {
  std::vector<found_page> found;
  const std::uint8_t want = bbt ? page_type_bbt : page_type_nbt;
  for_each_page_slot(f, g, file_size, [&](std::uint64_t at, const std::uint8_t* p) {
    if (p[g.page_ptype] != want || p[g.page_ptype_repeat] != want) return;
    std::uint64_t id = 0;
    for (unsigned i = 0; i < g.id_width; ++i) id |= std::uint64_t(p[g.page_id + i]) << (8 * i);
    const std::uint16_t sig = static_cast<std::uint16_t>(p[g.page_sig] | (p[g.page_sig + 1] << 8));
    if (sig != compute_signature(id, at)) return;
    found.push_back({p[g.page_clevel], {id, at}});
  });
  std::sort(found.begin(), found.end(), [](const found_page& a, const found_page& b) {
    return a.level != b.level ? a.level > b.level : a.ref.id > b.ref.id;
  });
  return found;
}

// Candidates for the root of a tree whose header root cannot be read (or, with
// newer_only, is older than a replaced one of the other tree): the highest,
// newest few top pages found in the file that read, each checked against the
// maps like any page a scan finds; `doubts` gets why each taken is not sure.
std::vector<page_reference> found_roots(db_variant v, const std::shared_ptr<file>& f, const header_overrides& values,
                                        const std::vector<found_page>& pages, bool bbt, bool newer_only,
                                        const space_map& space, std::map<std::uint64_t, copy_doubt>& doubts) {
  constexpr std::size_t kCandidates = 8;
  const page_reference header = bbt ? values.bbt_root : values.nbt_root;
  const std::uint64_t page_size = geometry_of(v).page_size;
  std::vector<page_reference> out;
  for (const auto& p : pages) {
    if (out.size() == kCandidates) break;
    if (p.ref == header || (newer_only && p.ref.id <= header.id)) continue;
    const copy_doubt why = space.judge(p.ref.offset, page_size);
    if (!space.may_serve(why)) continue;
    header_overrides probe = values;
    (bbt ? probe.bbt_root : probe.nbt_root) = p.ref;
    std::string reason;
    if (root_reads(*make_db(v, f, probe), bbt, reason)) {
      out.push_back(p.ref);
      doubts[p.ref.offset] = why;
    }
  }
  return out;
}

using nbt_entries_t = std::vector<std::pair<unsigned int, NBTLEAFENTRY_INFO>>;
using bbt_entries_t = std::vector<std::pair<unsigned long long, BBTLEAFENTRY_INFO>>;

// The keys a leaf page that cannot be read gives in order from its first,
// read with the variant's entry size up to its count or its room: its span.
template <class K>
std::optional<std::pair<K, K>> raw_leaf_span(const byte_reader& r, const variant_geometry& g, bool bbt) {
  const std::uint32_t size = bbt ? g.bbt_leaf_entry_size : g.nbt_leaf_entry_size;
  const std::uint64_t count =
      std::min<std::uint64_t>(r.uint_at(g.page_cent, g.page_cent_width), g.page_entries_size / size);
  if (count == 0) return std::nullopt;
  const auto key = [&](std::uint64_t i) { return static_cast<K>(r.uint_at(i * size, g.id_width)); };
  std::pair<K, K> span{key(0), key(0)};
  for (std::uint64_t i = 1; i < count && span.second < key(i); ++i) span.second = key(i);
  return span;
}

// The leaf entries of one tree as the file still gives them, for a tree that
// cannot be walked from its root: every leaf page of the tree found where it
// lies (its trailer and its CRC hold) that the maps let serve (space_map). Of
// the copies pages give for one key, the one copy_chooser picks. The file is
// read once, a megabyte at a time; each page taken is read again through the
// database, from the system's cache, to be checked and parsed as any page is.
// can_be(key, value) tells an entry that names what the file holds. A page
// says its keys dropped were deleted since only when it may serve whole: read
// as it stands, its CRC holding, most of its entries naming what the file
// holds (not a stray page, or bytes whose CRC happens to hold), in space the
// maps mark used (or where no map can tell: a file without valid maps, or cut
// short); any other page found in space that may serve makes the older copies
// of its keys doubtful.
template <class K, class V, class CanBe>
void scan_leaf_entries(db_context& db, file& f, std::uint64_t file_size, bool bbt, const space_map& space,
                       copy_chooser<K, V>& chooser, CanBe&& can_be) {
  const variant_geometry& g = db.get_geometry();
  const std::uint8_t want = bbt ? page_type_bbt : page_type_nbt;
  for_each_page_slot(f, g, file_size, [&](std::uint64_t at, const std::uint8_t* p) {
    if (p[g.page_ptype] != want || p[g.page_ptype_repeat] != want || p[g.page_clevel] != 0) return;
    copy_doubt why = space.judge(at, g.page_size);
    if (!space.may_serve(why)) return;
    byte_reader r(std::span<const std::uint8_t>(p, g.page_size), "page");
    const page_reference ref{r.uint_at(g.page_id, g.id_width), at};
    if (r.u16_at(g.page_sig) != compute_signature(ref.id, ref.offset)) return;
    const std::uint32_t stored = r.u32_at(g.page_crc), computed = pst_header_crc(p, g.page_ptype);
    // A page whose CRC fails is used only where the maps vouch that it is the
    // live one, as the walk uses it, and told.
    if (stored != computed) {
      if (why != copy_doubt::none) return;
      why = copy_doubt::crc_mismatch;
    }
    const bool vouched = why == copy_doubt::none || !space.valid() || space.cut();
    try {
      std::shared_ptr<bt_page<K, V>> page = detail::tree_traits<K, V>::read(db, ref);
      auto leaf = std::dynamic_pointer_cast<bt_leaf_page<K, V>>(page);
      if (!leaf) return;
      const auto& entries = leaf->entries();
      if (entries.empty()) return;
      // A field that cannot be right is told as a CRC that fails is.
      const auto& field = leaf->field_damage();
      if (field && why == copy_doubt::none) why = copy_doubt::crc_mismatch;
      const auto can = std::count_if(entries.begin(), entries.end(),
                                     [&](const auto& e) { return can_be(e.first, e.second); });
      const bool of_the_tree = 2 * static_cast<std::size_t>(can) > entries.size();
      // A page that may have lost keys (its CRC fails, or its count was past its
      // room), was read other than as it stands or may be no page of the tree
      // says nothing of what was deleted.
      const bool whole =
          of_the_tree && vouched && why != copy_doubt::crc_mismatch && !field && !leaf->read_repair();
      chooser.page_span(ref.id, entries.front().first, entries.back().first,
                        whole ? span_say::deleted : span_say::doubtful);
      if (leaf->read_repair()) return;  // a page the CRC vouches for serves as it stands
      const std::uint32_t source =
          chooser.add_source(copy_source{ref.id, at, why, stored, computed, field ? field->why : std::string()});
      // Of a page not taken whole, an entry naming what the file does not hold
      // stands in for no older copy.
      for (const auto& [key, value] : entries)
        if (whole || can_be(key, value)) chooser.offer(key, value, source);
    } catch (const database_corrupt&) {
      // A page its trailer places here that fails a field check serves
      // nothing, but the keys it gives in order still cover older copies.
      if (const auto span = raw_leaf_span<K>(r, g, bbt))
        chooser.page_span(ref.id, span->first, span->second, span_say::doubtful);
    }
  });
}

// The trees of a file that lost a root: for each tree, the root page to read, or
// (scanned) its entries as the scan of the file gave them; and what of them
// comes from outside the live tree.
struct chosen_trees {
  page_reference root[2];
  std::shared_ptr<const nbt_entries_t> nbt_scanned;
  std::shared_ptr<const bbt_entries_t> bbt_scanned;
  served_copies served;
  // Keys older pages still hold that newer ones dropped: deleted since, not served.
  std::size_t left_out[2] = {0, 0};
};

// Roots for a file that lost one (caught mid-write, cut short, or a root page
// damaged): for each tree, the header's root when it reads (then pages newer
// than it), else the candidates found in the file and last the tree's leaf
// entries found by a scan. Of these, the pair with the fewest roots older than
// the header's (stale copies) is taken, then the one under which the most nodes
// find their blocks, then the most blocks and nodes; a tie keeps the earlier
// (the header's, then the newer pages, then the scan). In a file cut short the
// scan stands in only for a tree no root page is found for: the cut took the
// newest leaf pages, so the scan gives the rest of the tree without them (or
// with older copies of them in space since reused), while an older root gives
// a whole older tree that the cut's losses are pieced into.
std::optional<chosen_trees> choose_roots(db_variant v, const std::shared_ptr<file>& f, const header_overrides& values,
                                         std::uint64_t file_size, const bool header_reads[2], const space_map& space,
                                         bool cut_short) {
  std::vector<page_reference> candidates[2];
  std::map<std::uint64_t, copy_doubt> root_doubts;
  // Where the scan's entries stand among a tree's candidates: after the pages
  // newer than the header's root, before the older ones, which are stale copies.
  std::size_t scan_at[2] = {0, 0};
  chosen_trees scanned;
  for (bool bbt : {false, true}) {
    const page_reference header = bbt ? values.bbt_root : values.nbt_root;
    if (header_reads[bbt]) candidates[bbt].push_back(header);
    auto found = found_roots(v, f, values, scan_tree_pages(*f, geometry_of(v), file_size, bbt), bbt,
                             header_reads[bbt], space, root_doubts);
    std::stable_partition(found.begin(), found.end(), [&](const page_reference& r) { return r.id > header.id; });
    candidates[bbt].insert(candidates[bbt].end(), found.begin(), found.end());
    scan_at[bbt] = static_cast<std::size_t>(
        std::find_if(candidates[bbt].begin(), candidates[bbt].end(),
                     [&](const page_reference& r) { return !(r == header) && r.id <= header.id; }) -
        candidates[bbt].begin());
  }
  std::vector<std::pair<block_id, copy_source>> scanned_blocks;
  std::vector<std::pair<node_id, copy_source>> scanned_nodes;
  if (!header_reads[1] && (!cut_short || candidates[1].empty())) {
    copy_chooser<unsigned long long, BBTLEAFENTRY_INFO> chooser;
    const auto scan_db = make_db(v, f, values);
    scan_leaf_entries(*scan_db, *f, file_size, true, space, chooser,
                      [&](unsigned long long, const BBTLEAFENTRY_INFO& e) { return scan_db->block_entry_can_be(e); });
    give_back_scan_memory();
    bbt_entries_t e;
    e.reserve(chooser.size());
    chooser.take([&](unsigned long long key, const BBTLEAFENTRY_INFO& value, const copy_source& from) {
      e.emplace_back(key, value);
      if (from.why != copy_doubt::none) scanned_blocks.emplace_back(key, from);
    });
    scanned.left_out[1] = chooser.superseded();
    give_back_scan_memory();
    e.shrink_to_fit();
    if (!e.empty()) scanned.bbt_scanned = std::make_shared<const bbt_entries_t>(std::move(e));
  }
  if (!header_reads[0] && (!cut_short || candidates[0].empty())) {
    // A node entry of the scan is one whose blocks the block B-tree lists, or
    // the blocks' trailers give (of a node deleted since, a stale page still
    // holds the entry while its blocks are gone). The trailer scan is asked
    // only for blocks the tree does not list.
    std::shared_ptr<db_context> probe;
    // Each block asked for and not found, once: a miss costs two exceptions,
    // and older pages name the same blocks again.
    std::unordered_set<block_id> absent;
    auto listed = [&](block_id bid) {
      bid &= ~1ull;
      if (scanned.bbt_scanned) {
        const auto& b = *scanned.bbt_scanned;
        const auto it =
            std::lower_bound(b.begin(), b.end(), bid, [](const auto& x, block_id k) { return x.first < k; });
        if (it != b.end() && it->first == bid) return true;
      }
      if (absent.count(bid)) return false;
      if (!probe) {
        header_overrides probe_values = values;
        probe_values.bbt_entries = scanned.bbt_scanned;
        probe_values.space = std::make_shared<const space_map>(space);
        probe = make_db(v, f, probe_values);
      }
      try {
        if (probe->block_exists(bid)) return true;
      } catch (const database_corrupt&) {
      }
      absent.insert(bid);
      return false;
    };
    // No block tree at all: nothing to check the nodes with.
    bool have_blocks = bool(scanned.bbt_scanned);
    if (!have_blocks) {
      try {
        make_db(v, f, values)->read_bbt_root();
        have_blocks = true;
      } catch (const database_corrupt&) {
      }
    }
    auto resolves = [&](block_id bid) { return !have_blocks || bid == 0 || listed(bid); };
    copy_chooser<unsigned int, NBTLEAFENTRY_INFO> chooser;
    auto node_can_be = [&](unsigned int, const NBTLEAFENTRY_INFO& value) {
      return resolves(value.data_bid) && resolves(value.sub_bid);
    };
    scan_leaf_entries(*make_db(v, f, values), *f, file_size, false, space, chooser, node_can_be);
    nbt_entries_t e;
    e.reserve(chooser.size());
    chooser.take(
        [&](unsigned int key, const NBTLEAFENTRY_INFO& value, const copy_source& from) {
          if (!node_can_be(key, value)) return;
          e.emplace_back(key, value);
          if (from.why != copy_doubt::none) scanned_nodes.emplace_back(key, from);
        },
        [&](unsigned int key) { scanned.served.deleted_nodes.push_back(key); });
    scanned.left_out[0] = chooser.superseded();
    give_back_scan_memory();
    e.shrink_to_fit();
    if (!e.empty()) scanned.nbt_scanned = std::make_shared<const nbt_entries_t>(std::move(e));
  }
  for (bool bbt : {false, true}) {
    const bool has_scan = bbt ? bool(scanned.bbt_scanned) : bool(scanned.nbt_scanned);
    if (candidates[bbt].empty() && !has_scan) return std::nullopt;
  }

  // Each tree's candidates in order of preference: a root (its index among the
  // candidates), or the scan (npos).
  constexpr std::size_t npos = std::size_t(-1);
  std::vector<std::size_t> order[2];
  for (bool bbt : {false, true}) {
    const bool has_scan = bbt ? bool(scanned.bbt_scanned) : bool(scanned.nbt_scanned);
    for (std::size_t i = 0; i <= candidates[bbt].size(); ++i) {
      if (i == scan_at[bbt] && has_scan) order[bbt].push_back(npos);
      if (i < candidates[bbt].size()) order[bbt].push_back(i);
    }
  }
  // Of each candidate, only what the choice weighs: each node's two blocks,
  // and the block ids in order.
  std::vector<std::vector<std::pair<block_id, block_id>>> nodes;
  for (std::size_t c : order[0]) {
    auto& list = nodes.emplace_back();
    if (c == npos) {
      list.reserve(scanned.nbt_scanned->size());
      for (const auto& e : *scanned.nbt_scanned) list.emplace_back(e.second.data_bid, e.second.sub_bid);
      continue;
    }
    header_overrides probe = values;
    probe.nbt_root = candidates[0][c];
    try {
      walk_btree_tolerant(make_db(v, f, probe)->read_nbt_root(),
                          [&](unsigned int, const NBTLEAFENTRY_INFO& e) { list.emplace_back(e.data_bid, e.sub_bid); });
    } catch (const database_corrupt&) {
      list.clear();
    }
    list.shrink_to_fit();
  }
  std::vector<std::vector<block_id>> blocks;
  for (std::size_t c : order[1]) {
    auto& list = blocks.emplace_back();
    if (c == npos) {
      list.reserve(scanned.bbt_scanned->size());
      for (const auto& e : *scanned.bbt_scanned) list.push_back(e.first);
      continue;
    }
    header_overrides probe = values;
    probe.bbt_root = candidates[1][c];
    try {
      walk_btree_tolerant(make_db(v, f, probe)->read_bbt_root(),
                          [&](unsigned long long key, const BBTLEAFENTRY_INFO&) { list.push_back(key); });
    } catch (const database_corrupt&) {
      list.clear();
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.shrink_to_fit();
  }
  // The fewest stale copies (a root older than the header's, which the live
  // tree superseded: its deleted nodes would count as read), then nodes whose
  // blocks resolve, then blocks, then nodes: the most that reads.
  auto stale = [&](bool bbt, std::size_t at) {
    const std::size_t c = order[bbt][at];
    return c != npos && c >= scan_at[bbt] ? 1 : 0;
  };
  std::size_t best_n = 0, best_b = 0;
  std::tuple<int, std::int64_t, std::size_t, std::size_t> best_score{-3, -1, 0, 0};
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      auto resolves = [&](block_id bid) {
        return bid == 0 || std::binary_search(blocks[b].begin(), blocks[b].end(), bid & ~1ull);
      };
      std::int64_t resolved = 0;
      for (const auto& [data, sub] : nodes[n]) resolved += resolves(data) && resolves(sub);
      const auto score =
          std::make_tuple(-(stale(false, n) + stale(true, b)), resolved, blocks[b].size(), nodes[n].size());
      if (score > best_score) {
        best_score = score;
        best_n = n;
        best_b = b;
      }
    }
  }

  chosen_trees out;
  out.root[0] = values.nbt_root;
  out.root[1] = values.bbt_root;
  // A root a scan found serves its whole tree: a doubtful one makes all of it so.
  auto root_doubt = [&](const page_reference& r) -> std::optional<copy_source> {
    const auto d = root_doubts.find(r.offset);
    if (d == root_doubts.end() || d->second == copy_doubt::none) return std::nullopt;
    return copy_source{r.id, r.offset, d->second};
  };
  if (order[0][best_n] != npos) {
    out.root[0] = candidates[0][order[0][best_n]];
    if (!(out.root[0] == values.nbt_root)) out.served.all_nodes = root_doubt(out.root[0]);
  } else {
    out.nbt_scanned = std::move(scanned.nbt_scanned);
    out.served.nodes = std::move(scanned_nodes);
    out.served.deleted_nodes = std::move(scanned.served.deleted_nodes);
    out.left_out[0] = scanned.left_out[0];
  }
  if (order[1][best_b] != npos) {
    out.root[1] = candidates[1][order[1][best_b]];
    if (!(out.root[1] == values.bbt_root)) out.served.all_blocks = root_doubt(out.root[1]);
  } else {
    out.bbt_scanned = std::move(scanned.bbt_scanned);
    out.served.blocks = std::move(scanned_blocks);
    out.left_out[1] = scanned.left_out[1];
  }
  return out;
}

// A file cut short has lost the pages and blocks written last, while copies of
// many of them from earlier commits are still in it. Pieces its trees together
// into values: every block any sound leaf page names (the trees' own entries
// first, then the newest older page's), and for each node the newest entry whose
// blocks lie within the file: the tree's own, else one of an older leaf page.
// Older pages add no node outside the key ranges of the tree's lost pages, so a
// node deleted since is not brought back. Returns the nodes taken from older
// pages; nothing when the trees lost no page and every node's blocks are there.
std::optional<std::size_t> piece_together(db_variant v, const std::shared_ptr<file>& f, header_overrides& values,
                                          std::uint64_t file_size, const tolerant_open_result& walked,
                                          const space_map& space) {
  const variant_geometry& g = geometry_of(v);
  auto db = make_db(v, f, values);
  std::unordered_map<block_id, BBTLEAFENTRY_INFO> blocks;
  walk_btree_tolerant(db->read_bbt_root(), [&](unsigned long long bid, const BBTLEAFENTRY_INFO& e) { blocks.emplace(bid, e); });
  std::map<node_id, NBTLEAFENTRY_INFO> nodes;
  walk_btree_tolerant(db->read_nbt_root(), [&](unsigned int nid, const NBTLEAFENTRY_INFO& e) { nodes.emplace(nid, e); });
  // Whether a block and every block beneath it lie within the file: internal
  // blocks are read for the ids they name. Each answer is kept (false while it
  // is worked out, so a loop in a damaged file ends); the depth bounds the nesting
  // of subnodes in subnodes.
  std::unordered_map<block_id, bool> known;
  std::function<bool(block_id, int)> in_file = [&](block_id bid, int depth) {
    if (bid == 0) return true;
    bid &= ~1ull;
    if (const auto k = known.find(bid); k != known.end()) return k->second;
    known[bid] = false;
    const auto it = blocks.find(bid);
    if (it == blocks.end() || depth > 32) return false;
    const BBTLEAFENTRY_INFO& e = it->second;
    if (e.ref.offset > file_size || g.aligned_block_size(e.size) > file_size - e.ref.offset) return false;
    bool whole = true;
    if (bid_is_internal(bid)) {
      try {
        auto b = db->read_block(db, e);
        if (auto x = std::dynamic_pointer_cast<extended_block>(b)) {
          for (block_id child : x->get_child_ids()) whole = whole && in_file(child, depth + 1);
        } else if (auto sl = std::dynamic_pointer_cast<subnode_leaf_block>(b)) {
          for (const auto& [nid, sub] : sl->entries())
            whole = whole && in_file(sub.data_bid, depth + 1) && in_file(sub.sub_bid, depth + 1);
        } else if (auto si = std::dynamic_pointer_cast<subnode_nonleaf_block>(b)) {
          for (const auto& [nid, child] : si->entries()) whole = whole && in_file(child, depth + 1);
        }
      } catch (const database_corrupt&) {
        whole = false;
      } catch (const std::out_of_range&) {  // "fread failed"
        whole = false;
      }
    }
    return known[bid] = whole;
  };
  auto readable = [&](const NBTLEAFENTRY_INFO& e) { return in_file(e.data_bid, 0) && in_file(e.sub_bid, 0); };
  const bool lost = !walked.nbt.lost.empty() || !walked.bbt.lost.empty();
  if (!lost && std::all_of(nodes.begin(), nodes.end(), [&](const auto& n) { return readable(n.second); }))
    return std::nullopt;

  // Leaves come last in the scan, newest first: the first entry seen for a key
  // is the newest. A block the live tree lost, found where the maps mark the
  // space free, is read from an older copy: its items are told.
  std::vector<std::pair<block_id, copy_source>> older_blocks;
  for (const auto& p : scan_tree_pages(*f, g, file_size, true)) {
    if (p.level != 0) continue;
    try {
      // A stale page whose CRC no longer matches is no source of entries.
      if (auto leaf = std::dynamic_pointer_cast<bbt_leaf_page>(db->read_bbt_page(p.ref)); leaf && !leaf->crc_damage())
        for (const auto& [bid, e] : leaf->entries())
          if (blocks.emplace(bid, e).second) {
            const copy_doubt why = space.judge(e.ref.offset, g.aligned_block_size(e.size));
            if (why != copy_doubt::none) older_blocks.emplace_back(bid, copy_source{p.ref.id, p.ref.offset, why});
          }
    } catch (const database_corrupt&) {
      // a stale page that no longer checks out
    }
  }
  known.clear();  // a block missing before may be found now
  auto in_lost_range = [&](node_id nid) {
    return std::any_of(walked.nbt.lost.begin(), walked.nbt.lost.end(),
                       [&](const lost_page& l) { return nid >= l.low && (!l.has_high || nid < l.high); });
  };
  std::unordered_set<node_id> settled;
  std::map<node_id, copy_source> taken;
  for (const auto& [nid, e] : nodes)
    if (readable(e)) settled.insert(nid);
  for (const auto& p : scan_tree_pages(*f, g, file_size, false)) {
    if (p.level != 0) continue;
    std::shared_ptr<nbt_leaf_page> leaf;
    try {
      leaf = std::dynamic_pointer_cast<nbt_leaf_page>(db->read_nbt_page(p.ref));
    } catch (const database_corrupt&) {
      continue;
    }
    if (!leaf || leaf->crc_damage()) continue;
    // Every entry taken here is from a page the live tree replaced.
    const copy_doubt judged = space.judge(p.ref.offset, g.page_size);
    const copy_source from{p.ref.id, p.ref.offset, judged == copy_doubt::none ? copy_doubt::older_page : judged};
    for (const auto& [nid, e] : leaf->entries()) {
      if (settled.count(nid)) continue;
      auto own = nodes.find(nid);
      if (own == nodes.end()) {
        if (!in_lost_range(nid)) continue;
        own = nodes.emplace(nid, e).first;
        taken[nid] = from;
      } else if (readable(e)) {
        own->second = e;
        taken[nid] = from;
      }
      if (readable(own->second)) settled.insert(nid);
    }
  }

  auto node_entries = std::make_shared<std::vector<std::pair<unsigned int, NBTLEAFENTRY_INFO>>>(nodes.begin(), nodes.end());
  auto block_entries =
      std::make_shared<std::vector<std::pair<unsigned long long, BBTLEAFENTRY_INFO>>>(blocks.begin(), blocks.end());
  std::sort(block_entries->begin(), block_entries->end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  values.nbt_entries = std::move(node_entries);
  values.bbt_entries = std::move(block_entries);
  auto served = std::make_shared<served_copies>(values.served ? *values.served : served_copies());
  for (const auto& [nid, from] : taken) served->nodes.emplace_back(nid, from);
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(served->nodes.begin(), served->nodes.end(), by_key);
  served->nodes.erase(std::unique(served->nodes.begin(), served->nodes.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      served->nodes.end());
  served->blocks.insert(served->blocks.end(), older_blocks.begin(), older_blocks.end());
  std::sort(served->blocks.begin(), served->blocks.end(), by_key);
  if (!served->empty()) values.served = std::move(served);
  return taken.size();
}

// Opens the file as variant v, or explains in reason why not.
std::optional<tolerant_open_result> try_variant(db_variant v, bool version_named, const std::shared_ptr<file>& f,
                                                const std::vector<std::uint8_t>& head, std::uint64_t file_size,
                                                std::string& reason) {
  const variant_geometry& g = geometry_of(v);
  if (head.size() < g.header_size) {
    reason = "the file is shorter than its header";
    return std::nullopt;
  }
  tolerant_open_result result;
  const std::uint32_t partial = pst_header_crc(head.data() + 8, 471);
  bool crc_ok = partial == field(head, 4, 4);
  if (v != db_variant::ansi) crc_ok = crc_ok && pst_header_crc(head.data() + 8, 516) == field(head, 524, 4);
  if (!crc_ok) result.damaged.push_back("header CRC");
  if (!version_named) result.damaged.push_back("header version");

  header_overrides values;
  // A file cut short (its end-of-file offset lies beyond its end) may have lost
  // the newest pages, the roots among them: those are looked for below, like a
  // root caught mid-write. Any other root that points at no page is refused.
  const std::uint64_t header_eof = field(head, g.hdr_file_eof, g.id_width);
  for (bool bbt : {false, true}) {
    const std::uint32_t at = bbt ? g.hdr_bbt_root : g.hdr_nbt_root;
    page_reference ref{field(head, at, g.id_width), field(head, at + g.id_width, g.id_width)};
    auto checked = check_root(*f, g, ref, file_size, bbt, reason);
    const bool cut_off = header_eof > file_size && ref.offset < header_eof &&
                         (ref.offset > file_size || g.page_size > file_size - ref.offset);
    if (!checked && cut_off) checked = ref;  // fails to read below, and is replaced
    if (!checked) return std::nullopt;
    if (checked->id != ref.id) result.damaged.push_back(std::string(tree_name(bbt)) + " root page id");
    (bbt ? values.bbt_root : values.nbt_root) = *checked;
  }
  const auto space = std::make_shared<const space_map>(*f, g, std::span<const std::uint8_t>(head), file_size);
  values.space = space;
  // Reads are bounded by the file itself: a damaged end-of-file offset must not
  // make sound pages look out of range.
  if (header_eof != file_size) result.damaged.push_back("end-of-file offset");
  values.file_eof = file_size;

  const std::uint8_t stored = head.at(g.hdr_crypt_method);
  values.crypt_method = stored <= crypt_cyclic ? stored : std::uint8_t(crypt_permute);
  auto replace_root = [&](bool bbt, const page_reference& ref) {
    (bbt ? values.bbt_root : values.nbt_root) = ref;
    std::erase(result.damaged, std::string(tree_name(bbt)) + " root page id");
    result.damaged.push_back(std::string(tree_name(bbt)) + " root page (read from page " + to_hex(ref.id) +
                             " at offset " + to_hex(ref.offset) + ")");
  };
  bool header_reads[2];
  std::string why[2];
  for (bool bbt : {false, true}) header_reads[bbt] = root_reads(*make_db(v, f, values), bbt, why[bbt]);
  if (!header_reads[0] || !header_reads[1]) {
    auto chosen = choose_roots(v, f, values, file_size, header_reads, *space, header_eof > file_size);
    if (!chosen) {
      const bool bbt = header_reads[0];
      reason = std::string("the ") + tree_name(bbt) + " root page cannot be read: " + why[bbt];
      return std::nullopt;
    }
    for (bool bbt : {false, true}) {
      const std::size_t scanned = bbt ? (chosen->bbt_scanned ? chosen->bbt_scanned->size() : 0)
                                      : (chosen->nbt_scanned ? chosen->nbt_scanned->size() : 0);
      if (scanned) {
        std::erase(result.damaged, std::string(tree_name(bbt)) + " root page id");
        result.damaged.push_back(std::string(tree_name(bbt)) + " root page cannot be read (" + why[bbt] + "): " +
                                 std::to_string(scanned) + (bbt ? " blocks" : " nodes") +
                                 " read from the leaf pages found in the file" +
                                 (chosen->left_out[bbt] ? ", " + std::to_string(chosen->left_out[bbt]) +
                                                              " found only in older pages and left out (deleted since)"
                                                        : std::string()));
      } else if (!(chosen->root[bbt] == (bbt ? values.bbt_root : values.nbt_root))) {
        replace_root(bbt, chosen->root[bbt]);
      }
    }
    values.nbt_entries = chosen->nbt_scanned;
    values.bbt_entries = chosen->bbt_scanned;
    if (!chosen->served.empty()) values.served = std::make_shared<const served_copies>(std::move(chosen->served));
  }

  std::vector<std::uint8_t> methods;
  if (stored <= crypt_cyclic) methods.push_back(stored);
  for (std::uint8_t m : {crypt_permute, crypt_none, crypt_cyclic})
    if (m != stored) methods.push_back(m);
  // The stored code when it is one and nothing decodes at all: the damage is then
  // in those nodes, and each item shows its own.
  std::shared_ptr<db_context> fallback;
  for (std::uint8_t m : methods) {
    values.crypt_method = m;
    auto db = make_db(v, f, values);
    try {
      db->read_nbt_root();
      db->read_bbt_root();
    } catch (const database_corrupt& e) {
      reason = std::string("a root page cannot be read: ") + e.what();
      return std::nullopt;
    }
    if (store_data_decodes(*db)) {
      if (m != stored) result.damaged.push_back("data encoding code");
      result.db = db;
      break;
    }
    if (m == stored) fallback = db;
  }
  if (!result.db) {
    if (!fallback) {
      reason = "no data encoding decodes the message store";
      return std::nullopt;
    }
    result.db = fallback;
  }

  tolerant_open_result pages = check_btrees(result.db);
  result.damaged.insert(result.damaged.end(), pages.damaged.begin(), pages.damaged.end());
  if (header_eof > file_size) {
    values.crypt_method = result.db->get_crypt_method();
    if (const auto taken = piece_together(v, f, values, file_size, pages, *space)) {
      result.db = make_db(v, f, values);
      if (*taken) result.damaged.push_back(std::to_string(*taken) + " nodes read from older B-tree pages");
    }
  }
  // Said once: each item read through what a scan found says so too.
  if (!space->valid() && (values.served || !header_reads[0] || !header_reads[1] || header_eof > file_size))
    result.damaged.push_back("no valid allocation map: what the scans found is read as uncertain");
  result.nbt = std::move(pages.nbt);
  result.bbt = std::move(pages.bbt);
  return result;
}

}  // namespace

tolerant_open_result check_btrees(const std::shared_ptr<db_context>& db) {
  tolerant_open_result result;
  result.db = db;
  result.nbt = walk_btree_by_level(db->read_nbt_root(), [](unsigned int, const NBTLEAFENTRY_INFO&) {});
  result.bbt = walk_btree_by_level(db->read_bbt_root(), [](unsigned long long, const BBTLEAFENTRY_INFO&) {});
  // The first few pages of each kind are named, the rest summed up: a file
  // whose every page fails gets a warning of a few lines, not one per page.
  constexpr std::size_t kNamed = 5;
  std::size_t named = 0;
  std::uint64_t more = 0, more_entries = 0;
  for (const auto* report : {&result.nbt, &result.bbt})
    for (const auto& p : report->lost) {
      if (named++ < kNamed)
        result.damaged.push_back(report == &result.nbt ? describe_lost_page<unsigned int, NBTLEAFENTRY_INFO>(p)
                                                       : describe_lost_page<unsigned long long, BBTLEAFENTRY_INFO>(p));
      else {
        ++more;
        more_entries += p.entries_lost;
      }
    }
  if (more > 0)
    result.damaged.push_back(std::to_string(more) + " more B-tree " + (more == 1 ? "page" : "pages") + " lost (about " +
                             std::to_string(more_entries) + " entries)");
  // Past the named ones, pages with an impossible field and pages whose CRC
  // alone fails are counted apart: their entries served differently.
  named = 0;
  std::uint64_t more_crc = 0, more_crc_entries = 0, more_field = 0, more_field_entries = 0;
  for (const auto* report : {&result.nbt, &result.bbt}) {
    std::uint64_t kept_crc = 0, kept_crc_entries = 0, kept_field = 0, kept_field_entries = 0;
    for (const auto& p : report->mismatched) {
      const bool field = !p.damage.why.empty();
      (field ? kept_field : kept_crc) += 1;
      (field ? kept_field_entries : kept_crc_entries) += p.entries;
      if (named++ < kNamed) {
        result.damaged.push_back(report == &result.nbt
                                     ? describe_mismatched_page<unsigned int, NBTLEAFENTRY_INFO>(p)
                                     : describe_mismatched_page<unsigned long long, BBTLEAFENTRY_INFO>(p));
        continue;
      }
      (field ? more_field : more_crc) += 1;
      (field ? more_field_entries : more_crc_entries) += p.entries;
    }
    // Those only counted by the walk.
    more_field += report->field_pages - kept_field;
    more_field_entries += report->field_entries - kept_field_entries;
    more_crc += report->mismatched_pages - report->field_pages - kept_crc;
    more_crc_entries += report->mismatched_entries - report->field_entries - kept_crc_entries;
  }
  if (more_crc > 0)
    result.damaged.push_back(std::to_string(more_crc) + " more B-tree " + (more_crc == 1 ? "page" : "pages") +
                             " whose stored CRC does not match " + (more_crc == 1 ? "its" : "their") + " bytes, " +
                             (more_crc == 1 ? "its " : "their ") + std::to_string(more_crc_entries) +
                             " entries used as they stand");
  if (more_field > 0)
    result.damaged.push_back(std::to_string(more_field) + " more B-tree " + (more_field == 1 ? "page" : "pages") +
                             " with a field that cannot be right, " + (more_field == 1 ? "its " : "their ") +
                             std::to_string(more_field_entries) + " entries that can be " +
                             (more_field == 1 ? "its" : "their") + " tree's used as the newest copy of their keys");
  for (repair_kind kind : {repair_kind::trailer, repair_kind::order}) {
    const auto k = static_cast<std::size_t>(kind);
    named = 0;
    more = 0;
    more_entries = 0;
    for (const auto* report : {&result.nbt, &result.bbt}) {
      std::uint64_t kept_entries = 0;
      for (const auto& p : report->repaired[k]) {
        kept_entries += p.entries;
        if (named++ < kNamed)
          result.damaged.push_back(report == &result.nbt
                                       ? describe_repaired_page<unsigned int, NBTLEAFENTRY_INFO>(p, kind)
                                       : describe_repaired_page<unsigned long long, BBTLEAFENTRY_INFO>(p, kind));
        else {
          ++more;
          more_entries += p.entries;
        }
      }
      more += report->repaired_pages[k] - report->repaired[k].size();
      more_entries += report->repaired_entries[k] - kept_entries;
    }
    if (more > 0)
      result.damaged.push_back(std::to_string(more) + " more B-tree " + (more == 1 ? "page" : "pages") +
                               (kind == repair_kind::trailer ? " whose trailer disagrees with the reference to "
                                                             : " whose keys are out of order, ") +
                               (kind == repair_kind::trailer ? (more == 1 ? "it, its " : "them, their ")
                                                             : (more == 1 ? "its " : "their ")) +
                               std::to_string(more_entries) + " entries read " +
                               (kind == repair_kind::trailer ? "as they stand" : "in key order"));
  }
  return result;
}

std::string tolerant_open_result::describe() const {
  std::string s;
  for (const auto& d : damaged) {
    if (!s.empty()) s += ", ";
    s += d;
  }
  return s;
}

tolerant_open_result open_database_tolerant(const std::shared_ptr<file>& f) {
  const std::uint64_t file_size = f->size();
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kLargestHeader)));
  if (head.size() < kSmallestHeader)
    throw database_corrupt("file of " + std::to_string(file_size) + " bytes is shorter than a personal-folder header");
  {
    std::lock_guard<boost::recursive_mutex> lock(pst_file_mutex);
    f->read(head, 0);
  }
  // One damaged byte of the magic is tolerated, like any other header byte; a
  // file that is no personal-folder file differs in more (and has no roots).
  int magic_wrong = 0;
  for (std::size_t i = 0; i < sizeof kMagic; ++i) magic_wrong += head[i] != kMagic[i];
  if (magic_wrong > 1) throw not_a_pst_file("header: no personal-folder magic");

  // The variant the header version names first; then, in case the version itself
  // is damaged, the others, which only pass when both root pages check out.
  const std::uint16_t ver = static_cast<std::uint16_t>(field(head, 10, 2));
  std::vector<db_variant> order;
  for (db_variant v : {db_variant::ansi, db_variant::unicode, db_variant::ost2013})
    if (accepts_version(v, ver)) order.push_back(v);
  for (db_variant v : {db_variant::unicode, db_variant::ost2013, db_variant::ansi})
    if (!accepts_version(v, ver)) order.push_back(v);

  std::string first_reason;
  for (db_variant v : order) {
    std::string reason;
    auto result = try_variant(v, accepts_version(v, ver), f, head, file_size, reason);
    if (result) {
      if (magic_wrong) result->damaged.insert(result->damaged.begin(), "header magic");
      return std::move(*result);
    }
    if (first_reason.empty()) first_reason = reason;
  }
  throw database_corrupt("not readable as a personal-folder file: " + first_reason);
}

tolerant_open_result open_database_tolerant(const std::wstring& path) {
  auto f = std::make_shared<file>(OrvaneStringUtilities::ToNarrowString(path), true);
  return open_database_tolerant(f);
}

}  // namespace pstdb
