/*
 * Reads and writes a heap laid out over a node's pages. Each page (block) starts with a header,
 * holds items back to back and ends in a page map giving cAlloc, cFree and cAlloc + 1 offsets, so
 * item k spans offsets[k]..offsets[k+1]. A heap id names a block and a 1-based slot; item()
 * resolves it through page maps parsed lazily into maps_ and dropped when a write touches their
 * page. Allocation picks the first block with room through a max tree over per-block free bytes
 * (room_), filled by index_rooms and updated by note_room after each store. Each store also
 * rewrites the block's 4-bit fill level in page 0 or in the bitmap block covering it.
 */
#include "pstdb/ltp/heap.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "pstdb/ltp/ltp_errors.h"
#include "pstdb/ndb/byte_reader.h"
#include "pstdb/ndb/node.h"

namespace pstdb {

heap_impl::heap_impl(std::shared_ptr<node_view> node, std::uint8_t client_sig, heap_id root)
    : node_(std::move(node)),
      client_sig_(client_sig),
      root_id_(root),
      block_shift_(node_->layout().hid_block_shift),
      index_mask_(node_->layout().hid_index_mask) {}

// Page 0 must hold the 12-byte heap header: the page map offset at 0, the heap signature at byte
// 2, the client signature at byte 3 and the root id at 4. Without client_sig any client signature
// is accepted and kept.
std::shared_ptr<heap_impl> heap_impl::open(std::shared_ptr<node_view> node, std::optional<std::uint8_t> client_sig) {
  if (node->page_count() == 0) throw std::out_of_range("sizeof(T) + offset >= size()");
  auto p0 = node->page(0);
  if (p0.size() < 12) throw std::out_of_range("sizeof(T) + offset >= size()");
  const std::uint8_t sig = p0[2];
  const std::uint8_t csig = p0[3];
  if (sig != heap_signature) throw sig_mismatch("invalid heap_sig", 0, node->id(), sig, heap_signature);
  if (client_sig && csig != *client_sig) throw sig_mismatch("invalid client_sig", 0, node->id(), csig, *client_sig);
  auto h = std::make_shared<heap_impl>(node, csig, byte_reader(p0, "heap header").u32_at(4));
  // One unloaded map per page; map_of fills each on first use.
  h->maps_.resize(node->page_count());
  return h;
}

// The returned reference stays valid until maps_ is resized or reassigned, as pages_changed_from
// and refresh do.
const heap_impl::page_map& heap_impl::map_of(std::uint32_t block) {
  if (block >= maps_.size())
    throw_corrupt("heap of node " + to_hex(node_->id()) + ": block " + std::to_string(block) + " beyond its " +
                  std::to_string(maps_.size()) + " pages");
  page_map& m = maps_[block];
  if (m.loaded) return m;
  auto p = node_->page(block);
  if (p.size() < 2) throw std::out_of_range("sizeof(T) + offset >= size()");
  const byte_reader page(p, "heap page");
  // The first u16 of every page is the offset of its page map.
  const std::size_t ib = page.u16_at(0);
  if (ib > p.size()) throw std::length_error("page_map_offset > node size");
  // Built only for an error: every heap page's first use passes here.
  const auto where = [&] { return "heap of node " + to_hex(node_->id()) + " block " + std::to_string(block); };
  // The page map needs at least its cAlloc and cFree words.
  if (p.size() - ib < 4) throw_corrupt(where() + ": page map at " + std::to_string(ib) + " runs past the page end");
  // For example, a 100-byte page with its map at 80 leaves (100 - 80 - 4) / 2 = 8 offset entries,
  // so cAlloc may be at most 7.
  const std::size_t c_alloc = page.u16_at(ib);
  // cAlloc + 1 offsets must fit between the page map and the end of the page.
  if (c_alloc + 1 > (p.size() - ib - 4) / 2)
    throw_corrupt(where() + ": page map with " + std::to_string(c_alloc) + " allocations runs past the page end (" +
                  std::to_string(p.size()) + " bytes)");
  std::vector<std::uint16_t> offs(c_alloc + 1);
  for (std::size_t k = 0; k <= c_alloc; ++k) {
    offs[k] = page.u16_at(ib + 4 + 2 * k);
    // Items lie back to back in slot order before the page map; a step back would give a huge size.
    if (offs[k] > ib || (k > 0 && offs[k] < offs[k - 1]))
      throw_corrupt(where() + ": allocation offset " + std::to_string(offs[k]) + " of slot " + std::to_string(k) +
                    " out of order");
  }
  // Items start right after the block's header and the page map right after
  // them: a map elsewhere was moved, or its offsets were, and what the items
  // hold may be wrong. They are read as the map says; the item is told.
  const std::size_t head = block == 0 ? 12 : block >= 8 && (block - 8) % 128 == 0 ? 66 : 2;
  // The map must sit at the item end rounded up to even: offsets ending at 39 with the map at 40
  // pass, while ending at 37 with the map at 40 is told but still used.
  if (offs[0] != head || (offs[c_alloc] + 1) / 2 * 2 != ib) tell_map(block, offs, ib, head);
  m.offsets = std::move(offs);
  // The span points into the view's page; write_at drops it before that page is refreshed.
  m.bytes = p;
  m.loaded = true;
  return m;
}

// Reports instead of throwing, naming the first of map_of's two checks that failed.
void heap_impl::tell_map(std::uint32_t block, const std::vector<std::uint16_t>& offs, std::size_t ib,
                         std::size_t head) {
  node_->tell_loss("heap of node " + to_hex(node_->id()) + " block " + std::to_string(block),
                   offs[0] != head ? "its first item starts at " + std::to_string(offs[0]) + ", not after its " +
                                         std::to_string(head) + "-byte header: its items were read as its map says"
                                   : "its page map lies at " + std::to_string(ib) + ", not where its items end (" +
                                         std::to_string(offs.back()) + "): its items were read as its map says");
}

std::span<const std::uint8_t> heap_impl::item(heap_id id) {
  // Id 0 is the null item: an empty span, with no lookup.
  if (id == 0) return {};
  const std::uint32_t block = block_of(id);
  // A cached map skips the call to map_of.
  const page_map& m = block < maps_.size() && maps_[block].loaded ? maps_[block] : map_of(block);
  const std::uint32_t slot = slot_of(id);
  // slot_of wraps to 0xFFFFFFFF for an index of 0, which is never below cAlloc.
  if (slot >= m.offsets.size() - 1) throw std::length_error("index > num_allocs");
  // With offsets {12, 20, 20, 31}, slot 1 gives an empty span (a freed item) and slot 2 the 11
  // bytes at 20.
  return m.bytes.subspan(m.offsets[slot], m.offsets[slot + 1] - m.offsets[slot]);
}

std::size_t heap_impl::size(heap_id id) { return item(id).size(); }

// Copies buffer.size() bytes starting `offset` bytes into the item; the buffer's size, not its
// capacity, sets how much is read.
std::size_t heap_impl::read(std::vector<std::uint8_t>& buffer, heap_id id, std::size_t offset) {
  auto it = item(id);
  if (buffer.size() > it.size()) throw std::length_error("buffer.size() > size()");
  if (offset > it.size()) throw std::length_error("offset > size()");
  if (buffer.size() + offset > it.size()) throw std::length_error("size + offset > size()");
  if (it.empty() || buffer.empty()) return 0;
  std::memcpy(buffer.data(), it.data() + offset, buffer.size());
  return buffer.size();
}

}  // namespace pstdb

// ---------------------------------------------------------------- write side

namespace pstdb {

namespace {

// Little-endian, through at(): a write past the vector throws std::out_of_range.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

// Fill level of a block with `free` bytes left, and whether a level admits n bytes.
unsigned fill_level(std::size_t free) {
  // Level 0 means at least 3584 free bytes and level 15 fewer than 8; 1000 free bytes fall at
  // level 7, the first bound they reach being 768.
  static const std::size_t bounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
  for (unsigned level = 0; level < 15; ++level)
    if (free >= bounds[level]) return level;
  return 15;
}
bool level_admits(unsigned level, std::size_t n) {
  // A level admits items smaller than its own lower bound of free space: level 7 below 768, level
  // 15 nothing, level 0 anything. So a block with 1000 free bytes takes an item needing 700 but
  // refuses one needing 800.
  static const std::size_t below[] = {~std::size_t(0), 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8, 0};
  return level == 0 || n < below[level];
}
// Whether a block with `room` free bytes takes an item needing `need` (its size and
// map entry); the answer only grows with room.
bool room_admits(std::size_t room, std::size_t need) { return level_admits(fill_level(room), need) && room >= need + 1; }
// Blocks 8, 136, 264 and so on carry a 66-byte header whose nibbles hold the fill levels of the
// 128 blocks starting at themselves; block 0's 12-byte header holds those of blocks 0 to 7.
bool is_bitmap_block(std::uint32_t b) { return b >= 8 && (b - 8) % 128 == 0; }
std::size_t header_size_of(std::uint32_t b) { return b == 0 ? 12 : is_bitmap_block(b) ? 66 : 2; }

}  // namespace

// An editable image of one block: free_heap_item and re_allocate_heap_item change its items and
// offsets, and store_block writes it back.
struct heap_impl::block_state {
  std::vector<std::uint8_t> header;  // bytes before the first item
  std::vector<std::uint16_t> offsets;  // cAlloc + 1
  std::uint16_t c_free = 0;
  std::vector<std::uint8_t> items;   // bytes from offsets[0] to offsets[cAlloc]
  std::size_t page_length = 0;

  std::size_t end() const { return offsets.front() + items.size(); }
  // For a 2-byte header and one 5-byte item: end 7, map at 8, length 8 + 4 + 2 * 2 = 16.
  std::size_t content_length() const { return (end() + 1) / 2 * 2 + 4 + 2 * offsets.size(); }
};

std::shared_ptr<node_impl> heap_impl::writable() const {
  auto n = node_->writable_node();
  if (!n) throw std::logic_error("heap of node " + to_hex(node_->id()) + " is not writable");
  return n;
}

// The node's content stays what this heap wrote: the free-space index stays, unless
// the node changed size under it.
void heap_impl::refresh() {
  // Cached maps hold spans into the view's pages, so all of them are dropped.
  node_->refresh();
  maps_.assign(node_->page_count(), page_map());
  // An index covering exactly the new page count is kept; any other is rebuilt from block 0 by
  // index_rooms.
  if (room_known_ != maps_.size()) room_known_ = 0;
}

std::shared_ptr<heap_impl> heap_impl::open_writable(std::shared_ptr<node_view> node, std::uint8_t client_sig) {
  auto n = node->writable_node();
  if (!n) throw std::logic_error("node " + to_hex(node->id()) + " cannot be written");
  // An empty node gets an 18-byte heap: map offset 12, both signatures, root id 0, zero fill
  // levels at 8..11, and at 12 a page map with no allocations whose one offset is 12.
  if (n->size() == 0) {
    std::vector<std::uint8_t> empty(18, 0);
    put16(empty, 0, 12);
    empty[2] = heap_signature;
    empty[3] = client_sig;
    put16(empty, 12, 0);
    put16(empty, 14, 0);
    put16(empty, 16, 12);
    n->resize(empty.size());
    n->write(empty.data(), empty.size(), 0);
    node->refresh();
  }
  // open checks the signatures again, including those of a heap that was already there.
  return open(std::move(node), client_sig);
}

heap_impl::block_state heap_impl::load_block(std::uint32_t block) {
  const page_map& m = map_of(block);
  block_state st;
  const byte_reader page(m.bytes, "heap page");
  // The header is every byte before the first item, so for block 0 and bitmap blocks it carries
  // the fill levels too.
  st.header.assign(m.bytes.begin(), m.bytes.begin() + m.offsets.front());
  st.offsets = m.offsets;
  // cFree sits two bytes after the page map offset read from the page start.
  st.c_free = page.u16_at(page.u16_at(0) + 2);
  st.items.assign(m.bytes.begin() + m.offsets.front(), m.bytes.begin() + m.offsets.back());
  st.page_length = m.bytes.size();
  // Unlike map_of, which only tells, this refuses a block whose items do not start right after its
  // header, before anything is changed.
  if (st.header.size() != header_size_of(block))
    throw_corrupt("heap of node " + to_hex(node_->id()) + " block " + std::to_string(block) + ": items start at " +
                  std::to_string(st.header.size()) + ", expected " + std::to_string(header_size_of(block)));
  return st;
}

void heap_impl::write_at(std::uint32_t block, std::size_t offset, const std::uint8_t* data, std::size_t n) {
  auto node = writable();
  // Every page holds page_payload bytes of the node, so offset 6 of block 2 is node byte 2 *
  // page_payload + 6.
  const std::uint64_t at = std::uint64_t(block) * layout().page_payload + offset;
  if (at + n > node->size()) throw std::out_of_range("offset >= size()");
  // Only this page changes: the maps of the others stay valid. The view lets go of
  // the page first, or the block, held twice, would be copied for the write.
  if (block < maps_.size() && maps_.size() == node_->page_count()) {
    maps_[block].loaded = false;
    maps_[block].bytes = {};
    node_->refresh_page(block);
    node->write(data, n, at);
  } else {
    // When maps_ is out of step with the page count, every map is rebuilt after the write.
    node->write(data, n, at);
    refresh();
  }
}

void heap_impl::update_fill_level(std::uint32_t block, std::size_t content_length) {
  // Free bytes left in the page, clamped at 0.
  const std::size_t free = content_length >= layout().page_payload ? 0 : layout().page_payload - content_length;
  const std::uint8_t level = static_cast<std::uint8_t>(fill_level(free));
  // Block 9 maps to byte 2 + (9 - 8) / 2 = 2 of bitmap block 8, and block 3 to byte 8 + 3 / 2 = 9
  // of page 0.
  const std::uint32_t first = block < 8 ? 0 : ((block - 8) & ~127u) + 8;
  const std::size_t at = (block < 8 ? 8 : 2) + (block - first) / 2;
  const std::uint8_t old = node_->page(block < 8 ? 0 : first)[at];
  // Even blocks use the low nibble and odd blocks the high one; the other nibble is kept.
  const std::uint8_t byte = block % 2 ? static_cast<std::uint8_t>((old & 0x0F) | (level << 4))
                                      : static_cast<std::uint8_t>((old & 0xF0) | level);
  // An unchanged byte is not written, which spares that page's cached map.
  if (byte != old) write_at(block < 8 ? 0 : first, at, &byte, 1);
}

// Bytes before `from` are taken as unchanged. A `from` outside the items, the header included,
// rewrites the whole page with its header, and the map offset at bytes 0..1 is always rewritten.
void heap_impl::store_block(std::uint32_t block, const block_state& st, std::size_t from) {
  const std::size_t ib = (st.end() + 1) / 2 * 2;
  const std::size_t length = st.content_length();
  if (length > layout().page_payload)
    throw std::invalid_argument("heap block " + std::to_string(block) + " of node " + to_hex(node_->id()) +
                                " would exceed its page");
  if (from < st.offsets.front() || from > st.end()) from = 0;
  std::vector<std::uint8_t> image(length - from, 0);
  if (from == 0) {
    std::copy(st.header.begin(), st.header.end(), image.begin());
    put16(image, 0, static_cast<std::uint32_t>(ib));
  }
  const std::size_t skip = from == 0 ? 0 : from - st.offsets.front();  // item bytes before `from`
  // The image starts at page offset `from`, so each item byte lands at its page offset minus
  // `from`.
  std::copy(st.items.begin() + static_cast<std::ptrdiff_t>(skip), st.items.end(),
            image.begin() + static_cast<std::ptrdiff_t>(st.offsets.front() + skip - from));
  put16(image, ib - from, static_cast<std::uint32_t>(st.offsets.size() - 1));
  put16(image, ib - from + 2, st.c_free);
  for (std::size_t k = 0; k < st.offsets.size(); ++k) put16(image, ib - from + 4 + 2 * k, st.offsets[k]);
  auto node = writable();
  const bool last = block + 1 == node_->page_count();
  // Earlier pages already span the full payload (choose_block pads them), so only the last one can
  // need more bytes; then the node is resized to end with this content and the maps from this
  // block on are reset.
  if (last && length > st.page_length) {
    node_->refresh_from(block);
    node->resize(std::uint64_t(block) * layout().page_payload + length);
    pages_changed_from(block);
  }
  write_at(block, from, image.data(), image.size());
  // A partial image does not reach the page start, so the map offset is written on its own.
  if (from != 0) {
    const std::uint8_t ib_bytes[2] = {static_cast<std::uint8_t>(ib), static_cast<std::uint8_t>(ib >> 8)};
    write_at(block, 0, ib_bytes, 2);
  }
  // The new map is known: no need to parse the page again.
  if (block < maps_.size()) {
    page_map& m = maps_[block];
    m.offsets = st.offsets;
    m.bytes = node_->page(block);
    // The cache counts as loaded only if the refreshed page covers the new content; otherwise
    // map_of parses it again.
    m.loaded = m.bytes.size() >= length;
  }
  update_fill_level(block, length);
  note_room(block, length, st.offsets.size() - 1);
}

// Maps before `first` stay; those from `first` on are reset to unloaded, and maps_ takes the new
// page count.
void heap_impl::pages_changed_from(std::uint32_t first) {
  node_->refresh_from(first);
  if (maps_.size() > first) maps_.resize(first);
  maps_.resize(node_->page_count());
}

void heap_impl::note_room(std::uint32_t block, std::size_t content_length, std::size_t slots) {
  // Blocks beyond the indexed prefix are left to index_rooms, which reads them when it reaches
  // them.
  if (block >= room_known_) return;
  // An id holds eleven slot bits: a block with 2047 slots takes no more.
  const std::size_t payload = layout().page_payload;
  const std::size_t room = slots >= 2047 || content_length >= payload ? 0 : payload - content_length;
  // room_ is a binary max tree: leaves at room_leaves_ + block, node i has children 2i and 2i + 1,
  // and node 1 holds the largest room of any block.
  std::size_t at = room_leaves_ + block;
  room_[at] = static_cast<std::uint16_t>(room);
  for (at /= 2; at >= 1; at /= 2) room_[at] = std::max(room_[2 * at], room_[2 * at + 1]);
}

// Brings the index up to the node's pages: blocks not yet indexed are read once.
void heap_impl::index_rooms() {
  const std::uint32_t count = static_cast<std::uint32_t>(node_->page_count());
  // A node that lost pages invalidates the index, which is then rebuilt from block 0.
  if (room_known_ > count) room_known_ = 0;
  if (room_known_ == count && room_leaves_ >= count) return;
  // Leaves double from 16 until every page fits: 40 pages give 64 leaves, a 128-entry tree.
  std::size_t leaves = std::max<std::size_t>(room_leaves_, 16);
  while (leaves < count) leaves *= 2;
  if (leaves != room_leaves_ || room_known_ == 0) {
    std::vector<std::uint16_t> grown(2 * leaves, 0);
    // Known leaves carry over, and padding leaves stay 0, which room_admits never accepts, so a
    // descent never lands on them.
    for (std::uint32_t b = 0; b < room_known_; ++b) grown[leaves + b] = room_[room_leaves_ + b];
    for (std::size_t at = leaves - 1; at >= 1; --at) grown[at] = std::max(grown[2 * at], grown[2 * at + 1]);
    room_ = std::move(grown);
    room_leaves_ = leaves;
  }
  for (std::uint32_t b = room_known_; b < count; ++b) {
    const page_map& m = map_of(b);
    // room_known_ moves past b first, because note_room ignores blocks it does not yet count.
    room_known_ = b + 1;
    note_room(b, (m.offsets.back() + 1) / 2 * 2 + 4 + 2 * m.offsets.size(), m.offsets.size() - 1);
  }
}

std::uint32_t heap_impl::first_block_with_room(std::size_t need) const {
  // Returning room_known_ means no indexed block fits; choose_block compares it with the page
  // count.
  if (room_leaves_ == 0 || !room_admits(room_[1], need)) return room_known_;
  // room_admits only grows with room, and each inner node holds its subtree's maximum, so taking
  // the left child whenever it admits reaches the lowest-numbered block that fits.
  std::size_t at = 1;
  while (at < room_leaves_) at = room_admits(room_[2 * at], need) ? 2 * at : 2 * at + 1;
  return static_cast<std::uint32_t>(at - room_leaves_);
}

// The first block with room, as a scan of every block in order would find it.
std::uint32_t heap_impl::choose_block(std::size_t need) {
  index_rooms();
  const std::uint32_t count = static_cast<std::uint32_t>(node_->page_count());
  for (std::uint32_t found = first_block_with_room(need); found < count; found = first_block_with_room(need)) {
    // The page itself decides: an index that went stale learns the truth and looks again.
    const page_map& m = map_of(found);
    const std::size_t content = (m.offsets.back() + 1) / 2 * 2 + 4 + 2 * m.offsets.size();
    const std::size_t room = content >= layout().page_payload ? 0 : layout().page_payload - content;
    if (m.offsets.size() - 1 < 2047 && room_admits(room, need)) return found;
    // The stale leaf is corrected to the page's real room, so the next descent cannot return this
    // block again.
    note_room(found, content, m.offsets.size() - 1);
  }
  // A new block at the end; every earlier page becomes full.
  const std::uint32_t c = count;
  // Past 65536 blocks no new block is added.
  if (c >= (1u << 16)) throw std::invalid_argument("heap of node " + to_hex(node_->id()) + " has no room left");
  // A fresh block is its header (2 bytes, or 66 for a bitmap block) and an empty page map whose
  // single offset is the header end: 8 bytes, or 72.
  std::vector<std::uint8_t> fresh(is_bitmap_block(c) ? 72 : 8, 0);
  const std::size_t head = header_size_of(c);
  put16(fresh, 0, static_cast<std::uint32_t>(head));
  put16(fresh, head + 4, static_cast<std::uint32_t>(head));
  auto node = writable();
  node_->refresh_from(c == 0 ? 0 : c - 1);  // the old last page is padded to the full payload
  // Sizing the node to c full pages plus the fresh block pads the old last page out to the
  // payload.
  node->resize(std::uint64_t(c) * layout().page_payload + fresh.size());
  pages_changed_from(c == 0 ? 0 : c - 1);
  write_at(c, 0, fresh.data(), fresh.size());
  // For a new bitmap block this writes into its own header, which holds its own level.
  update_fill_level(c, fresh.size());
  // Indexes the new block, now counted among the pages.
  index_rooms();
  return c;
}

heap_id heap_impl::allocate_heap_item(std::size_t size) { return add_heap_item(std::vector<std::uint8_t>(size, 0)); }

heap_id heap_impl::add_heap_item(const std::vector<std::uint8_t>& bytes) {
  const std::size_t size = bytes.size();
  if (size > max_heap_item_size) throw std::invalid_argument("size exceeding max heap allocation size");
  // The item needs its own size plus one new 2-byte offset entry.
  const std::uint32_t b = choose_block(size + 2);
  // The item goes after the last one: only the bytes from there to the end of the
  // new page map change, and the map offset at the page start.
  const page_map& m = map_of(b);
  if (m.offsets.front() != header_size_of(b))
    throw_corrupt("heap of node " + to_hex(node_->id()) + " block " + std::to_string(b) + ": items start at " +
                  std::to_string(m.offsets.front()) + ", expected " + std::to_string(header_size_of(b)));
  // Clearing loaded means a throw before the rebuild leaves the map to be parsed again; m.bytes
  // stays in use until the tail is built.
  std::vector<std::uint16_t> offsets = std::move(maps_[b].offsets);  // the map is rebuilt below
  maps_[b].loaded = false;
  const std::size_t k = offsets.size() - 1;
  const std::size_t old_end = offsets.back();
  const byte_reader page(m.bytes, "heap page");
  // Values from m are copied now, because pages_changed_from below can reallocate maps_ and leave
  // m dangling.
  const std::uint16_t c_free = page.u16_at(page.u16_at(0) + 2);
  const std::size_t page_length = m.bytes.size();
  offsets.push_back(static_cast<std::uint16_t>(old_end + size));
  // With offsets {2, 20} and a 5-byte item: the new offset is 25, the map goes at 26, and with 3
  // offsets the length is 26 + 4 + 6 = 36.
  const std::size_t ib = (old_end + size + 1) / 2 * 2;
  const std::size_t length = ib + 4 + 2 * offsets.size();
  if (length > layout().page_payload)
    throw std::invalid_argument("heap block " + std::to_string(b) + " of node " + to_hex(node_->id()) +
                                " would exceed its page");
  // The tail covers page bytes old_end..length: the item, any pad byte, then the whole new map.
  std::vector<std::uint8_t> tail(length - old_end, 0);
  std::copy(bytes.begin(), bytes.end(), tail.begin());
  // cAlloc becomes the new offset count minus one, and cFree is carried over.
  put16(tail, ib - old_end, static_cast<std::uint32_t>(offsets.size() - 1));
  put16(tail, ib - old_end + 2, c_free);
  for (std::size_t i = 0; i < offsets.size(); ++i) put16(tail, ib - old_end + 4 + 2 * i, offsets[i]);
  auto node = writable();
  if (b + 1 == node_->page_count() && length > page_length) {
    node_->refresh_from(b);
    node->resize(std::uint64_t(b) * layout().page_payload + length);
    pages_changed_from(b);
  }
  write_at(b, old_end, tail.data(), tail.size());
  const std::uint8_t ib_bytes[2] = {static_cast<std::uint8_t>(ib), static_cast<std::uint8_t>(ib >> 8)};
  write_at(b, 0, ib_bytes, 2);
  page_map& now = maps_[b];
  now.offsets = std::move(offsets);
  now.bytes = node_->page(b);
  now.loaded = now.bytes.size() >= length;
  update_fill_level(b, length);
  note_room(b, length, now.offsets.size() - 1);
  // The index is the 1-based slot at bit 5, with the block above block_shift_: the first item of
  // block 0 gets 1 << 5 = 0x20.
  return (b << block_shift_) | static_cast<heap_id>((k + 1) << 5);
}

void heap_impl::free_heap_item(heap_id id) {
  if (id == 0) return;
  const std::uint32_t b = block_of(id), slot = slot_of(id);
  block_state st = load_block(b);
  if (slot >= st.offsets.size() - 1) throw std::invalid_argument("invalid heap id");
  const std::size_t from = st.offsets[slot] - st.offsets.front(), n = st.offsets[slot + 1] - st.offsets[slot];
  // A zero-length slot is already free, so cFree is not counted twice.
  if (n == 0) return;
  // With offsets {2, 10, 15, 20}, freeing slot 1 removes bytes 10..15 and gives {2, 10, 10, 15}.
  // The slot stays, now empty, so other ids keep their items, and the page is rewritten from 10.
  st.items.erase(st.items.begin() + static_cast<std::ptrdiff_t>(from),
                 st.items.begin() + static_cast<std::ptrdiff_t>(from + n));
  for (std::size_t k = slot + 1; k < st.offsets.size(); ++k) st.offsets[k] = static_cast<std::uint16_t>(st.offsets[k] - n);
  ++st.c_free;
  store_block(b, st, st.offsets[slot]);
}

heap_id heap_impl::re_allocate_heap_item(heap_id id, std::size_t size) {
  if (size > max_heap_item_size) throw std::invalid_argument("size exceeding max heap allocation size");
  const std::size_t old = size_of_item(id);
  if (size == old) return id;
  if (size == 0) {
    free_heap_item(id);
    return 0;
  }
  // A freed (empty) item or id 0 gets a new allocation and so a new id.
  if (old == 0) return allocate_heap_item(size);
  const std::uint32_t b = block_of(id), slot = slot_of(id);
  block_state st = load_block(b);
  if (size > old) {
    const std::size_t after = st.content_length() + (size - old) + 1;
    // When the block cannot hold the larger item it moves: the old one is freed and a new
    // zero-filled one is allocated. The returned id then differs, and the old bytes are not
    // carried over.
    if (after > layout().page_payload) {
      free_heap_item(id);
      return allocate_heap_item(size);
    }
  }
  const std::size_t from = st.offsets[slot] - st.offsets.front();
  // Growth inserts zeros after the item's old bytes, and shrinking cuts its tail.
  if (size > old)
    st.items.insert(st.items.begin() + static_cast<std::ptrdiff_t>(from + old), size - old, 0);
  else
    st.items.erase(st.items.begin() + static_cast<std::ptrdiff_t>(from + size),
                   st.items.begin() + static_cast<std::ptrdiff_t>(from + old));
  for (std::size_t k = slot + 1; k < st.offsets.size(); ++k)
    st.offsets[k] = static_cast<std::uint16_t>(st.offsets[k] + size - old);
  // The first min(size, old) bytes of the item are unchanged, so the rewrite starts after them.
  store_block(b, st, st.offsets[slot] + std::min(size, old));
  return id;
}

void heap_impl::write(const std::vector<std::uint8_t>& bytes, heap_id id, std::size_t offset) {
  // size_of_item gives 0 for id 0, so any nonempty write to it throws.
  const std::size_t n = size_of_item(id);
  if (bytes.size() > n) throw std::length_error("buffer.size() > size()");
  if (offset > n) throw std::length_error("offset > size()");
  if (bytes.size() + offset > n) throw std::length_error("size + offset > size()");
  if (bytes.empty()) return;
  const std::uint32_t b = block_of(id);
  // Writes in place: the item's size and the page map stay as they are.
  const std::size_t at = map_of(b).offsets[slot_of(id)] + offset;
  write_at(b, at, bytes.data(), bytes.size());
}

void heap_impl::set_root_id(heap_id id) {
  std::uint8_t raw[4] = {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                         static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
  // The root id lives at bytes 4..7 of page 0, little-endian; root_id_ keeps a copy.
  write_at(0, 4, raw, 4);
  root_id_ = id;
}

std::size_t heap_impl::size_of_item(heap_id id) {
  if (id == 0) return 0;
  return item(id).size();
}

}  // namespace pstdb
