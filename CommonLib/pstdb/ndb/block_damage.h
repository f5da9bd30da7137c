#pragma once
// Blocks, and B-tree pages, whose stored CRC does not match their bytes. Their
// bytes are still used (nothing readable is dropped), but whoever reads such a
// block, or finds a node or block through such a leaf page, is told, so the item
// it belongs to can say that it may be written wrong.
#include <cstdint>
#include <string>
#include <vector>

#include "pstdb/ndb/util.h"

namespace pstdb {

// What the damaged bytes are: a block, or a leaf page of the node or block
// B-tree; or a node's entry or a block read from outside the live tree (an
// older copy a scan found), which may be out of date.
enum class damaged_unit : std::uint8_t { block, nbt_page, bbt_page, older_node, older_block };

struct block_damage {
  block_id id = 0;  // the block's id, or the page's
  std::uint32_t stored_crc = 0;
  std::uint32_t computed_crc = 0;
  damaged_unit kind = damaged_unit::block;
  // For an older copy: the page it was read from (0 for a block found by its
  // trailer), where it lies, and why it is doubtful (copy_choice.h's copy_doubt).
  // For a page read in spite of a field that cannot be right: the page, where
  // it lies, and the field (its stored and computed CRC may then agree).
  std::uint64_t page = 0;
  std::uint64_t offset = 0;
  std::string why{};

  // "block 0x1a40", "NBT page 0x1f2", "node 0x200044"
  std::string unit() const;
  // "stored CRC 0x5d2c81f0 does not match its bytes (0x1b07a3c4)", and for a page
  // what the reader took from it: the item's entry or blocks, or those of
  // `of` when given ("the file's name-to-id map")
  std::string describe(const char* of = nullptr) const;
  bool operator==(const block_damage&) const = default;
};

// "block 0x1a40: stored CRC ...; NBT page 0x1f2: ...": the first `named`
// entries, then "and N more blocks or B-tree pages whose stored CRC does not
// match their bytes", so that a long list is told in a line of bounded length.
std::string describe_damage(const std::vector<block_damage>& entries, std::size_t named = 5);

// A part of an item the reader left out, or read otherwise than the file says
// it is (rows past a table's row matrix, a text of an odd number of bytes):
// `what` names the part ("property 0x0037001F", "recipient table"), `why` says
// what became of it. Made only when it happens: reads that find nothing amiss
// build no text.
struct part_loss {
  std::string what;
  std::string why;
  bool operator==(const part_loss&) const = default;
};

// The damaged blocks one reader met, each once, in the order met, and the parts
// it left out. Not locked: the objects of one reader (one message and its
// parts) are used by one thread at a time.
class block_damage_log {
 public:
  // Parts kept: a damaged table can lose row after row; the item's log shows
  // that it did, not each one.
  static constexpr std::size_t max_part_losses = 100;

  void add(const block_damage& d);
  // A part told twice (a value read again) is kept once.
  void add(part_loss loss);
  const std::vector<block_damage>& entries() const { return m_entries; }
  const std::vector<part_loss>& part_losses() const { return m_parts; }
  // No damaged block (lost parts aside).
  bool empty() const { return m_entries.empty(); }

 private:
  std::vector<block_damage> m_entries;
  std::vector<part_loss> m_parts;
};

// While it lives, the damaged blocks that this thread's block reads hand out
// (read from the file or served from a cache) go to `log`, or nowhere when it
// is null; the scope it stands in for takes over again when it ends.
class block_damage_scope {
 public:
  explicit block_damage_scope(block_damage_log* log) noexcept;
  ~block_damage_scope();
  block_damage_scope(const block_damage_scope&) = delete;
  block_damage_scope& operator=(const block_damage_scope&) = delete;

 private:
  block_damage_log* m_previous;
};

// The log of this thread's current scope; null when none.
block_damage_log* current_block_damage_log() noexcept;

// Hands a damaged block (or page) to the log of this thread's current scope, if any.
void note_block_damage(const block_damage& d);
// Hands a lost part to the log of this thread's current scope, if any.
void note_part_loss(part_loss loss);

}  // namespace pstdb
