#!/usr/bin/env bash
# Damages copies of the real fixtures and checks that no damage passes as whole.
# From a seed it makes, in a temporary folder, damaged copies of every top-level
# .pst/.ost fixture in twenty-four families: random mutants (bit flips, zeroed bytes and
# ranges, random runs; half inside blocks), single-bit flips in node B-tree leaf
# entries, cut copies at ten lengths (5 % to 99 %), name-map damage (the entry
# stream zeroed with stale and with right block CRCs, 4 bytes XOR 0xFF in each of
# the map's blocks), bits flipped in the blocks of the root folder, the top of
# the folder tree and their tables (walk), in block B-tree branch and leaf pages
# (bbt), and table rows duplicated or naming no node (rows), each with its CRC
# stale and made right; node and block B-tree pages, leaf and branch, with their
# id or type changed, their level changed, their keys out of order or a bit of
# an entry flipped (nbtpage, bbtpage); bits flipped in the root folder's block of
# the 4096-byte-page file (root4k); older copies of node and block B-tree root and
# leaf pages, with a lower, the same and a higher page id, signature and CRC right,
# planted in space the allocation map marks free (oldfree), past the end the header
# names (oldend) and in zero pages of 4096-byte-page files (oldzero), the live page
# made unreadable so that the copy comes into play; a leaf key set to its
# neighbour's, CRC right (dupkey); a root unreadable and a live leaf's CRC broken,
# so that older pages the file holds come into play (history); a root page of
# random bytes with a right CRC (randroot); a page with one impossible field, its
# entry size, count or level (badfield); the file's own older leaf pages in used
# space, the live leaf and the root given an impossible count (olderused); a stray
# leaf page with keys from 1 to 0xFFFFFF00 appended past the end (widespan); a
# folder given another node's properties (foldprops); a hierarchy row made to name
# another folder, its row index re-sorted (hierrows); two contents tables swapped
# (ctswap), each with its CRC made right and left stale; header fields that do not
# change the layout, both header CRCs right (header); damage inside items with the
# block CRC right: attachment and embedded-message methods, data tree totals, row
# matrices one row short (recipients tables among them), odd-length strings,
# values past their heap (items). Each copy is converted once to EML and its
# output compared file by file, every item file, with the clean file's, masking
# UUIDs, MIME boundaries and paths, and item by item (a card of a .vcf, an event
# of a .ics, any other file whole) by content within its output folder.
#
# A run is "silent" when its output differs and its exit status is 0, or when a
# changed, new or missing output file has no new WARNING/ERROR line in the log
# block of the folder that saves there (damage_campaign.py says it exactly).
# A file that does not load at all (exit 2, named "not loaded" or "not converted"
# at the log's end) is counted apart, in "no-log" or "named". Each log's counts
# must add up (folders to files to the run, no item counted twice, one item file
# per item written where the clean run has that), no ERROR line may stand with
# exit 0, and "look for ERROR" needs an ERROR line.
# Prints a line per silent, crashed or hung run and per run whose counts or
# status lines are wrong, a table of counts per family and one of files lost
# whole, counts short of or past the clean file's items, WARNING with exit 0 and
# the yield of items per family (and per kind of page damage), and one of files
# lost whole, item files differing from the clean file's and counted whole, and
# runs whose counts pass the file's, per family. Last, per family and build side
# by side: files lost whole, items that match no item of the clean file's same
# folder and are counted whole (exit 0, or no new WARNING/ERROR line on the item in
# the log; for an item written whole into another folder, in that folder's lines),
# runs whose written + failed + skipped pass the clean file's, runs that exit 0
# with any item of the clean file not written as it is, crashes and hangs, and the
# clean files' items not written as they are; then the cases where a build writes
# fewer of them than the first build, and each failing case per build. Exits 1
# when any run was silent, crashed, hung or miscounted, 2 on bad arguments.
#
#   [SEED=1] [COUNT=120] [LEAF_COUNT=$COUNT] [PER_KIND=N] [JOBS=4] [TIMEOUT=120] \
#   [FAMILIES=all|new|random,leaf,cut,map,walk,bbt,rows,nbtpage,bbtpage,root4k,oldfree,oldend,
#             oldzero,dupkey,history,randroot,badfield,olderused,widespan,foldprops,hierrows,
#             ctswap,header,items,camp|tails,childmove,rowindex,heaphdr,propkeys,types,subnodes,
#             recips,rtf,recur,tz,attachdata] \
#   [RESULTS=FILE] [COMPARE=FILE,...] bash scripts/damage-campaign.sh [LABEL=]BIN...
#
# Several builds run the same cases one after the other, their figures side by
# side under their labels; RESULTS keeps every build's lines, and COMPARE shows
# the builds of earlier RESULTS files beside this run's (also
# `python3 scripts/damage_campaign.py table FILE...`). FAMILIES=new names the eight
# families above from badfield on; FAMILIES=camp the families of pages' history and of
# damage inside items (damage_pages.py, damage_items.py; damage_camp.py runs them with
# results kept per build).
#
# COUNT random mutants and LEAF_COUNT leaf flips over all fixtures; the other
# families are a fixed set per fixture (root4k: one file; oldzero: the 4096-byte-page
# files); PER_KIND caps the cases per fixture and kind of the per-fixture families
# other than the older-copy ones. RESULTS receives a tab-separated line per
# case. The new families also hold the instances their damage was first seen on
# ("as filed"). Fixtures come from ../shared/fixtures (or $ORV_FIXTURES_DIR). A
# listed case's damaged copy is made again with
#   python3 scripts/damage_campaign.py make --fixtures DIR --seed S --count N \
#     --leaf-count N [--per-kind N] --case ID --out FILE
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: [SEED=..] [COUNT=..] [LEAF_COUNT=..] [PER_KIND=..] [JOBS=..] [TIMEOUT=..] [FAMILIES=..] [RESULTS=..]" \
    "[COMPARE=..] $0 [LABEL=]BIN..." >&2
  exit 2
fi
builds=()
for arg in "$@"; do
  label=
  bin=$arg
  if [[ ! -e $arg && $arg == *=* ]]; then
    label=${arg%%=*}
    bin=${arg#*=}
  fi
  if [[ ! -x $bin ]]; then
    echo "$0: not an executable: $bin" >&2
    exit 2
  fi
  bin=$(realpath "$bin")
  builds+=(--bin "${label:-$bin}=$bin")
done
repo=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$(realpath "${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}")
if [[ ! -d $fixtures ]]; then
  echo "$0: no fixtures folder at $fixtures (set ORV_FIXTURES_DIR)" >&2
  exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/damage-campaign.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

old_families=random,leaf,cut,map,walk,bbt,rows,nbtpage,bbtpage,root4k,oldfree,oldend,oldzero,dupkey,history,randroot
new_families=badfield,olderused,widespan,foldprops,hierrows,ctswap,header,items
families=${FAMILIES:-all}
families=${families//all/$old_families,$new_families}
families=${families//new/$new_families}
families=${families//camp/tails,childmove,rowindex,heaphdr,propkeys,types,subnodes,recips,rtf,recur,tz,attachdata}
extra=()
if [[ -n ${RESULTS:-} ]]; then extra+=(--results "$RESULTS"); fi
if [[ -n ${PER_KIND:-} ]]; then extra+=(--per-kind "$PER_KIND"); fi
if [[ -n ${COMPARE:-} ]]; then
  IFS=, read -ra earlier <<<"$COMPARE"
  for f in "${earlier[@]}"; do extra+=(--compare "$f"); done
fi
python3 "$repo/scripts/damage_campaign.py" run "${builds[@]}" --fixtures "$fixtures" --work "$tmp" \
  --seed "${SEED:-1}" --count "${COUNT:-120}" --leaf-count "${LEAF_COUNT:-${COUNT:-120}}" \
  --jobs "${JOBS:-4}" --timeout "${TIMEOUT:-120}" \
  --families "$families" \
  --progress "${extra[@]}"
