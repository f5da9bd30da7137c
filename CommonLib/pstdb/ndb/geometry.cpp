/*
 * Defines one layout table per file variant and maps a variant to its table. Each table is filled
 * by position in variant_geometry's member order, so callers take every offset and size from the
 * table that geometry_of returns.
 */
#include "pstdb/ndb/geometry.h"

namespace pstdb {

// Values bind to members by position only, so adding or reordering a member of variant_geometry
// shifts every value after it.
const variant_geometry ansi_geometry = {
    db_variant::ansi, 512, 4,
    // header
    24, 28, 36, 168, 172, 176, 180, 184, 192, 200, 461,
    // pages
    512, 496, 496, 1, 497, 498, 499, 500, 501, 502, 508, 504, 12, 16, 12, 41, 31, 41, false,
    // blocks
    12, 12, 10, 4, 8, 64, 8192, 8180, 1019, 8,
    // subnode blocks
    4, 12, 8, 681, 1021};

const variant_geometry unicode_geometry = {
    db_variant::unicode, 568, 8,
    516, 32, 44, 184, 192, 200, 208, 216, 232, 248, 513,
    512, 488, 488, 1, 489, 490, 491, 496, 497, 498, 500, 504, 24, 32, 24, 20, 15, 20, false,
    16, 16, 14, 12, 8, 64, 8192, 8176, 1021, 8,
    8, 24, 16, 340, 510};

const variant_geometry ost2013_geometry = {
    db_variant::ost2013, 568, 8,
    516, 32, 44, 184, 192, 200, 208, 216, 232, 248, 513,
    4096, 4056, 4056, 2, 4058, 4060, 4061, 4072, 4073, 4074, 4076, 4080, 24, 32, 24, 169, 126, 169, true,
    24, 24, 22, 20, 16, 512, 65536, 65512, 8188, 8,
    8, 24, 16, 2729, 4094};

const variant_geometry& geometry_of(db_variant v) {
  switch (v) {
    case db_variant::ansi:
      return ansi_geometry;
    case db_variant::unicode:
      return unicode_geometry;
    case db_variant::ost2013:
      break;
  }
  // Any value outside the three named cases also leaves the switch and gets the ost2013 table, so
  // a table is always returned.
  return ost2013_geometry;
}

}  // namespace pstdb
