/*
 * Collects, per thread, the damaged blocks and pages and the lost parts a read meets, and turns
 * them into text. A block_damage_scope installs a log in a thread-local pointer and puts back the
 * one it replaced when it ends, so scopes nest. note_block_damage and note_part_loss hand entries
 * to whichever log is current, or drop them when there is none. unit and describe word one entry;
 * describe_damage joins the first few entries and sums up the rest.
 */
#include "pstdb/ndb/block_damage.h"

#include <algorithm>

#include "pstdb/ndb/hex.h"

namespace pstdb {

namespace {
// Each thread has its own pointer, so the reads of one thread never land in another thread's log;
// null means nothing is recorded.
thread_local block_damage_log* t_damage_log = nullptr;
}  // namespace

std::string block_damage::unit() const {
  switch (kind) {
    case damaged_unit::nbt_page:
    case damaged_unit::bbt_page:
      // A page read in spite of a field is named where it lies, as the file's warning names it.
      return std::string(kind == damaged_unit::nbt_page ? "NBT" : "BBT") + " page " + to_hex(id) +
             (why.empty() ? std::string() : " at offset " + to_hex(offset));
    // An older node copy is named as a node; an older block copy falls through to the plain
    // "block" name below.
    case damaged_unit::older_node:
      return "node " + to_hex(id);
    case damaged_unit::block:
    case damaged_unit::older_block:
      break;
  }
  return "block " + to_hex(id);
}

std::string block_damage::describe(const char* of) const {
  // When page is 0 (a block found by its trailer), only the offset is given as the place it was
  // read from.
  if (kind == damaged_unit::older_node || kind == damaged_unit::older_block) {
    const std::string owner = of ? std::string(of) : std::string("the item");
    const char* tree = kind == damaged_unit::older_block ? "block" : "node";
    const std::string where = page ? std::string(tree) + " B-tree page " + to_hex(page) + " at offset " + to_hex(offset)
                                   : "offset " + to_hex(offset);
    return std::string(kind == damaged_unit::older_node ? "its entry in the node B-tree" : "this block of " + owner) +
           " was read from an older copy found in the file (" + where + ", " + why + "), not from the live tree; " +
           owner + " may be out of date";
  }
  const std::string owner = of ? of : "the item";
  // A non-empty why marks a page with a field that cannot be right; its CRCs may agree, so the CRC
  // clause is added only when they differ.
  if (!why.empty()) {
    // A page with a field that cannot be right, read with its variant's geometry.
    std::string text = why;
    if (stored_crc != computed_crc)
      text += "; stored CRC " + to_hex(stored_crc) + " does not match its bytes (" + to_hex(computed_crc) + ")";
    if (kind == damaged_unit::bbt_page)
      text += "; blocks of " + owner + " were found through it";
    else
      text += of ? "; the entry of " + owner + " in the node B-tree was found through it"
                 : "; the item's entry in the node B-tree was found through it";
    return text + ", and may be wrong";
  }
  // A plain CRC mismatch: a block (damaged_unit::block) gets only this sentence.
  std::string text = "stored CRC " + to_hex(stored_crc) + " does not match its bytes (" + to_hex(computed_crc) + ")";
  if (kind == damaged_unit::nbt_page)
    text += of ? "; the entry of " + owner + " in the node B-tree was read from it"
               : "; the item's entry in the node B-tree was read from it";
  if (kind == damaged_unit::bbt_page) text += "; blocks of " + owner + " were found through it";
  return text;
}

std::string describe_damage(const std::vector<block_damage>& entries, std::size_t named) {
  std::string text;
  // With 7 entries and named = 5, entries 0 to 4 are joined with "; " and the other 2 are summed
  // up below.
  for (std::size_t i = 0; i < entries.size() && i < named; ++i)
    text += (i ? "; " : "") + entries[i].unit() + ": " + entries[i].describe();
  if (entries.size() > named) {
    const std::size_t more = entries.size() - named;
    // The shorter wording is used only when every unnamed entry is an older copy; any mix gets the
    // CRC wording.
    const bool older = std::all_of(entries.begin() + static_cast<std::ptrdiff_t>(named), entries.end(),
                                   [](const block_damage& e) {
                                     return e.kind == damaged_unit::older_node || e.kind == damaged_unit::older_block;
                                   });
    if (older) return text + "; and " + std::to_string(more) + " more read from older copies";
    text += "; and " + std::to_string(more) + " more " +
            (more == 1 ? "block or B-tree page" : "blocks or B-tree pages") + " whose stored CRC does not match " +
            (more == 1 ? "its" : "their") + " bytes";
  }
  return text;
}

// Duplicates are matched on id and kind only, so a later report of the same block with other CRCs
// is dropped; the lookup is a linear scan.
void block_damage_log::add(const block_damage& d) {
  // A block read again (a cache serves it to each node that asks) is told once;
  // pages and blocks have ids of their own.
  if (std::any_of(m_entries.begin(), m_entries.end(),
                  [&](const block_damage& e) { return e.id == d.id && e.kind == d.kind; }))
    return;
  m_entries.push_back(d);
}

void block_damage_log::add(part_loss loss) {
  // The cap is checked first: once 100 parts are kept, every later one is dropped, new or not.
  if (m_parts.size() >= max_part_losses || std::find(m_parts.begin(), m_parts.end(), loss) != m_parts.end()) return;
  m_parts.push_back(std::move(loss));
}

// The previous pointer is saved before the new log is installed, so that the destructor can
// restore it.
block_damage_scope::block_damage_scope(block_damage_log* log) noexcept : m_previous(t_damage_log) {
  t_damage_log = log;
}

// Nesting holds only while scopes end in reverse order of creation, which stack-held scopes do.
block_damage_scope::~block_damage_scope() { t_damage_log = m_previous; }

block_damage_log* current_block_damage_log() noexcept { return t_damage_log; }

// With no scope active on this thread, the damage is not recorded anywhere.
void note_block_damage(const block_damage& d) {
  if (t_damage_log) t_damage_log->add(d);
}

void note_part_loss(part_loss loss) {
  if (t_damage_log) t_damage_log->add(std::move(loss));
}

}  // namespace pstdb
