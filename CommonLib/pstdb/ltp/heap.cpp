#include "pstdb/ltp/heap.h"

#include <cstring>
#include <stdexcept>

#include "pstdb/ltp/ltp_bytes.h"
#include "pstdb/ltp/ltp_errors.h"

namespace pstdb {

heap_impl::heap_impl(std::shared_ptr<node_view> node, std::uint8_t client_sig, heap_id root)
    : node_(std::move(node)),
      client_sig_(client_sig),
      root_id_(root),
      block_shift_(node_->layout().hid_block_shift),
      index_mask_(node_->layout().hid_index_mask) {}

std::shared_ptr<heap_impl> heap_impl::open(std::shared_ptr<node_view> node, std::optional<std::uint8_t> client_sig) {
  if (node->page_count() == 0) throw std::out_of_range("sizeof(T) + offset >= size()");
  auto p0 = node->page(0);
  if (p0.size() < 12) throw std::out_of_range("sizeof(T) + offset >= size()");
  const std::uint8_t sig = p0[2];
  const std::uint8_t csig = p0[3];
  if (sig != heap_signature) throw sig_mismatch("invalid heap_sig", 0, node->id(), sig, heap_signature);
  if (client_sig && csig != *client_sig) throw sig_mismatch("invalid client_sig", 0, node->id(), csig, *client_sig);
  auto h = std::make_shared<heap_impl>(node, csig, le32(p0.data() + 4));
  h->maps_.resize(node->page_count());
  return h;
}

const heap_impl::page_map& heap_impl::map_of(std::uint32_t block) {
  if (block >= maps_.size())
    throw_corrupt("heap of node " + to_hex(node_->id()) + ": block " + std::to_string(block) + " beyond its " +
                  std::to_string(maps_.size()) + " pages");
  page_map& m = maps_[block];
  if (m.loaded) return m;
  auto p = node_->page(block);
  if (p.size() < 2) throw std::out_of_range("sizeof(T) + offset >= size()");
  const std::size_t ib = le16(p.data());
  if (ib > p.size()) throw std::length_error("page_map_offset > node size");
  // Built only for an error: every heap page's first use passes here.
  const auto where = [&] { return "heap of node " + to_hex(node_->id()) + " block " + std::to_string(block); };
  if (p.size() - ib < 4) throw_corrupt(where() + ": page map at " + std::to_string(ib) + " runs past the page end");
  const std::size_t c_alloc = le16(p.data() + ib);
  // cAlloc + 1 offsets must fit between the page map and the end of the page.
  if (c_alloc + 1 > (p.size() - ib - 4) / 2)
    throw_corrupt(where() + ": page map with " + std::to_string(c_alloc) + " allocations runs past the page end (" +
                  std::to_string(p.size()) + " bytes)");
  std::vector<std::uint16_t> offs(c_alloc + 1);
  for (std::size_t k = 0; k <= c_alloc; ++k) {
    offs[k] = le16(p.data() + ib + 4 + 2 * k);
    // Items lie back to back in slot order before the page map; a step back would give a huge size.
    if (offs[k] > ib || (k > 0 && offs[k] < offs[k - 1]))
      throw_corrupt(where() + ": allocation offset " + std::to_string(offs[k]) + " of slot " + std::to_string(k) +
                    " out of order");
  }
  m.offsets = std::move(offs);
  m.bytes = p;
  m.loaded = true;
  return m;
}

std::span<const std::uint8_t> heap_impl::item(heap_id id) {
  if (id == 0) return {};
  const std::uint32_t block = block_of(id);
  const page_map& m = block < maps_.size() && maps_[block].loaded ? maps_[block] : map_of(block);
  const std::uint32_t slot = slot_of(id);
  // slot_of wraps to 0xFFFFFFFF for an index of 0, which is never below cAlloc.
  if (slot >= m.offsets.size() - 1) throw std::length_error("index > num_allocs");
  return m.bytes.subspan(m.offsets[slot], m.offsets[slot + 1] - m.offsets[slot]);
}

std::size_t heap_impl::size(heap_id id) { return item(id).size(); }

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
