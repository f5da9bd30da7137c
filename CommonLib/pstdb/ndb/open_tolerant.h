#pragma once
// Opening a damaged personal-folder file read-only, for when open_database
// refuses it: the header's CRCs and the fields the reading does not use are not
// checked, and a damaged B-tree page costs only the entries beneath it.
//
// What the reading needs must still hold: the magic (one damaged byte of it is
// borne), a variant whose two root pages pass their own checks at the header's
// root offsets (a root whose page id differs from the header's reference is
// taken with the page's own id), and a data encoding under which the message
// store's data decodes. Anything else is refused, so a file that is not a
// personal-folder file never yields items.
#include <memory>
#include <string>
#include <vector>

#include "pstdb/ndb/btree_walk.h"
#include "pstdb/ndb/db_context.h"

namespace pstdb {

class file;

struct tolerant_open_result {
  std::shared_ptr<db_context> db;
  // What was damaged, one short phrase each ("header CRC", "BBT root page id"),
  // then "NBT page ...: N entries lost" for the first five unreadable B-tree
  // pages and one phrase summing up the others, then the same for the pages
  // whose CRC fails ("NBT page ...: stored CRC ... does not match ...").
  std::vector<std::string> damaged;
  btree_walk_report nbt, bbt;

  bool is_damaged() const { return !damaged.empty(); }
  // The phrases joined with ", ".
  std::string describe() const;
};

// Walks both B-trees of an opened database, stepping over damaged pages: the
// result holds db, the two walk reports and the phrases naming the pages lost
// or read despite a CRC that does not match. Errors of the root pages
// themselves pass through.
tolerant_open_result check_btrees(const std::shared_ptr<db_context>& db);

// Throws database_corrupt naming the reason when the file is refused
// (not_a_pst_file when the header lacks the magic); errors of the file itself
// ("fopen failed", "fread failed") pass through. The file is opened read-only.
tolerant_open_result open_database_tolerant(const std::wstring& path);
tolerant_open_result open_database_tolerant(const std::shared_ptr<file>& f);

}  // namespace pstdb
