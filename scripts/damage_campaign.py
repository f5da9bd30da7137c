#!/usr/bin/env python3
"""Damage campaign (driven by damage-campaign.sh).

Makes damaged copies of real PST/OST files, deterministically from a seed, in
twenty-four families, converts each copy once to EML (with one build or
several) and compares its output file by file (every item file the run
writes) and item by item within each output folder with the clean file's:

  random  bit flips, zeroed bytes, zeroed ranges and random runs; half of them
          inside a block the block B-tree lists, half anywhere past the header
  leaf    one bit flipped in an entry of a node B-tree leaf page: half of them
          anywhere in an entry's fields, half in the two low bytes of the data
          or subnode block id of a folder's or message's entry
  cut     the file cut at ten lengths, 5 % to 99 %, and at lengths known to
          lose items (EXTRA_CUTS)
  map     the name map's entry stream zeroed (as stored and as read back, with
          the block CRCs left stale and made right again), and 4 bytes XOR 0xFF
          in each data block of the map (CRCs stale)
  walk    one bit flipped in a data block of the root folder, of a folder right
          below it (the top of the tree) or of their hierarchy and contents
          tables, and in the id of a row of those hierarchy tables, the block
          CRC left stale and made right
  bbt     one bit flipped in an entry of a block B-tree branch or leaf page,
          the page CRC left stale and made right
  rows    a contents table's row copied over another of its rows, or a
          hierarchy table's row made to name a node that is not there, the
          block CRC left stale and made right
  nbtpage node B-tree pages, leaf and branch: the page id in the trailer
          changed, the page type changed (both outside the page CRC), the
          level byte changed (CRC stale and made right), two entries swapped
          so the keys run out of order (CRC made right), one bit of an entry
          flipped (CRC stale and made right)
  bbtpage the same on block B-tree pages
  root4k  a byte XOR 0x2C and one random bit flipped in the root folder's
          property block of the 4096-byte-page file, CRC stale and made right
  oldfree older copies of node and block B-tree root and leaf pages planted
          in space the allocation map marks free, each with a lower, the same
          and a higher page id than the live page, signature and CRC right: a
          leaf copy's entries trade their blocks as an older version's would,
          a root copy comes with copies of the pages down to one leaf; the
          live root is then made unreadable (CRC broken, or entry count past
          the page with the CRC right), or the live leaf's CRC broken or its
          first entries zeroed (CRC right), so that the copy comes into play
  oldend  the same, the copies appended past the end the header names
  oldzero the same, the copies put into all-zero pages of the 4096-byte-page
          files
  dupkey  a leaf entry's key set to its neighbour's, page CRC made right
          (node and block B-tree leaves)
  history the file's own history: a root unreadable and a live leaf's CRC
          broken (node tree, block tree, both), so that older pages the file
          still holds come into play
  randroot a root page's body replaced by random bytes with its CRC right:
          entry count 3, entry size 120 and level 119, or all three random
  badfield one field of a B-tree page (node and block, leaf and branch)
          made impossible: entry size, entry count or level, page CRC made
          right and left stale
  olderused the file's own older leaf pages in used space (the map cannot
          tell them from live ones): the live leaf sharing their keys and the
          root given an impossible count, CRCs right and stale
  widespan a stray node leaf page with keys from 1 to 0xFFFFFF00 and the
          highest page id appended past the end, the header's end moved to
          include it; the root's count made impossible (CRC right, stale) or
          the live tree untouched
  foldprops a folder's data block in the node B-tree made the root folder's
          or another folder's, two folders' swapped (the root's and the top
          folder's among them), page CRCs right and stale
  hierrows a row of the root's or the top folder's hierarchy table made to
          name another folder, its row index re-sorted, block CRCs right and
          stale
  ctswap  two folders' contents tables swapped in the node B-tree, page CRCs
          right and stale
  header  header fields that do not change the layout (client version,
          platform bytes, reserved words, free-map bytes), header CRCs right
  items   damage inside items, block CRC right: attachment method unknown,
          embedded message method changed, data tree total size changed, a
          recipients, attachment or contents table's row matrix one row
          short, a string of odd length, a property value past its heap

Twelve more families (tails, childmove, rowindex in damage_pages.py; heaphdr,
propkeys, types, subnodes, recips, rtf, recur, tz, attachdata in
damage_items.py) damage B-tree pages' history and the insides of items; each
of their recipes starts with "[inconsistent]" or "[well-formed]", and
damage_camp.py runs them with each build's results kept on disk.

  damage_campaign.py run --bin [LABEL=]B [--bin ...] --fixtures DIR --work DIR
                         [--seed S] [--count N] [--leaf-count N] [--jobs J]
                         [--timeout S] [--families random,leaf,...]
                         [--per-kind N] [--results FILE] [--compare FILE]
                         [--progress]
  damage_campaign.py table FILE...
      prints the last table (per family and build) of earlier results files.
  damage_campaign.py make --fixtures DIR [--seed S] [--count N] [--leaf-count N]
                          [--per-kind N] --case ID --out FILE
      writes the damaged copy of one case (as listed by a run) to FILE.

A run whose output differs from the clean run's is "silent" when its exit
status is 0, or when an output file that changed, appeared or went missing is
not told: no WARNING or ERROR line that the clean run's log lacks stands in the
log's block of a folder that saved into that file's output folder (or of the
folder the clean run saved it from; when neither folder is in the log at all,
any new WARNING or ERROR line of the log tells it). A crash is an exit status of
128 or more, or sanitizer output; a hang is a run stopped after the timeout.
Every run with a log is also held against its counts and status lines: its
counts do not add up when a file's folder lines add to another number than its
total, the files to another number than the run's totals, more items are
accounted for (written, failed, skipped) than the clean file holds, or, where the
clean run writes one file per item, another number of item files is written
than items are counted; an ERROR line with exit status 0, and "look for ERROR"
with no ERROR line in the log, are counted too.

A second table gives per family (and per kind of damage in nbtpage, bbtpage
and root4k): files lost whole (exit 2, or "not loaded"/"not converted" at the
log's end, where the clean run converts), runs whose items accounted for
(written, failed, skipped) fall short of the clean file's items while the file
is not told lost ("understate") or pass them ("exceed"), WARNING lines with exit
status 0, crashes and hangs, silent runs, and the yield: items written of the
clean files' items. A third gives per family the three figures a repair is
held to: files lost whole, item files written that differ from the clean
file's (or are new) and that nothing tells by the rule above (exit status 0,
or no new WARNING/ERROR line where they were saved), and runs whose counts
pass the clean file's items.

The last table gives per family and build, side by side: files lost whole;
items not as in the clean file and counted whole: output items (a card of a
.vcf, an event, task or journal entry of a .ics, any other file whole) whose
masked content matches no item the clean run wrote into the same output folder
(so a numbering shift or a card missing from a shared .vcf is not one), in a
run that exits 0 or whose log holds no new WARNING/ERROR line on that item (its
entry found by title in the folder's block; where no entry is found, in the
folder's block); an item whose content the clean run wrote into another folder
is whole but moved, and counts unless its folder's block tells it. Then runs
whose written + failed + skipped pass the clean file's, and runs that exit 0
while any item of the clean file is not written as it is. Each failing case
follows, per build.

--per-kind N makes at most N cases per file and kind in the families made per
file (walk, bbt, rows, nbtpage, bbtpage, root4k, dupkey, history, randroot),
to fit a run into less time; the older-copy families are a fixed set per file.
"""

import argparse
import collections
import email.header
import hashlib
import multiprocessing
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import zlib
from concurrent.futures import ProcessPoolExecutor

LOG_NAME = "Detailed Conversion Report.txt"
ROOT_NAME = "Converted Data"
CUT_PERCENTS = (5, 10, 20, 30, 40, 50, 60, 70, 80, 99)
NAME_MAP_NID = 0x61
NAMEID_STREAM_ENTRY = 0x0003
ITEM_NID_TYPES = (0x02, 0x04, 0x08)  # folder, message, folder-associated message

# Decoding table of the permute encoding; a stored byte b reads back as DECODE[b].
DECODE = bytes.fromhex(
    "47f1b4e60b6a7248854e9eebe2f89453e0bba002e85a09abdbe3bac67cc310dd"
    "39059630f53760828cc9134a6b1df3fb8f2697ca911701c4322d6e3195ffd923"
    "d1005e79dc443b1a28c5615720903d83b943be67d2464276c06d5b7eb20f1629"
    "3ca903540dda5ddff6b7c762cd8d06d3695c86d614f7a56675acb1e94521700c"
    "879f74a4224c6fbf1f56aa2eb3783350b0a392bccf191ca763cb1e4d3e4b1b9b"
    "4fe7f0eead3ab55904ea40552551e57a893868527bfc27aed7bdfa07f4cc8e5f"
    "ef359c842b15d5773449b6120a7f7188fd9d18417d93d8582ccefe24afdeb836"
    "c8a180a69998a82f0e816573e4c2a28ad4e111d0088b2af2ed9a643fc16cf9ec")
ENCODED_ZERO = DECODE.index(0)


def ms_crc(data):
    """The file's CRC: zlib's table, initial value 0, no final inversion."""
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


# ---------------------------------------------------------------- the file

class Layout:
    """What the damage needs of a PST/OST: pages of both B-trees, the blocks,
    the node entries, and where the name map's bytes lie."""

    def __init__(self, data):
        self.data = data
        ver = struct.unpack_from("<H", data, 10)[0]
        if ver < 20:
            self.variant = "ansi"
        elif ver & 0xFFFC == 20:
            self.variant = "unicode"
        elif ver >= 36:
            self.variant = "4k"
        else:
            raise ValueError("unknown header version %d" % ver)
        if self.variant == "ansi":
            self.header_size = 512
            self.eof = struct.unpack_from("<I", data, 168)[0]
            self.nbt_root = struct.unpack_from("<II", data, 184)
            self.bbt_root = struct.unpack_from("<II", data, 192)
            self.crypt = data[461]
            self.page_size, self.trailer = 512, 496
            self.count_at, self.count_width, self.level_at = 496, 1, 499
            self.ptype_at, self.page_crc_at, self.page_crc_len = 500, 508, 500
            self.nbt_entry, self.bbt_entry, self.mid_entry = 16, 12, 12
            self.block_trailer = 12
            self.id_width = 4
        else:
            self.header_size = 568
            self.eof = struct.unpack_from("<Q", data, 184)[0]
            self.nbt_root = struct.unpack_from("<QQ", data, 216)
            self.bbt_root = struct.unpack_from("<QQ", data, 232)
            self.crypt = data[513]
            self.nbt_entry, self.bbt_entry, self.mid_entry = 32, 24, 24
            self.id_width = 8
            if self.variant == "unicode":
                self.page_size = 512
                self.count_at, self.count_width, self.level_at = 488, 1, 491
                self.ptype_at, self.page_crc_at, self.page_crc_len = 496, 500, 496
                self.block_trailer = 16
            else:
                self.page_size = 4096
                self.count_at, self.count_width, self.level_at = 4056, 2, 4061
                self.ptype_at, self.page_crc_at, self.page_crc_len = 4072, 4076, 4072
                self.block_trailer = 24
        self.nbt_leaves = []   # (file offset, entry count) of the node B-tree's leaf pages
        self.nbt_pages = []    # (file offset, entry count, level) of the node B-tree's pages
        self.bbt_pages = []    # (file offset, entry count, level) of the block B-tree's pages
        self.item_entries = [] # (page offset, entry index) of folders and messages
        self.page_ids = {}     # page offset -> the page's own id
        self.parent_of = {}    # page offset -> (parent page offset, entry index there)
        self.nodes = {}        # nid -> (data bid, subnode bid, parent nid)
        self.blocks = {}       # bid -> (offset, stored size, inflated size)
        self.node_at = {}      # nid -> (leaf page offset, entry index)
        self.leaf_keys = {}    # leaf page offset -> (first key, last key), both trees
        self._walk(self.nbt_root[1], 0x81, self._nbt_leaf, set())
        self._walk(self.bbt_root[1], 0x80, self._bbt_leaf, set())

    def _page(self, ib, ptype):
        if ib + self.page_size > len(self.data) or ib % 512:
            return None
        page = self.data[ib:ib + self.page_size]
        if page[self.ptype_at] != ptype or page[self.ptype_at + 1] != ptype:
            return None
        return page

    def page_keys(self, page, ptype):
        """The keys of a leaf page's entries, as many as its count says and
        its room holds."""
        width = self.nbt_entry if ptype == 0x81 else self.bbt_entry
        n = min(self._count(page), self.count_at // width)
        fmt = "<I" if self.variant == "ansi" else "<Q"
        keys = [struct.unpack_from(fmt, page, i * width)[0] for i in range(n)]
        return [k & 0xFFFFFFFF if ptype == 0x81 else k & ~1 for k in keys]

    def room(self, level, tree):
        """How many entries a page of the tree and level holds."""
        width = self.mid_entry if level else (self.nbt_entry if tree == "node" else self.bbt_entry)
        return self.count_at // width

    def size_at(self):
        """Where a page's entry size stands (after its count and its maximum)."""
        return self.count_at + 2 * self.count_width

    def _count(self, page):
        if self.count_width == 1:
            return page[self.count_at]
        return struct.unpack_from("<H", page, self.count_at)[0]

    def _walk(self, ib, ptype, on_leaf, seen):
        if ib in seen:
            return
        seen.add(ib)
        page = self._page(ib, ptype)
        if page is None:
            return
        count = self._count(page)
        at = self.page_id_at()
        self.page_ids[ib] = int.from_bytes(page[at:at + self.id_width], "little")
        if ptype == 0x80:
            self.bbt_pages.append((ib, count, page[self.level_at]))
        else:
            self.nbt_pages.append((ib, count, page[self.level_at]))
        if page[self.level_at] == 0:
            keys = self.page_keys(page, ptype)
            if keys:
                self.leaf_keys[ib] = (keys[0], keys[-1])
            on_leaf(ib, page, count)
            return
        fmt = "<III" if self.variant == "ansi" else "<QQQ"
        for i in range(min(count, len(page) // self.mid_entry)):
            _, _, child = struct.unpack_from(fmt, page, i * self.mid_entry)
            if child not in seen:
                self.parent_of.setdefault(child, (ib, i))
            self._walk(child, ptype, on_leaf, seen)

    def _nbt_leaf(self, ib, page, count):
        self.nbt_leaves.append((ib, count))
        for i in range(count):
            at = i * self.nbt_entry
            if self.variant == "ansi":
                nid, data, sub, parent = struct.unpack_from("<IIII", page, at)
            else:
                nid, data, sub, parent = struct.unpack_from("<IxxxxQQI", page, at)
            self.nodes[nid] = (data, sub, parent)
            self.node_at[nid] = (ib, i)
            if nid & 0x1F in ITEM_NID_TYPES:
                self.item_entries.append((ib, i))

    def _bbt_leaf(self, ib, page, count):
        for i in range(count):
            at = i * self.bbt_entry
            if self.variant == "ansi":
                bid, off, cb = struct.unpack_from("<IIH", page, at)
                inflated = cb
            else:
                bid, off, cb, inflated = struct.unpack_from("<QQHH", page, at)
                if self.variant == "unicode":
                    inflated = cb
            self.blocks[bid & ~1] = (off, cb, inflated)

    def nbt_entry_fields(self):
        """Byte positions within a node B-tree leaf entry that the reader uses."""
        if self.variant == "ansi":
            return list(range(16))
        return list(range(0, 4)) + list(range(8, 28))

    def nbt_block_id_low_bytes(self):
        """The two low bytes of an entry's data and subnode block ids: a flip
        there most often names another block of the file."""
        if self.variant == "ansi":
            return [4, 5, 8, 9]
        return [8, 9, 16, 17]

    def page_id_at(self):
        """Where a page's own id stands in it (in the trailer, outside the CRC)."""
        return 504 if self.variant in ("ansi", "unicode") else 4080

    def block_crc_at(self, bid):
        off, cb, _ = self.blocks[bid & ~1]
        if self.variant == "ansi":
            aligned = (cb + 75) & ~63
            return off + aligned - 4
        if self.variant == "unicode":
            aligned = (cb + 79) & ~63
            return off + aligned - 12
        aligned = (cb + 535) & 0x1FE00
        return off + aligned - 20

    def is_internal(self, bid):
        return bool(bid & 2)

    def external_blocks(self, bid):
        """The leaf (external) blocks of a data tree, in order."""
        if bid == 0 or (bid & ~1) not in self.blocks:
            return []
        if not self.is_internal(bid):
            return [bid & ~1]
        off, cb, _ = self.blocks[bid & ~1]
        raw = self.data[off:off + cb]
        if len(raw) < 8 or raw[0] != 1:
            return []
        count = struct.unpack_from("<H", raw, 2)[0]
        fmt = "<I" if self.variant == "ansi" else "<Q"
        out = []
        for i in range(count):
            at = 8 + i * self.id_width
            if at + self.id_width > len(raw):
                break
            out += self.external_blocks(struct.unpack_from(fmt, raw, at)[0])
        return out

    def subnode(self, bid, nid):
        """Data bid of a subnode, found through the subnode tree at bid."""
        if bid == 0 or (bid & ~1) not in self.blocks:
            return None
        off, cb, _ = self.blocks[bid & ~1]
        raw = self.data[off:off + cb]
        if len(raw) < 8 or raw[0] != 2:
            return None
        level, count = raw[1], struct.unpack_from("<H", raw, 2)[0]
        if self.variant == "ansi":
            start, leaf, mid, fmt = 4, 12, 8, "<I"
        else:
            start, leaf, mid, fmt = 8, 24, 16, "<Q"
        w = self.id_width
        for i in range(count):
            if level == 0:
                at = start + i * leaf
                if at + leaf > len(raw):
                    break
                if struct.unpack_from(fmt, raw, at)[0] & 0xFFFFFFFF == nid:
                    return struct.unpack_from(fmt, raw, at + w)[0]
            else:
                at = start + i * mid
                if at + mid > len(raw):
                    break
                found = self.subnode(struct.unpack_from(fmt, raw, at + w)[0], nid)
                if found is not None:
                    return found
        return None

    def decoded(self, bid):
        off, cb, _ = self.blocks[bid & ~1]
        raw = self.data[off:off + cb]
        if self.compressed(bid):
            try:
                raw = zlib.decompress(raw)
            except zlib.error:
                return b""
        if self.crypt == 1:
            raw = raw.translate(DECODE)
        return raw

    def page_crc(self, data, ib):
        """(offset, value) of a page's CRC over `data` as it stands."""
        return ib + self.page_crc_at, ms_crc(bytes(data[ib:ib + self.page_crc_len]))

    def stored(self, plain):
        """Bytes as the file stores them in a block (permute encoding)."""
        if self.crypt == 1:
            return bytes(DECODE.index(b) for b in plain)
        return bytes(plain)

    def table_rows(self, nid):
        """(block id, offset of the rows in the block, row width, row count) of
        a table's rows (those of the first data block where they lie in a
        subnode), or None."""
        tc = self.table(nid)
        return tc["rows"] if tc else None

    # ------------------------------------------------ heaps, properties, tables

    def write_plain(self, bid, offset, plain):
        """The op that writes plain bytes at an offset of a block's data."""
        return ("write", self.blocks[bid & ~1][0] + offset, self.stored(plain))

    def heap_alloc(self, heap, hid):
        """(block id, begin, end, bytes, offset of its page map entry, the
        block's allocation count, page map offset) of allocation hid of the
        heap whose data blocks are `heap`, or None."""
        index, block = (hid >> 5) & 0x7FF, hid >> 16
        if not hid or hid & 0x1F or block >= len(heap) or index == 0 or self.compressed(heap[block]):
            return None
        raw = self.decoded(heap[block])
        if len(raw) < 2:
            return None
        pagemap = struct.unpack_from("<H", raw, 0)[0]
        if pagemap + 4 > len(raw):
            return None
        count = struct.unpack_from("<H", raw, pagemap)[0]
        entry = pagemap + 4 + 2 * (index - 1)
        if index > count or entry + 4 > len(raw):
            return None
        begin, end = struct.unpack_from("<HH", raw, entry)
        if not begin <= end <= len(raw):
            return None
        return heap[block], begin, end, raw[begin:end], entry, count, pagemap

    def heap_of(self, data_bid, kind):
        heap = self.external_blocks(data_bid)
        if not heap or self.crypt not in (0, 1) or self.compressed(heap[0]):
            return None, None
        first = self.decoded(heap[0])
        if len(first) < 8 or first[2] != 0xEC or first[3] != kind:
            return None, None
        return heap, struct.unpack_from("<I", first, 4)[0]

    def bth(self, heap, hid):
        """(key size, entry size, records allocation) of a one-level BTH."""
        head = self.heap_alloc(heap, hid)
        if head is None or len(head[3]) < 8 or head[3][0] != 0xB5 or head[3][3] != 0:
            return None
        records = self.heap_alloc(heap, struct.unpack_from("<I", head[3], 4)[0])
        if records is None:
            return None
        return head[3][1], head[3][2], records

    def props(self, data_bid):
        """(heap, [(property id, type, value, block id, record offset)]) of a
        property context, or None."""
        heap, root = self.heap_of(data_bid, 0xBC)
        if heap is None:
            return None
        tree = self.bth(heap, root)
        if tree is None or tree[0] != 2 or tree[1] != 6:
            return None
        bid, begin, _, raw = tree[2][:4]
        return heap, [struct.unpack_from("<HHI", raw, 8 * k) + (bid, begin + 8 * k) for k in range(len(raw) // 8)]

    def subnodes(self, bid, seen=None):
        """nid -> (data bid, subnode bid) of a subnode tree."""
        out = {}
        seen = set() if seen is None else seen
        if bid == 0 or (bid & ~1) not in self.blocks or bid in seen:
            return out
        seen.add(bid)
        off, cb, _ = self.blocks[bid & ~1]
        raw = self.data[off:off + cb]
        if len(raw) < 8 or raw[0] != 2:
            return out
        level, count = raw[1], struct.unpack_from("<H", raw, 2)[0]
        w = self.id_width
        start = 4 if self.variant == "ansi" else 8
        width = 3 * w if level == 0 else 2 * w
        fmt = "<" + ("I" if w == 4 else "Q") * (3 if level == 0 else 2)
        for i in range(count):
            at = start + i * width
            if at + width > len(raw):
                break
            f = struct.unpack_from(fmt, raw, at)
            if level == 0:
                out[f[0] & 0xFFFFFFFF] = (f[1], f[2])
            else:
                out.update(self.subnodes(f[1], seen))
        return out

    def table(self, nid):
        node = self.nodes.get(nid)
        return self.table_of(node[0], node[1]) if node else None

    def table_of(self, data_bid, sub_bid):
        """A table's rows ((block id, offset, row width, row count)), the
        heap allocation holding them (None when they lie in a subnode) and
        its row index ((block id, offset, key size, entry size, records)),
        or None."""
        heap, root = self.heap_of(data_bid, 0x7C)
        if heap is None:
            return None
        info = self.heap_alloc(heap, root)
        if info is None or len(info[3]) < 22 or info[3][0] != 0x7C:
            return None
        width = struct.unpack_from("<H", info[3], 8)[0]
        index_hid, hnid = struct.unpack_from("<II", info[3], 10)
        if width < 8:
            return None
        out = {"rows": None, "rows alloc": None, "index": None}
        tree = self.bth(heap, index_hid) if index_hid else None
        if tree:
            bid, begin, _, raw = tree[2][:4]
            out["index"] = (bid, begin, tree[0], tree[1], raw)
        if hnid == 0:
            return out
        if hnid & 0x1F:
            data = self.subnodes(sub_bid).get(hnid, (0, 0))[0]
            leaves = self.external_blocks(data) if data else []
            if leaves and not self.compressed(leaves[0]):
                out["rows"] = (leaves[0], 0, width, self.blocks[leaves[0]][1] // width)
            return out
        rows = self.heap_alloc(heap, hnid)
        if rows is not None:
            out["rows"] = (rows[0], rows[1], width, len(rows[3]) // width)
            out["rows alloc"] = rows
        return out

    def compressed(self, bid):
        _, cb, inflated = self.blocks[bid & ~1]
        return cb != inflated

    def name_map(self):
        """(data blocks of the map, [(file offset, length)] of its entry
        stream), or None when the file has no map with entries. The stream is
        None when its bytes cannot be placed in the file (a compressed block)."""
        node = self.nodes.get(NAME_MAP_NID)
        if node is None:
            return None
        data_bid, sub_bid, _ = node
        heap = self.external_blocks(data_bid)
        if not heap:
            return None
        map_blocks = list(heap)
        first = self.decoded(heap[0])
        if len(first) < 12 or first[2] != 0xEC or first[3] != 0xBC:
            return None

        def allocation(hid):
            index, block = (hid >> 5) & 0x7FF, hid >> 16
            if block >= len(heap) or index == 0:
                return None
            raw = self.decoded(heap[block])
            pagemap = struct.unpack_from("<H", raw, 0)[0]
            if pagemap + 4 > len(raw):
                return None
            count = struct.unpack_from("<H", raw, pagemap)[0]
            if index > count:
                return None
            begin, end = struct.unpack_from("<HH", raw, pagemap + 4 + 2 * (index - 1))
            if not begin <= end <= len(raw):
                return None
            return heap[block], begin, end, raw[begin:end]

        root = allocation(struct.unpack_from("<I", first, 4)[0])
        if root is None or len(root[3]) < 8 or root[3][0] != 0xB5:
            return None
        key_size, entry_size, levels = root[3][1], root[3][2], root[3][3]
        if key_size != 2 or entry_size != 6 or levels != 0:
            return None
        records = allocation(struct.unpack_from("<I", root[3], 4)[0])
        if records is None:
            return None
        hnid = None
        for at in range(0, len(records[3]) - 7, 8):
            key, _, value = struct.unpack_from("<HHI", records[3], at)
            if key == NAMEID_STREAM_ENTRY:
                hnid = value
        if not hnid:
            return None
        if hnid & 0x1F == 0:
            place = allocation(hnid)
            if place is None or place[2] == place[1]:
                return None
            bid, begin, end, _ = place
            if self.compressed(bid):
                return map_blocks, None
            return map_blocks, [(self.blocks[bid][0] + begin, end - begin)]
        stream_bid = self.subnode(sub_bid, hnid)
        leaves = self.external_blocks(stream_bid) if stream_bid else []
        if not leaves:
            return None
        map_blocks += leaves
        if any(self.compressed(b) for b in leaves):
            return map_blocks, None
        return map_blocks, [(self.blocks[b][0], self.blocks[b][1]) for b in leaves]

    # ------------------------------------------------ space and page copies

    def allocation_map(self):
        """A function telling whether the map marks [offset, offset + length)
        all used (True), all free (False), or cannot say (None); None when the
        file keeps no valid maps. ANSI and Unicode keep a map page at 0x4400
        and every 0x3E000 bytes after it, a bit per 64 bytes; the 4096-byte
        variant keeps its map where the header's last-map field says, a bit
        per 512 bytes from the map page on. Bits run from the high one."""
        valid = self.data[200] if self.variant == "ansi" else self.data[248]
        if valid == 0:
            return None
        maps = []
        if self.variant == "4k":
            ib = struct.unpack_from("<Q", self.data, 192)[0]
            maps.append((ib, ib, 512, (self.ptype_at) * 8))
        else:
            skip = 4 if self.variant == "ansi" else 0
            ib = 0x4400
            while ib + self.page_size <= min(self.eof, len(self.data)):
                maps.append((ib, ib + skip, 64, 496 * 8))
                ib += 0x3E000
        for ib, _, _, _ in maps:
            if ib + self.page_size > len(self.data) or self.data[ib + self.ptype_at] != 0x84:
                return None

        def state(offset, length):
            seen = set()
            for ib, bits, slot, slots in maps:
                if offset < ib or offset + length > ib + slot * slots:
                    continue
                for i in range((offset - ib) // slot, (offset + length - ib + slot - 1) // slot):
                    seen.add((self.data[bits + (i >> 3)] >> (7 - (i & 7))) & 1)
                break
            return None if len(seen) != 1 else bool(seen.pop())
        return state

    def page_slots(self, pick_free, zero_only=False):
        """Page-aligned offsets below the end the header names where a page
        may be planted: space the map marks free (pick_free) or, with
        zero_only, all-zero pages (marked used or free by the map)."""
        state = self.allocation_map()
        out = []
        end = min(self.eof, len(self.data))
        start = (self.header_size + self.page_size - 1) // self.page_size * self.page_size
        zero = bytes(self.page_size)
        for ib in range(start, end - self.page_size + 1, self.page_size):
            if zero_only:
                if self.data[ib:ib + self.page_size] == zero:
                    out.append(ib)
            elif state is not None and state(ib, self.page_size) is False and pick_free:
                out.append(ib)
        return out

    def signature(self, ib, bid):
        ib ^= bid
        return ((ib >> 16) ^ ib) & 0xFFFF

    def page_bytes(self, ib):
        return bytearray(self.data[ib:ib + self.page_size])

    def seal(self, page, ib, page_id):
        """A page made right for offset ib: its id, signature and CRC."""
        at = self.page_id_at()
        page[at:at + self.id_width] = page_id.to_bytes(self.id_width, "little")
        struct.pack_into("<H", page, self.ptype_at + 2, self.signature(ib, page_id))
        struct.pack_into("<I", page, self.page_crc_at, ms_crc(bytes(page[:self.page_crc_len])))
        return bytes(page)

    def level_of(self, ib):
        return self.data[ib + self.level_at]

    def child_ref(self, page, i):
        """(bid, ib) of entry i of a branch page."""
        if self.variant == "ansi":
            _, bid, ib = struct.unpack_from("<III", page, i * self.mid_entry)
        else:
            _, bid, ib = struct.unpack_from("<QQQ", page, i * self.mid_entry)
        return bid, ib

    def set_child_ref(self, page, i, bid, ib):
        w = self.id_width
        at = i * self.mid_entry + w
        page[at:at + w] = bid.to_bytes(w, "little")
        page[at + w:at + 2 * w] = ib.to_bytes(w, "little")

    def root_of(self, tree):
        return (self.nbt_root if tree == "node" else self.bbt_root)[1]

    def next_page_id(self):
        at = 28 if self.variant == "ansi" else 32
        fmt = "<I" if self.variant == "ansi" else "<Q"
        return max(struct.unpack_from(fmt, self.data, at)[0], max(self.page_ids.values(), default=0) + 4)

    def older_leaf(self, ib, tree):
        """A copy of leaf page ib as an older version of it might read: two
        entries of one kind (messages first) trade the blocks they name, so
        each names the other's data."""
        page = self.page_bytes(ib)
        count = self._count(page)
        if tree == "node":
            kinds = collections.defaultdict(list)
            for i in range(count):
                nid = struct.unpack_from("<I", page, i * self.nbt_entry)[0]
                kinds[nid & 0x1F].append(i)
            order = [0x04, 0x08, 0x02, 0x0E, 0x0D]
            pair = next((kinds[k][:2] for k in order if len(kinds[k]) >= 2), None)
            if pair is None and count >= 2:
                pair = [count - 2, count - 1]
            if pair:
                a, b = (i * self.nbt_entry for i in pair)
                lo, hi = (4, 12) if self.variant == "ansi" else (8, 24)  # data and subnode bids
                page[a + lo:a + hi], page[b + lo:b + hi] = page[b + lo:b + hi], page[a + lo:a + hi]
        else:
            sizes = collections.defaultdict(list)
            w = self.id_width
            for i in range(count):
                sizes[bytes(page[i * self.bbt_entry + 2 * w:i * self.bbt_entry + 2 * w + 2])].append(i)
            pair = next((v[:2] for _, v in sorted(sizes.items()) if len(v) >= 2), None)
            if pair is None and count >= 2:
                pair = [count - 2, count - 1]
            if pair:
                a, b = (i * self.bbt_entry + w for i in pair)  # where the block lies
                page[a:a + w], page[b:b + w] = page[b:b + w], page[a:a + w]
        return page


# ---------------------------------------------------------------- cases

Case = collections.namedtuple("Case", "id family fixture recipe ops")
# ops: list of ("write", offset, bytes) | ("cut", length) | ("crc", bid)


def random_mutant(rng, layout, size):
    kind = rng.choice(("flip", "zero-byte", "zero-range", "random-run"))
    aimed = rng.random() < 0.5 and layout.blocks
    if aimed:
        bid = rng.choice(sorted(layout.blocks))
        off, cb, _ = layout.blocks[bid]
        if cb == 0 or off + cb > size:
            aimed = False
    if aimed:
        lo, hi = off, off + cb
        where = "in block 0x%x" % bid
    else:
        lo, hi = layout.header_size, size
        where = "past the header"
    at = rng.randrange(lo, hi)
    old = layout.data[at]
    if kind == "flip":
        bit = 1 << rng.randrange(8)
        return "byte %d XOR 0x%02x (%s)" % (at, bit, where), [("write", at, bytes([old ^ bit]))]
    if kind == "zero-byte":
        return "byte %d zeroed (%s)" % (at, where), [("write", at, b"\0")]
    length = min(rng.choice((2, 4, 8, 16, 64, 256, 1024, 4096)), hi - at)
    if kind == "zero-range":
        return "%d bytes zeroed at %d (%s)" % (length, at, where), [("write", at, bytes(length))]
    run = bytes(rng.randrange(256) for _ in range(min(length, 64)))
    return ("%d random bytes at %d (%s): %s" % (len(run), at, where, run.hex()),
            [("write", at, run)])


def leaf_flip(rng, layout):
    entries = [(ib, i) for ib, n in layout.nbt_leaves for i in range(n)]
    if not entries:
        return None
    if rng.random() < 0.5 and layout.item_entries:
        ib, entry = rng.choice(layout.item_entries)
        fields = layout.nbt_block_id_low_bytes()
    else:
        ib, entry = rng.choice(entries)
        fields = layout.nbt_entry_fields()
    at = ib + entry * layout.nbt_entry + rng.choice(fields)
    bit = 1 << rng.randrange(8)
    return ("byte %d XOR 0x%02x (node B-tree leaf page at %d, entry %d)" % (at, bit, ib, entry),
            [("write", at, bytes([layout.data[at] ^ bit]))])


def map_cases(rng, layout):
    found = layout.name_map()
    if found is None:
        return []
    blocks, stream = found
    cases = []
    fills = []
    if stream:
        where = ", ".join("%d+%d" % s for s in stream)
        fills.append(("as stored", 0))
        if layout.crypt == 1:
            fills.append(("as read", ENCODED_ZERO))
    for fill_name, fill in fills:
        writes = [("write", off, bytes([fill]) * n) for off, n in stream]
        touched = sorted({b for b in blocks
                          if any(layout.blocks[b][0] <= off < layout.blocks[b][0] + layout.blocks[b][1]
                                 for off, _ in stream)})
        label = "entry stream zeroed %s at %s" % (fill_name, where)
        cases.append((label + ", block CRCs stale", writes))
        cases.append((label + ", block CRCs made right",
                      writes + [("crc", b) for b in touched]))
    xors = []
    for b in blocks:
        off, cb, _ = layout.blocks[b]
        if cb < 4:
            continue
        at = off + rng.randrange(cb - 3)
        xors.append(("write", at, bytes(x ^ 0xFF for x in layout.data[at:at + 4])))
    if xors:
        cases.append(("4 bytes XOR 0xFF in each of the map's %d data blocks at %s, CRCs stale"
                      % (len(xors), ", ".join(str(op[1]) for op in xors)), xors))
    return cases


ROOT_FOLDER_NID = 0x122


def start_nodes(layout):
    """The nodes where the folder walk starts: the root folder and the top of
    the folder tree (of the folders right below the root, the one with the most
    folders below it; the others, such as the search root, are not read), with
    their hierarchy and contents tables."""
    below = collections.defaultdict(list)
    for n, (_, _, parent) in layout.nodes.items():
        if n & 0x1F == 0x02 and n != parent:
            below[parent].append(n)

    def folders_under(n, seen):
        if n in seen:
            return 0
        seen.add(n)
        return sum(1 + folders_under(c, seen) for c in below[n])

    tops = sorted(below[ROOT_FOLDER_NID], key=lambda n: (-folders_under(n, set()), n))
    folders = [ROOT_FOLDER_NID] + tops[:1]
    nodes = []
    for f in folders:
        for n in (f, (f & ~0x1F) | 0x0D, (f & ~0x1F) | 0x0E):
            if n in layout.nodes and layout.nodes[n][0]:
                nodes.append(n)
    return nodes


def walk_cases(rng, layout, per_kind):
    """Single bits flipped in the data blocks of the root folder, the top of
    the tree and their tables, with the block CRC left stale and made right."""
    blocks = []
    for n in start_nodes(layout):
        for b in layout.external_blocks(layout.nodes[n][0]):
            off, cb, _ = layout.blocks[b]
            if cb and off + cb <= len(layout.data) and not layout.compressed(b):
                blocks.append((n, b))
    cases = []
    # A bit of a row's id in the hierarchy tables where the walk starts.
    tables = [(n, rows) for n in start_nodes(layout) if n & 0x1F == 0x0D for rows in [layout.table_rows(n)] if rows]
    for _ in range(per_kind // 2 if tables else 0):
        n, (bid, begin, width, count) = rng.choice(tables)
        row = rng.randrange(count)
        at = layout.blocks[bid][0] + begin + row * width + rng.randrange(4)
        bit = 1 << rng.randrange(8)
        op = ("write", at, bytes([layout.data[at] ^ bit]))
        label = "byte %d XOR 0x%02x (id of row %d of hierarchy table 0x%x)" % (at, bit, row, n)
        cases.append((label + ", CRC stale", [op]))
        cases.append((label + ", CRC made right", [op, ("crc", bid)]))
    if not blocks:
        return cases
    for _ in range(per_kind):
        n, b = rng.choice(blocks)
        off, cb, _ = layout.blocks[b]
        at, bit = off + rng.randrange(cb), 1 << rng.randrange(8)
        op = ("write", at, bytes([layout.data[at] ^ bit]))
        label = "byte %d XOR 0x%02x (block 0x%x of node 0x%x)" % (at, bit, b, n)
        cases.append((label + ", CRC stale", [op]))
        cases.append((label + ", CRC made right", [op, ("crc", b)]))
    return cases


def bbt_cases(rng, layout, per_kind):
    """One bit of a block B-tree page's entry flipped, in branch and in leaf
    pages, with the page CRC left stale and made right."""
    cases = []
    for level_kind, pick in (("branch", lambda lv: lv > 0), ("leaf", lambda lv: lv == 0)):
        pages = [(ib, n, lv) for ib, n, lv in layout.bbt_pages if pick(lv) and n]
        if not pages:
            continue
        for _ in range(per_kind):
            ib, n, lv = rng.choice(pages)
            width = layout.mid_entry if lv else layout.bbt_entry
            entry = rng.randrange(n)
            at = ib + entry * width + rng.randrange(width)
            bit = 1 << rng.randrange(8)
            op = ("write", at, bytes([layout.data[at] ^ bit]))
            label = "byte %d XOR 0x%02x (block B-tree %s page at %d, entry %d)" % (at, bit, level_kind, ib, entry)
            cases.append((label + ", page CRC stale", [op]))
            cases.append((label + ", page CRC made right", [op, ("pagecrc", ib)]))
    return cases


def page_cases(rng, layout, per_kind, tree):
    """Damage to whole B-tree pages, leaf and branch: the page's own id in the
    trailer changed; the page type changed (both trailer bytes, or the first
    alone: the trailer lies outside the CRC, so one copy each); the level byte
    changed, CRC stale and made right; two neighbouring entries swapped so the
    keys run out of order, CRC made right; one bit of an entry flipped, CRC
    stale and made right. Each recipe starts with "<level> <kind>:"."""
    pages_all = layout.nbt_pages if tree == "node" else layout.bbt_pages
    ptype = 0x81 if tree == "node" else 0x80
    leaf_width = layout.nbt_entry if tree == "node" else layout.bbt_entry
    id_at, id_len = layout.page_id_at(), 4 if layout.variant == "ansi" else 8
    cases = []

    def flip(at, bit):
        return ("write", at, bytes([layout.data[at] ^ bit]))

    for level_kind, pick in (("branch", lambda lv: lv > 0), ("leaf", lambda lv: lv == 0)):
        pages = [(ib, n, lv) for ib, n, lv in pages_all if pick(lv) and n]
        if not pages:
            continue
        where = lambda ib: "%s B-tree %s page at %d" % (tree, level_kind, ib)
        for _ in range(per_kind):
            ib, n, lv = rng.choice(pages)
            at, bit = ib + id_at + rng.randrange(2), 1 << rng.randrange(8)
            old = int.from_bytes(layout.data[ib + id_at:ib + id_at + id_len], "little")
            cases.append(("%s page id: byte %d XOR 0x%02x (%s, id 0x%x), outside the CRC"
                          % (level_kind, at, bit, where(ib), old), [flip(at, bit)]))
        ib, n, lv = rng.choice(pages)
        other = ptype ^ 1
        cases.append(("%s page type: both type bytes 0x%02x -> 0x%02x (%s), outside the CRC"
                      % (level_kind, ptype, other, where(ib)),
                      [("write", ib + layout.ptype_at, bytes([other, other]))]))
        ib, n, lv = rng.choice(pages)
        cases.append(("%s page type: first type byte 0x%02x -> 0x%02x (%s), outside the CRC"
                      % (level_kind, ptype, other, where(ib)), [("write", ib + layout.ptype_at, bytes([other]))]))
        ib, n, lv = rng.choice(pages)
        level = 1 if lv == 0 else 0
        op = ("write", ib + layout.level_at, bytes([level]))
        label = "%s page level: %d -> %d (%s)" % (level_kind, lv, level, where(ib))
        cases.append((label + ", page CRC stale", [op]))
        cases.append((label + ", page CRC made right", [op, ("pagecrc", ib)]))
        swappable = [(ib, n, lv) for ib, n, lv in pages if n >= 2]
        for _ in range(per_kind if swappable else 0):
            ib, n, lv = rng.choice(swappable)
            width = layout.mid_entry if lv else leaf_width
            i = rng.randrange(n - 1)
            a, b = ib + i * width, ib + (i + 1) * width
            swapped = layout.data[b:b + width] + layout.data[a:a + width]
            cases.append(("%s keys out of order: entries %d and %d swapped (%s), page CRC made right"
                          % (level_kind, i, i + 1, where(ib)), [("write", a, swapped), ("pagecrc", ib)]))
        for _ in range(per_kind):
            ib, n, lv = rng.choice(pages)
            width = layout.mid_entry if lv else leaf_width
            entry = rng.randrange(n)
            at, bit = ib + entry * width + rng.randrange(width), 1 << rng.randrange(8)
            label = "%s entry bit: byte %d XOR 0x%02x (%s, entry %d)" % (level_kind, at, bit, where(ib), entry)
            cases.append((label + ", page CRC stale", [flip(at, bit)]))
            cases.append((label + ", page CRC made right", [flip(at, bit), ("pagecrc", ib)]))
    return cases


def nbtpage_cases(rng, layout, per_kind):
    return page_cases(rng, layout, per_kind, "node")


def bbtpage_cases(rng, layout, per_kind):
    return page_cases(rng, layout, per_kind, "block")


ROOT4K_FIXTURE = "pstextractortest@outlook.com.ost"


def root4k_cases(rng, layout, per_kind):
    """Bits of the root folder's property block (its stored bytes, compressed
    or not) flipped: a byte XOR 0x2C and one random bit, CRC stale and made
    right. Only for the 4096-byte-page file named above."""
    node = layout.nodes.get(ROOT_FOLDER_NID)
    blocks = [b for b in layout.external_blocks(node[0]) if layout.blocks[b][1]] if node else []
    cases = []
    for mask_kind in ("XOR 0x2C", "one bit"):
        for _ in range(per_kind if blocks else 0):
            b = rng.choice(blocks)
            off, cb, _ = layout.blocks[b]
            at = off + rng.randrange(cb)
            x = 0x2C if mask_kind == "XOR 0x2C" else 1 << rng.randrange(8)
            op = ("write", at, bytes([layout.data[at] ^ x]))
            label = "%s: byte %d XOR 0x%02x (block 0x%x of the root folder 0x%x, %s)" % (
                mask_kind, at, x, b, ROOT_FOLDER_NID, "compressed" if layout.compressed(b) else "stored")
            cases.append((label + ", CRC stale", [op]))
            cases.append((label + ", CRC made right", [op, ("crc", b)]))
    return cases


def row_cases(rng, layout, per_kind):
    """Table rows copied over another row of their table (contents tables), or
    a row's id changed to one no node has (hierarchy tables), block CRC stale
    and made right."""
    cases = []
    tables = {0x0E: [], 0x0D: []}
    for n in sorted(layout.nodes):
        if n & 0x1F in tables:
            rows = layout.table_rows(n)
            if rows and rows[3] >= (2 if n & 0x1F == 0x0E else 1):
                tables[n & 0x1F].append((n, rows))
    for _ in range(per_kind):
        if tables[0x0E]:
            n, (bid, begin, width, count) = rng.choice(tables[0x0E])
            src, dst = rng.sample(range(count), 2)
            plain = layout.decoded(bid)[begin + src * width:begin + (src + 1) * width]
            at = layout.blocks[bid][0] + begin + dst * width
            op = ("write", at, layout.stored(plain))
            label = "contents table 0x%x: row %d copied over row %d" % (n, src, dst)
            cases.append((label + ", CRC stale", [op]))
            cases.append((label + ", CRC made right", [op, ("crc", bid)]))
        if tables[0x0D]:
            n, (bid, begin, width, count) = rng.choice(tables[0x0D])
            row = rng.randrange(count)
            unknown = (max(layout.nodes) & ~0x1F) + 0x20 * rng.randrange(1, 64) + 0x02
            while unknown in layout.nodes:
                unknown += 0x20
            at = layout.blocks[bid][0] + begin + row * width
            op = ("write", at, layout.stored(struct.pack("<I", unknown & 0xFFFFFFFF)))
            label = "hierarchy table 0x%x: row %d names node 0x%x, which is not there" % (n, row, unknown)
            cases.append((label + ", CRC stale", [op]))
            cases.append((label + ", CRC made right", [op, ("crc", bid)]))
    return cases


# ------------------------------------------------ older pages, keys, history, random roots

OLDER_PLACES = {"oldfree": "in space the allocation map marks free",
                "oldend": "past the end the header names",
                "oldzero": "in zero bytes of the 4096-byte-page file"}


def unreadable(rng, layout, ib, what):
    """Ops that make the live page at ib unreadable: its CRC broken, or its
    entry count past what the page holds with the CRC made right."""
    if rng.random() < 0.5:
        at = ib + layout.page_crc_at
        return "%s CRC broken" % what, [("write", at, bytes([layout.data[at] ^ 0xFF]))]
    top = b"\xff" if layout.count_width == 1 else b"\xff\xff"
    return ("%s entry count 0x%s, CRC right" % (what, top.hex()),
            [("write", ib + layout.count_at, top), ("pagecrc", ib)])


def older_cases(rng, layout, place):
    """Older copies of live pages planted where no live page lies, each with
    a lower, the same and a higher page id than the live page, signature and
    CRC right. A leaf copy's entries trade their blocks as an older version's
    would; a root copy comes with copies of the pages down to one of its
    leaves, each pointing at the next. The live page is then made unreadable
    (root), or its CRC broken or its first entries zeroed (leaf), so that the
    copy comes into play."""
    if place == "oldzero":
        if layout.variant != "4k":
            return []
        slots = layout.page_slots(False, zero_only=True)
    elif place == "oldfree":
        slots = layout.page_slots(True)
    else:
        end = max(layout.eof, len(layout.data))
        slots = [(end + layout.page_size - 1) // layout.page_size * layout.page_size + k * layout.page_size
                 for k in range(8)]
    if not slots:
        return []
    state = layout.allocation_map()
    cases = []
    for tree in ("node", "block"):
        pages = layout.nbt_pages if tree == "node" else layout.bbt_pages
        leaves = [ib for ib, n, lv in pages if lv == 0 and n >= 2]
        root = layout.root_of(tree)
        if not leaves or root not in layout.page_ids:
            continue
        for kind in ("root", "leaf"):
            for relation in ("lower", "equal", "higher"):
                leaf = rng.choice(leaves)
                path = [leaf]
                while kind == "root" and path[0] != root and path[0] in layout.parent_of:
                    path.insert(0, layout.parent_of[path[0]][0])
                if kind == "root" and path[0] != root:
                    continue
                if place == "oldend":
                    where = slots[:len(path)]
                else:
                    if len(slots) < len(path):
                        continue
                    start = rng.randrange(len(slots) - len(path) + 1)
                    where = slots[start:start + len(path)]
                ops, refs, ids = [], None, []
                for depth in range(len(path) - 1, -1, -1):
                    live, at = path[depth], where[depth]
                    live_id = layout.page_ids[live]
                    if relation == "equal":
                        pid = live_id
                    elif relation == "higher":
                        pid = layout.next_page_id() + 4 * depth
                    else:
                        pid = live_id - 4
                        while pid in layout.page_ids.values() and pid > 4:
                            pid -= 4
                        pid = max(pid, 4)
                    if depth == len(path) - 1:
                        page = layout.older_leaf(live, tree)
                    else:
                        page = layout.page_bytes(live)
                        layout.set_child_ref(page, layout.parent_of[path[depth + 1]][1], refs[0], refs[1])
                    ops.append(("write", at, layout.seal(page, at, pid)))
                    refs = (pid, at)
                    ids.append("0x%x at 0x%x (live 0x%x at 0x%x)" % (pid, at, live_id, live))
                if kind == "root":
                    why, damage = unreadable(rng, layout, root, "live root")
                else:
                    pick = rng.randrange(3)
                    if pick == 0:
                        at = leaf + layout.page_crc_at
                        why, damage = "live leaf CRC broken", [("write", at, bytes([layout.data[at] ^ 0xFF]))]
                    elif pick == 1:
                        width = layout.nbt_entry if tree == "node" else layout.bbt_entry
                        why = "live leaf's first two entries zeroed, CRC right"
                        damage = [("write", leaf, bytes(2 * width)), ("pagecrc", leaf)]
                    else:
                        why, damage = unreadable(rng, layout, root, "live root")
                used = ""
                if place == "oldzero" and state is not None:
                    used = ", the map marks it %s" % ("used" if state(where[0], layout.page_size) else "free")
                cases.append(("%s %s %s id: older copy of the %s B-tree %s planted %s%s: %s; %s"
                              % (tree, kind, relation, tree, kind, OLDER_PLACES[place], used,
                                 ", ".join(reversed(ids)), why), ops + damage))
    return cases


def dupkey_cases(rng, layout, per_kind):
    """A leaf entry's key set to its neighbour's (the one before or after),
    the page CRC made right, in node and block B-tree leaves."""
    cases = []
    for tree, pages, width in (("node", layout.nbt_pages, layout.nbt_entry),
                               ("block", layout.bbt_pages, layout.bbt_entry)):
        leaves = [(ib, n) for ib, n, lv in pages if lv == 0 and n >= 2]
        for _ in range(per_kind if leaves else 0):
            ib, n = rng.choice(leaves)
            i = rng.randrange(n)
            j = i - 1 if i == n - 1 or (i > 0 and rng.random() < 0.5) else i + 1
            key = 4 if layout.variant == "ansi" else 8
            src = layout.data[ib + j * width:ib + j * width + key]
            cases.append(("%s leaf key: entry %d's key set to entry %d's (%s B-tree leaf at %d), page CRC made right"
                          % (tree, i, j, tree, ib), [("write", ib + i * width, src), ("pagecrc", ib)]))
    return cases


def history_cases(rng, layout, per_kind):
    """The file's own history: a root unreadable and a live leaf's CRC broken,
    so that older pages the file still holds come into play. The recipe says
    how many pages of the tree's type lie outside the live tree."""
    cases = []
    state = layout.allocation_map()
    live = set(layout.page_ids)
    found = {}
    for tree, ptype in (("node", 0x81), ("block", 0x80)):
        free = other = 0
        for ib in range(0, min(layout.eof, len(layout.data)) - layout.page_size + 1, 512):
            if ib in live or layout.data[ib + layout.ptype_at] != ptype or layout.data[ib + layout.ptype_at + 1] != ptype:
                continue
            if struct.unpack_from("<I", layout.data, ib + layout.page_crc_at)[0] != ms_crc(
                    bytes(layout.data[ib:ib + layout.page_crc_len])):
                continue
            if state is not None and state(ib, layout.page_size) is False:
                free += 1
            else:
                other += 1
        found[tree] = "the file holds %d other %s B-tree pages in free space, %d elsewhere" % (free, tree, other)
    for _ in range(per_kind):
        for trees in (("node",), ("block",), ("node", "block")):
            ops, whys = [], []
            for tree in trees:
                pages = layout.nbt_pages if tree == "node" else layout.bbt_pages
                leaves = [ib for ib, n, lv in pages if lv == 0 and ib != layout.root_of(tree)]
                why, damage = unreadable(rng, layout, layout.root_of(tree), "%s root" % tree)
                ops += damage
                whys.append(why)
                if leaves:
                    leaf = rng.choice(leaves)
                    at = leaf + layout.page_crc_at
                    ops.append(("write", at, bytes([layout.data[at] ^ 0xFF])))
                    whys.append("%s leaf at %d CRC broken" % (tree, leaf))
                whys.append(found[tree])
            cases.append(("%s: %s" % ("+".join(trees), "; ".join(whys)), ops))
    return cases


def randroot_cases(rng, layout, per_kind):
    """A root page's body replaced by random bytes with its CRC right: entry
    count 3, entry size 120 and level 119, or all three random; the type,
    id and signature kept."""
    cases = []
    for tree in ("node", "block"):
        ib = layout.root_of(tree)
        if ib not in layout.page_ids:
            continue
        for fields in ("count 3, entry size 120, level 119",) * per_kind + ("random count, entry size, level",):
            page = layout.page_bytes(ib)
            page[:layout.count_at] = bytes(rng.randrange(256) for _ in range(layout.count_at))
            if fields.startswith("count 3"):
                count, size, level = 3, 120, 119
            else:
                count = rng.randrange(256 if layout.count_width == 1 else 65536)
                size, level = rng.randrange(256), rng.randrange(256)
            page[layout.count_at:layout.count_at + layout.count_width] = count.to_bytes(layout.count_width, "little")
            page[layout.count_at + 2 * layout.count_width] = size
            page[layout.level_at] = level
            cases.append(("%s root: random bytes at %d, %s (%d, %d, %d), page CRC made right"
                          % (tree, ib, fields, count, size, level),
                          [("write", ib, layout.seal(page, ib, layout.page_ids[ib]))]))
    return cases


# ------------------------------------------------ pages with one impossible field

def badfield_cases(rng, layout, per_kind):
    """One field of a B-tree page made impossible, the rest of the page as
    it was: the entry size (1, or one more than the variant's), the entry
    count (one past the page's room, or the field's highest value) or the
    level (0x7F), in node and block B-tree leaf and branch pages (the root
    among them), page CRC made right and left stale."""
    cases = []
    top = 0xFF if layout.count_width == 1 else 0xFFFF
    for tree, pages in (("node", layout.nbt_pages), ("block", layout.bbt_pages)):
        for level_kind, pick in (("branch", lambda lv: lv > 0), ("leaf", lambda lv: lv == 0)):
            found = [(ib, n, lv) for ib, n, lv in pages if pick(lv) and n]
            if not found:
                continue
            for _ in range(per_kind):
                ib, n, lv = rng.choice(found)
                root = " (the root)" if ib == layout.root_of(tree) else ""
                size = layout.data[ib + layout.size_at()]
                room = layout.room(lv, tree)
                fields = (
                    ("entry size", layout.size_at(), rng.choice((1, size + 1)).to_bytes(1, "little"),
                     "%d" % size),
                    ("entry count", layout.count_at,
                     rng.choice((room + 1, top)).to_bytes(layout.count_width, "little"), "%d" % n),
                    ("level", layout.level_at, bytes([0x7F]), "%d" % lv))
                for field, at, value, old in fields:
                    op = ("write", ib + at, value)
                    label = "%s %s %s: %s -> %d (%s B-tree %s page at 0x%x%s, room %d)" % (
                        tree, level_kind, field, old, int.from_bytes(value, "little"), tree, level_kind, ib,
                        root, room)
                    cases.append((label + ", page CRC right", [op, ("pagecrc", ib)]))
                    cases.append((label + ", page CRC stale", [op]))
    return cases


# ------------------------------------------------ the file's own older pages in used space

def stray_pages(layout, ptype):
    """Pages of the type with a right CRC that the live tree does not reach,
    with the map's word on their space (True used, False free, None unknown)."""
    state = layout.allocation_map()
    live = set(layout.page_ids)
    out = []
    for ib in range(0, min(layout.eof, len(layout.data)) - layout.page_size + 1, layout.page_size):
        if ib in live or layout.data[ib + layout.ptype_at] != ptype or layout.data[ib + layout.ptype_at + 1] != ptype:
            continue
        if struct.unpack_from("<I", layout.data, ib + layout.page_crc_at)[0] != ms_crc(
                bytes(layout.data[ib:ib + layout.page_crc_len])):
            continue
        out.append((ib, None if state is None else state(ib, layout.page_size)))
    return out


def olderused_cases(rng, layout, per_kind):
    """Leaf pages the file still holds from an older version of a tree, in
    space the map marks used (or, where the file has none there, one in free
    space): the live leaf whose keys they share and the
    root are given an impossible entry count (one past the room, and three
    past it), CRCs made right and left stale, so that only the older copy
    holds those keys whole."""
    cases = []
    for tree, ptype in (("node", 0x81), ("block", 0x80)):
        root = layout.root_of(tree)
        if root not in layout.page_ids:
            continue
        leaves = [ib for ib, _, lv in (layout.nbt_pages if tree == "node" else layout.bbt_pages)
                  if lv == 0 and ib != root and ib in layout.leaf_keys]
        older = []
        for ib, used in stray_pages(layout, ptype):
            page = layout.data[ib:ib + layout.page_size]
            if page[layout.level_at] != 0:
                continue
            keys = layout.page_keys(page, ptype)
            if not keys:
                continue
            lives = [lv for lv in leaves if layout.leaf_keys[lv][0] <= keys[-1] and keys[0] <= layout.leaf_keys[lv][1]]
            if lives:
                older.append((ib, keys, lives, {True: "used", False: "free", None: "no map"}[used]))
        if not older:
            continue
        root_level = layout.level_of(root)
        # Those in used space first: the map cannot tell them from live pages.
        older.sort(key=lambda o: o[3] != "used")
        used = [o for o in older if o[3] == "used"]
        picked = rng.sample(used, min(per_kind, len(used)))
        rest = [o for o in older if o[3] != "used"]
        if not picked:
            picked = rng.sample(rest, min(1, len(rest)))
        for ib, keys, lives, space in picked:
            live = rng.choice(lives)
            pid = int.from_bytes(layout.data[ib + layout.page_id_at():ib + layout.page_id_at() + layout.id_width],
                                 "little")
            leaf_count = layout.room(0, tree) + 1
            root_count = layout.room(root_level, tree) + 3
            ops = [("write", live + layout.count_at, leaf_count.to_bytes(layout.count_width, "little")),
                   ("write", root + layout.count_at, root_count.to_bytes(layout.count_width, "little"))]
            label = ("%s: older leaf page id 0x%x at 0x%x (keys 0x%x-0x%x, map: %s) under live leaf at 0x%x "
                     "(id 0x%x); live leaf count -> %d, root at 0x%x count -> %d"
                     % (tree, pid, ib, keys[0], keys[-1], space, live, layout.page_ids[live], leaf_count, root,
                        root_count))
            cases.append((label + ", page CRCs right", ops + [("pagecrc", live), ("pagecrc", root)]))
            cases.append((label + ", page CRCs stale", ops))
    return cases


# ------------------------------------------------ a page spanning every key

def widespan_cases(rng, layout, per_kind):
    """A stray node B-tree leaf page appended past the end, its keys running
    from 1 to 0xFFFFFF00 and its page id above every other, signature and
    CRC right, the header's end moved to include it (header CRCs right); the
    live root alone, with its entry count made impossible (CRC right and
    stale), or untouched."""
    root = layout.root_of("node")
    if root not in layout.page_ids:
        return []
    end = max(layout.eof, len(layout.data))
    at = (end + layout.page_size - 1) // layout.page_size * layout.page_size
    page = bytearray(layout.page_size)
    w = layout.nbt_entry
    for i, nid in enumerate((1, 0xFFFFFF00)):
        struct.pack_into("<I", page, i * w, nid)
    page[layout.count_at:layout.count_at + layout.count_width] = (2).to_bytes(layout.count_width, "little")
    room = layout.room(0, "node")
    page[layout.count_at + layout.count_width:layout.count_at + 2 * layout.count_width] = \
        room.to_bytes(layout.count_width, "little")
    page[layout.size_at()] = w
    page[layout.level_at] = 0
    page[layout.ptype_at] = page[layout.ptype_at + 1] = 0x81
    pid = max(0x100000, layout.next_page_id() + 0x100000)
    stray = layout.seal(page, at, pid)
    eof_at, fmt = (168, "<I") if layout.variant == "ansi" else (184, "<Q")
    base = [("write", at, stray), ("write", eof_at, struct.pack(fmt, at + layout.page_size))]
    label = ("node leaf page id 0x%x appended at 0x%x, keys 0x1-0xFFFFFF00, header end -> 0x%x"
             % (pid, at, at + layout.page_size))
    count = layout.room(layout.level_of(root), "node") + 3
    damage = [("write", root + layout.count_at, count.to_bytes(layout.count_width, "little"))]
    why = "; root at 0x%x count -> %d" % (root, count)
    return [(label + why + ", page CRC right", base + damage + [("pagecrc", root), ("headercrc",)]),
            (label + why + ", page CRC stale", base + damage + [("headercrc",)]),
            (label + "; live tree untouched", base + [("headercrc",)])]


# ------------------------------------------------ folders, hierarchy rows, contents tables

def data_bid_at(layout, nid):
    """(file offset, width) of the data block id in node nid's leaf entry."""
    ib, i = layout.node_at[nid]
    return ib + i * layout.nbt_entry + layout.id_width, layout.id_width


def set_data_bid(layout, nid, bid):
    at, w = data_bid_at(layout, nid)
    return [("write", at, bid.to_bytes(w, "little"))], layout.node_at[nid][0]


def folders_with_items(layout):
    """Folders (not the root) and the rows of their contents tables."""
    out = []
    for n in sorted(layout.nodes):
        if n & 0x1F != 0x02 or n == ROOT_FOLDER_NID or not layout.nodes[n][0]:
            continue
        rows = layout.table_rows((n & ~0x1F) | 0x0E)
        out.append((n, rows[3] if rows else 0))
    return out


def with_crcs(label, ops, pages):
    pages = sorted(set(pages))
    return [(label + ", page CRC%s right" % ("s" if len(pages) > 1 else ""),
             ops + [("pagecrc", p) for p in pages]),
            (label + ", page CRC%s stale" % ("s" if len(pages) > 1 else ""), ops)]


def foldprops_cases(rng, layout, per_kind):
    """A folder given another node's properties in the node B-tree: a folder
    with items given the root folder's data block, or another folder's, and
    two folders' data blocks swapped (among them the root's and the top
    folder's), page CRCs made right and left stale."""
    if ROOT_FOLDER_NID not in layout.node_at:
        return []
    folders = folders_with_items(layout)
    full = [n for n, rows in folders if rows] or [n for n, _ in folders]
    if not full:
        return []
    cases = []
    root_bid = layout.nodes[ROOT_FOLDER_NID][0]
    for _ in range(per_kind):
        x = rng.choice(full)
        ops, page = set_data_bid(layout, x, root_bid)
        cases += with_crcs("folder 0x%x given the root folder's data block 0x%x" % (x, root_bid), ops, [page])
        others = [n for n, _ in folders if n != x and layout.nodes[n][0] != layout.nodes[x][0]]
        if others:
            y = rng.choice(others)
            ops, page = set_data_bid(layout, x, layout.nodes[y][0])
            cases += with_crcs("folder 0x%x given folder 0x%x's data block 0x%x" % (x, y, layout.nodes[y][0]),
                               ops, [page])
            a, pa = set_data_bid(layout, x, layout.nodes[y][0])
            b, pb = set_data_bid(layout, y, layout.nodes[x][0])
            cases += with_crcs("folders 0x%x and 0x%x's data blocks swapped" % (x, y), a + b, [pa, pb])
    tops = [n for n in start_nodes(layout) if n & 0x1F == 0x02 and n != ROOT_FOLDER_NID]
    if tops:
        t = tops[0]
        a, pa = set_data_bid(layout, ROOT_FOLDER_NID, layout.nodes[t][0])
        b, pb = set_data_bid(layout, t, root_bid)
        cases += with_crcs("the root folder's and the top folder 0x%x's data blocks swapped" % t, a + b, [pa, pb])
    return cases


def ctswap_cases(rng, layout, per_kind):
    """Two folders' contents tables swapped: the data block ids of their
    contents-table nodes traded in the node B-tree, page CRCs made right and
    left stale; one of the two holds rows."""
    tables = []
    for n, rows in folders_with_items(layout):
        t = (n & ~0x1F) | 0x0E
        if t in layout.node_at and layout.nodes[t][0]:
            tables.append((t, rows))
    full = [t for t, rows in tables if rows]
    cases = []
    for _ in range(per_kind if full else 0):
        a = rng.choice(full)
        others = [t for t, _ in tables if t != a and layout.nodes[t][0] != layout.nodes[a][0]]
        if not others:
            break
        b = rng.choice(others)
        x, pa = set_data_bid(layout, a, layout.nodes[b][0])
        y, pb = set_data_bid(layout, b, layout.nodes[a][0])
        cases += with_crcs("contents tables 0x%x and 0x%x: data blocks 0x%x and 0x%x swapped"
                           % (a, b, layout.nodes[a][0], layout.nodes[b][0]), x + y, [pa, pb])
    return cases


def ancestors(layout, n):
    out, seen = [], set()
    while n in layout.nodes and n not in seen:
        seen.add(n)
        out.append(n)
        parent = layout.nodes[n][2]
        if parent == n:
            break
        n = parent
    return out


def hierrows_cases(rng, layout, per_kind):
    """A row of the root folder's or the top folder's hierarchy table made to
    name another folder of the file (not one of the table's, nor the folder
    or one above it), its row index entry changed with it and re-sorted,
    block CRCs made right and left stale."""
    cases = []
    folders = [n for n in layout.nodes if n & 0x1F == 0x02]
    tables = []
    for n in start_nodes(layout):
        if n & 0x1F != 0x0D:
            continue
        tc = layout.table(n)
        if tc and tc["rows"] and tc["index"]:
            tables.append((n, tc))
    for _ in range(per_kind if tables else 0):
        n, tc = rng.choice(tables)
        rbid, rbegin, width, count = tc["rows"]
        plain = layout.decoded(rbid)
        ids = [struct.unpack_from("<I", plain, rbegin + r * width)[0] for r in range(count)]
        owner = (n & ~0x1F) | 0x02
        banned = set(ids) | set(ancestors(layout, owner))
        others = sorted(f for f in folders if f not in banned)
        if not others or not ids:
            continue
        cases += redirect_row(layout, n, tc, rng.randrange(count), rng.choice(others))
    return cases


def redirect_row(layout, n, tc, row, new, label=""):
    """Row `row` of hierarchy table n made to name folder `new`, its row
    index entry changed with it and the index re-sorted, block CRCs right
    and stale."""
    rbid, rbegin, width, count = tc["rows"]
    old = struct.unpack_from("<I", layout.decoded(rbid), rbegin + row * width)[0]
    ops = [layout.write_plain(rbid, rbegin + row * width, struct.pack("<I", new))]
    ibid, ibegin, key, ent, records = tc["index"]
    recs = [records[k:k + key + ent] for k in range(0, len(records) - key - ent + 1, key + ent)]
    changed = []
    for r in recs:
        if struct.unpack_from("<I", r, 0)[0] == old:
            r = struct.pack("<I", new) + r[4:]
        changed.append(r)
    changed.sort(key=lambda r: struct.unpack_from("<I", r, 0)[0])
    ops.append(layout.write_plain(ibid, ibegin, b"".join(changed)))
    bids = sorted({rbid, ibid})
    label += ("hierarchy table 0x%x: row %d names folder 0x%x instead of 0x%x, row index re-sorted"
              % (n, row, new, old))
    return [(label + ", block CRCs right", ops + [("crc", b) for b in bids]),
            (label + ", block CRCs stale", ops)]


def block_at(layout, offset):
    """The block whose bytes hold a file offset."""
    return next(b for b, (off, cb, _) in sorted(layout.blocks.items()) if off <= offset < off + cb)


def issue_cases(layout, name, family):
    """The instances each family's damage was first seen on, as filed."""
    out = []
    if family == "badfield" and name == "pstextractortest@outlook.com.ost":
        out.append(("as filed: node leaf entry size: 32 -> 1 (node B-tree leaf page at 0x2f3000), page CRC right",
                    [("write", 0x2F3FDC, b"\x01"), ("pagecrc", 0x2F3000)]))
    if family == "foldprops" and name == "enron.pst":
        out += with_crcs("as filed: folder 0x8082 given the root folder's data block 0x34",
                         [("write", 0x7EC8, struct.pack("<Q", 0x34))], [0x7E00])
    if family == "foldprops" and name == "mixed-folders.pst":
        b = block_at(layout, 0x8468)
        op = ("write", 0x8468, b"\x12")
        label = "as filed: the Tasks folder's content count at 0x8468 0x41 -> 0x12 (block 0x%x)" % b
        out += [(label + ", block CRC right", [op, ("crc", b)]), (label + ", block CRC stale", [op])]
    if family == "hierrows" and name == "enron.pst":
        tc = layout.table(0x12D)
        if tc and tc["rows"] and tc["index"]:
            rbid, rbegin, width, count = tc["rows"]
            ids = [struct.unpack_from("<I", layout.decoded(rbid), rbegin + r * width)[0] for r in range(count)]
            banned = set(ids) | {ROOT_FOLDER_NID}
            new = min(f for f in layout.nodes if f & 0x1F == 0x02 and f not in banned)
            if 0x8022 in ids:
                out += redirect_row(layout, 0x12D, tc, ids.index(0x8022), new, "as filed: ")
    if family == "ctswap" and name == "200 recipients.pst":
        out += with_crcs("as filed: contents tables' data blocks 0x230 and 0x8 swapped at 0xaca8 and 0xad28",
                         [("write", 0xACA8, struct.pack("<Q", 0x8)), ("write", 0xAD28, struct.pack("<Q", 0x230))],
                         [0xAC00])
    if family == "items" and name == "unicode-cache.ost":
        out.append(("as filed: attachment method byte at 0x344c58 0x6e -> 0x98, block CRC right",
                    [("write", 0x344C58, b"\x98"), ("crc", block_at(layout, 0x344C58))]))
    return out


# ------------------------------------------------ header fields

def header_cases(rng, layout, per_kind):
    """Header fields that do not change the layout, both header CRCs right:
    the client version (12 and 19 traded, and 0), the platform bytes, the
    two reserved words, the free-map bytes."""
    ver = struct.unpack_from("<H", layout.data, 12)[0]
    fm = 204 if layout.variant == "ansi" else 256
    fields = [("client version", 12, struct.pack("<H", 19 if ver == 12 else 12)),
              ("client version", 12, struct.pack("<H", 0)),
              ("platform bytes", 14, bytes(b ^ 0xFF for b in layout.data[14:16])),
              ("first reserved word", 16, struct.pack("<I", rng.randrange(1, 1 << 32))),
              ("second reserved word", 20, struct.pack("<I", rng.randrange(1, 1 << 32))),
              ("free-map bytes", fm, bytes([0xFF]) * 128)]
    cases = []
    for name, at, value in fields:
        if layout.data[at:at + len(value)] == value:
            continue
        cases.append(("%s at 0x%x: %s -> %s, header CRCs right" % (
            name, at, layout.data[at:at + len(value)].hex()[:16], value.hex()[:16]),
            [("write", at, value), ("headercrc",)]))
    return cases


# ------------------------------------------------ damage inside items, CRC right

PT_UNICODE, PT_STRING8 = 0x001F, 0x001E
ATTACH_METHOD = 0x3705


def message_parts(layout):
    """(message nid, subnode nid, its data bid, its subnode bid) of every
    message's subnodes (attachments, recipients and attachment tables)."""
    out = []
    for n in sorted(layout.nodes):
        if n & 0x1F not in (0x04, 0x08):
            continue
        _, sub, _ = layout.nodes[n]
        if not sub:
            continue
        for s, (sd, ss) in sorted(layout.subnodes(sub).items()):
            out.append((n, s, sd, ss))
    return out


def items_cases(rng, layout, per_kind):
    """Damage inside items with the block CRC made right: an attachment's
    method made unknown, an embedded message's method made "by value", a
    data tree's total size changed, a table's row matrix one row shorter
    than its rows (recipients tables and others), a string property's
    allocation one byte shorter (odd length), a property's value pointing
    past its heap."""
    if layout.crypt not in (0, 1):
        return []
    cases = []
    parts = message_parts(layout)
    attach = []
    for n, s, sd, ss in parts:
        if s & 0x1F != 0x05:
            continue
        pc = layout.props(sd)
        if pc is None:
            continue
        for pid, ptype, value, bid, off in pc[1]:
            if pid == ATTACH_METHOD:
                attach.append((n, s, value, bid, off))
    plain = [a for a in attach if a[2] != 5]
    for n, s, value, bid, off in rng.sample(plain, min(per_kind, len(plain))):
        new = rng.choice((0x98, 0x63, 0x7F, 7, 0x10000))
        cases.append(("attachment method: message 0x%x, attachment 0x%x: %d -> %d, block CRC right" % (
            n, s, value, new), [layout.write_plain(bid, off + 4, struct.pack("<I", new)), ("crc", bid)]))
    embedded = [a for a in attach if a[2] == 5]
    for n, s, value, bid, off in rng.sample(embedded, min(per_kind, len(embedded))):
        for new in (1, 6):
            cases.append(("embedded method: message 0x%x, attachment 0x%x: 5 -> %d, block CRC right" % (
                n, s, new), [layout.write_plain(bid, off + 4, struct.pack("<I", new)), ("crc", bid)]))
    # Data trees of items: their total size.
    trees = []
    for n in sorted(layout.nodes):
        if n & 0x1F in (0x04, 0x08) and layout.nodes[n][0] & 2:
            trees.append((n, None, layout.nodes[n][0]))
    for n, s, sd, ss in parts:
        if sd & 2:
            trees.append((n, s, sd))
    trees = [t for t in trees if (t[2] & ~1) in layout.blocks and not layout.compressed(t[2])]
    for n, s, bid in rng.sample(trees, min(per_kind, len(trees))):
        off, cb, _ = layout.blocks[bid & ~1]
        raw = layout.data[off:off + cb]  # a tree's inner blocks are stored as they are
        if len(raw) < 8 or raw[0] != 1:
            continue
        total = struct.unpack_from("<I", raw, 4)[0]
        new = rng.choice((total + 1, total - 1, total * 2, total // 2))
        cases.append(("data tree total: message 0x%x%s, block 0x%x: %d -> %d, block CRC right" % (
            n, ", part 0x%x" % s if s else "", bid, total, new),
            [("write", layout.blocks[bid & ~1][0] + 4, struct.pack("<I", new)), ("crc", bid & ~1)]))
    # Row matrices one row short: recipients tables, then other tables of items and folders.
    for kind, pick in (("recipients table", lambda s: s == 0x692), ("attachment table", lambda s: s == 0x671)):
        tabs = []
        for n, s, sd, ss in parts:
            if pick(s):
                tc = layout.table_of(sd, ss)
                if tc and tc["rows alloc"] and tc["rows"][3] >= 1:
                    tabs.append((n, s, tc))
        for n, s, tc in rng.sample(tabs, min(per_kind, len(tabs))):
            cases.append(short_rows(layout, "%s one row short: message 0x%x" % (kind, n), tc))
    tabs = []
    for n in sorted(layout.nodes):
        if n & 0x1F == 0x0E:
            tc = layout.table(n)
            if tc and tc["rows alloc"] and tc["rows"][3] >= 1:
                tabs.append((n, tc))
    for n, tc in rng.sample(tabs, min(per_kind, len(tabs))):
        cases.append(short_rows(layout, "row matrix shorter than rows: contents table 0x%x" % n, tc))
    # Strings of odd length and values past the heap, in messages' own properties.
    strings = []
    for n in sorted(layout.nodes):
        if n & 0x1F != 0x04:
            continue
        pc = layout.props(layout.nodes[n][0])
        if pc is None:
            continue
        heap, props = pc
        for pid, ptype, value, bid, off in props:
            if ptype == PT_UNICODE and value and value & 0x1F == 0:
                place = layout.heap_alloc(heap, value)
                if place and place[2] - place[1] >= 4:
                    strings.append((n, pid, value, bid, off, heap, place))
    for n, pid, value, bid, off, heap, place in rng.sample(strings, min(per_kind, len(strings))):
        abid, begin, end, _, entry, count, pagemap = place
        cases.append(("odd-length string: message 0x%x, property 0x%04x (%d bytes -> %d), block CRC right" % (
            n, pid, end - begin, end - begin - 1),
            [layout.write_plain(abid, entry + 2, struct.pack("<H", end - 1)), ("crc", abid)]))
    for n, pid, value, bid, off, heap, place in rng.sample(strings, min(per_kind, len(strings))):
        count = place[5]
        new = (value & 0xFFFF0000) | ((count + 3) << 5)
        cases.append(("value past its heap: message 0x%x, property 0x%04x: 0x%x -> 0x%x (the block holds %d), "
                      "block CRC right" % (n, pid, value, new, count),
                      [layout.write_plain(bid, off + 4, struct.pack("<I", new)), ("crc", bid)]))
    return cases


def short_rows(layout, label, tc):
    bid, begin, width, count = tc["rows"]
    abid, abegin, aend, _, entry, _, _ = tc["rows alloc"]
    return ("%s (table of %d rows of %d bytes), block CRC right" % (label, count, width),
            [layout.write_plain(abid, entry + 2, struct.pack("<H", aend - width)), ("crc", abid)])


def fixture_list(fixtures):
    names = [n for n in os.listdir(fixtures)
             if n.lower().endswith((".pst", ".ost")) and os.path.isfile(os.path.join(fixtures, n))]
    return sorted(names)


# Cases per file and kind (each made twice: CRC stale and made right).
FAMILY_CASES = {"walk": 4, "bbt": 3, "rows": 2, "nbtpage": 3, "bbtpage": 3, "root4k": 9,
                "dupkey": 3, "history": 2, "randroot": 2, "badfield": 1, "olderused": 4, "widespan": 1,
                "foldprops": 1, "hierrows": 2, "ctswap": 2, "header": 1, "items": 2}
FAMILIES = ("random", "leaf", "cut", "map", "walk", "bbt", "rows", "nbtpage", "bbtpage", "root4k",
            "oldfree", "oldend", "oldzero", "dupkey", "history", "randroot",
            "badfield", "olderused", "widespan", "foldprops", "hierrows", "ctswap", "header", "items",
            "tails", "childmove", "rowindex", "heaphdr", "propkeys", "types", "subnodes", "recips", "rtf",
            "recur", "tz", "attachdata")
NEW_FAMILIES = "badfield,olderused,widespan,foldprops,hierrows,ctswap,header,items"
# Families of the pages' history and of damage inside items (damage_pages.py, damage_items.py).
CAMP_FAMILIES = "tails,childmove,rowindex,heaphdr,propkeys,types,subnodes,recips,rtf,recur,tz,attachdata"
CAMP_CASES = {"tails": 2, "childmove": 2, "rowindex": 1, "heaphdr": 1, "propkeys": 2, "types": 1,
              "subnodes": 2, "recips": 2, "rtf": 2, "recur": 3, "tz": 2, "attachdata": 3}
# Cut lengths known to lose items without the file being told lost.
EXTRA_CUTS = {"support.pst": (348113,), "enron.pst": (12891818,)}


def plan(fixtures, seed, count, leaf_count, families, per_kind=None):
    """Every case, in a fixed order; the same arguments give the same cases."""
    layouts = {}
    for name in fixture_list(fixtures):
        with open(os.path.join(fixtures, name), "rb") as f:
            data = f.read()
        try:
            layouts[name] = Layout(data)
        except (ValueError, struct.error) as e:
            print("skipped %s: %s" % (name, e), file=sys.stderr)
    names = sorted(layouts)
    cases = []
    numbers = collections.Counter()

    def add(family, name, recipe, ops):
        numbers[family] += 1
        cases.append(Case("%s-%d" % (family, numbers[family]), family, name, recipe, ops))

    if "random" in families:
        rng = random.Random("%s/random" % seed)
        for _ in range(count):
            name = rng.choice(names)
            recipe, ops = random_mutant(rng, layouts[name], len(layouts[name].data))
            add("random", name, recipe, ops)
    if "leaf" in families:
        rng = random.Random("%s/leaf" % seed)
        with_leaves = [n for n in names if any(c for _, c in layouts[n].nbt_leaves)]
        for _ in range(leaf_count):
            name = rng.choice(with_leaves)
            made = leaf_flip(rng, layouts[name])
            if made:
                add("leaf", name, *made)
    if "cut" in families:
        for name in names:
            size = len(layouts[name].data)
            for p in CUT_PERCENTS:
                length = size * p // 100
                add("cut", name, "cut at %d %% (%d of %d bytes)" % (p, length, size), [("cut", length)])
            for length in EXTRA_CUTS.get(name, ()):
                if length < size:
                    add("cut", name, "cut at %d of %d bytes" % (length, size), [("cut", length)])
    if "map" in families:
        rng = random.Random("%s/map" % seed)
        for name in names:
            for recipe, ops in map_cases(rng, layouts[name]):
                add("map", name, recipe, ops)
    for family in ("oldfree", "oldend", "oldzero"):
        if family in families:
            rng = random.Random("%s/%s" % (seed, family))
            for name in names:
                for recipe, ops in older_cases(rng, layouts[name], family):
                    add(family, name, recipe, ops)
    for family, make in (("walk", walk_cases), ("bbt", bbt_cases), ("rows", row_cases),
                         ("nbtpage", nbtpage_cases), ("bbtpage", bbtpage_cases), ("root4k", root4k_cases),
                         ("dupkey", dupkey_cases), ("history", history_cases), ("randroot", randroot_cases),
                         ("badfield", badfield_cases), ("olderused", olderused_cases),
                         ("widespan", widespan_cases), ("foldprops", foldprops_cases),
                         ("hierrows", hierrows_cases), ("ctswap", ctswap_cases), ("header", header_cases),
                         ("items", items_cases)):
        if family in families:
            rng = random.Random("%s/%s" % (seed, family))
            for name in names:
                if family == "root4k" and name != ROOT4K_FIXTURE:
                    continue
                n = FAMILY_CASES[family] if per_kind is None else min(per_kind, FAMILY_CASES[family])
                for recipe, ops in issue_cases(layouts[name], name, family) + make(rng, layouts[name], n):
                    add(family, name, recipe, ops)
    camp = [f for f in CAMP_FAMILIES.split(",") if f in families]
    if camp:
        import damage_items
        import damage_pages
        for family in camp:
            module = damage_pages if hasattr(damage_pages, family + "_cases") else damage_items
            make = getattr(module, family + "_cases")
            rng = random.Random("%s/%s" % (seed, family))
            for name in names:
                n = CAMP_CASES[family] if per_kind is None else min(per_kind, CAMP_CASES[family])
                for recipe, ops in module.filed_cases(layouts[name], name, family) + make(rng, layouts[name], n):
                    add(family, name, recipe, ops)
    return cases, layouts


def make_copy(layout, case, path):
    data = bytearray(layout.data)
    for op in case.ops:
        if op[0] == "write":
            if op[1] > len(data):
                data.extend(bytes(op[1] - len(data)))
            data[op[1]:op[1] + len(op[2])] = op[2]
        elif op[0] == "cut":
            del data[op[1]:]
    for op in case.ops:
        if op[0] == "crc":
            off, cb, _ = layout.blocks[op[1]]
            struct.pack_into("<I", data, layout.block_crc_at(op[1]), ms_crc(bytes(data[off:off + cb])))
        elif op[0] == "pagecrc":
            at, value = layout.page_crc(data, op[1])
            struct.pack_into("<I", data, at, value)
        elif op[0] == "headercrc":
            struct.pack_into("<I", data, 4, ms_crc(bytes(data[8:8 + 471])))
            if layout.variant != "ansi":
                struct.pack_into("<I", data, 524, ms_crc(bytes(data[8:8 + 516])))
    with open(path, "wb") as f:
        f.write(data)


# ---------------------------------------------------------------- running

def convert(binary, source, out, timeout):
    """Returns (exit status, stderr text, hung)."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "..", "console.stdout"), "wb") as so, \
            open(os.path.join(out, "..", "console.stderr"), "wb+") as se:
        proc = subprocess.Popen([binary, "--convert", source, "--format", "eml", "--out", out],
                                stdin=subprocess.DEVNULL, stdout=so, stderr=se, start_new_session=True)
        hung = False
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            hung = True
            os.killpg(proc.pid, signal.SIGKILL)
            rc = proc.wait()
        se.seek(0)
        err = se.read().decode("utf-8", "replace")
    if rc < 0:
        rc = 128 - rc
    return rc, err, hung


UUID = re.compile(rb"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
BOUNDARY = re.compile(rb'boundary=(?:"([^"\r\n]+)"|&quot;(.+?)&quot;|([^\s;"]+))', re.I)


def mask(text, paths):
    for p, name in paths:
        text = text.replace(p, name)
    text = UUID.sub(b"<UUID>", text)
    bounds = []
    for m in BOUNDARY.finditer(text):
        b = m.group(1) or m.group(2) or m.group(3)
        if b not in bounds:
            bounds.append(b)
    if bounds:
        names = {b: b"<BOUNDARY-%d>" % (i + 1) for i, b in enumerate(bounds)}
        alt = re.compile(b"|".join(re.escape(b) for b in sorted(bounds, key=len, reverse=True)))
        text = alt.sub(lambda m: names[m.group(0)], text)
    return text


def digest_tree(root, paths):
    """(rel path -> digest of the masked bytes, for every output file but the
    log; the items of the output, see item_units)."""
    out, units = {}, []
    base = os.path.join(root, ROOT_NAME)
    for dirpath, _, files in os.walk(base):
        for name in sorted(files):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, base)
            if rel == LOG_NAME:
                continue
            with open(full, "rb") as f:
                body = mask(f.read(), paths)
            out[rel] = hashlib.sha256(body).hexdigest()
            units += item_units(rel, body, out[rel])
    return out, units


ALERT = re.compile(r"^\s*(WARNING|ERROR)\b")
DAMAGE_WORDS = re.compile(r"damag|corrupt|crc|checksum|could not be read|cannot be read|unreadable|"
                          r"incomplete|not listed|broken|invalid", re.I)


class Log:
    """A run's log cut into its folder blocks. Each block: the folder's path,
    the output folders it saved into (relative to the output root) and its
    lines."""

    def __init__(self, root, paths):
        path = os.path.join(root, ROOT_NAME, LOG_NAME)
        self.exists = os.path.exists(path)
        self.lines, self.blocks = [], []
        if not self.exists:
            return
        with open(path, "rb") as f:
            text = mask(f.read(), paths).decode("utf-8", "replace")
        self.lines = [l.rstrip("\r") for l in text.split("\n")]
        block = None
        prefix = "<OUT>/" + ROOT_NAME + "/"
        for line in self.lines:
            if line.startswith("Begin processing Folder:"):
                block = {"folder": line.split(":", 1)[1].strip(), "saved": set(), "lines": []}
                self.blocks.append(block)
            if block is None:
                continue
            block["lines"].append(line)
            if line.startswith("Saved As:"):
                saved = line.split(":", 1)[1].strip()
                if saved.startswith(prefix):
                    block["saved"].add(saved[len(prefix):].rstrip("/"))
            if line.startswith("End processing Folder:"):
                block = None

    def alerts(self, lines=None):
        return [l.strip() for l in (self.lines if lines is None else lines) if ALERT.match(l)]


def new_alerts(log, clean):
    return collections.Counter(log.alerts()) - collections.Counter(clean.alerts())


def told(rel, log, clean, fresh):
    """Whether a changed, new or missing output file is told in the log."""
    folder = os.path.dirname(rel)
    blocks = [b for b in log.blocks if folder in b["saved"]]
    if not blocks:
        names = {b["folder"] for b in clean.blocks if folder in b["saved"]}
        blocks = [b for b in log.blocks if b["folder"] in names]
    if not blocks:
        return bool(fresh)
    return any(a in fresh for b in blocks for a in log.alerts(b["lines"]))


# ------------------------------------------------ items compared by content

CARD = re.compile(rb"^BEGIN:VCARD\r?$.*?^END:VCARD\r?$", re.M | re.S)
COMPONENT = re.compile(rb"^BEGIN:(VEVENT|VTODO|VJOURNAL)\r?$.*?^END:\1\r?$", re.M | re.S)
NUMBERED = re.compile(r"_\d+$")
MOVED = " (as in another folder)"


def key_of(text):
    """A title reduced to what survives in a file name and in the log."""
    return re.sub(r"[^0-9a-z]+", "_", text.lower()).strip("_")


def unit_title(kind, body):
    if kind == "eml":
        head = body.split(b"\r\n\r\n", 1)[0].split(b"\n\n", 1)[0]
        m = re.search(rb"^Subject:(.*(?:\r?\n[ \t].*)*)", head, re.M | re.I)
        if not m:
            return ""
        try:
            raw = re.sub(rb"\r?\n[ \t]", b" ", m.group(1)).decode("utf-8", "replace").strip()
            return str(email.header.make_header(email.header.decode_header(raw)))
        except Exception:
            return m.group(1).decode("utf-8", "replace").strip()
    field = rb"FN" if kind == "vcf" else rb"SUMMARY"
    m = re.search(rb"^" + field + rb"(?:;[^:\r\n]*)?:(.*(?:\r?\n[ \t].*)*)", body, re.M)
    if not m:
        return ""
    return re.sub(rb"\r?\n[ \t]", b"", m.group(1)).decode("utf-8", "replace").replace("\\", "").strip()


def item_units(rel, body, digest):
    """The items of an output file: (output folder, digest of its masked
    content, keys of its title, file): each card of a .vcf, each event, task
    or journal entry of a .ics, any other file whole."""
    name = os.path.basename(rel)
    ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
    parts = None
    if ext == "vcf":
        parts = [m.group(0) for m in CARD.finditer(body)]
    elif ext == "ics":
        parts = [m.group(0) for m in COMPONENT.finditer(body)]
    stem = key_of(NUMBERED.sub("", name.rsplit(".", 1)[0]))
    if not parts:
        return [(os.path.dirname(rel), digest, {k for k in (key_of(unit_title(ext, body)), stem) if k}, rel)]
    units = []
    for part in parts:
        keys = {k for k in (key_of(unit_title(ext, part)), stem if len(parts) == 1 else "") if k}
        units.append((os.path.dirname(rel), hashlib.sha256(part).hexdigest(), keys, rel))
    return units


ENTRY_KEY = re.compile(r"^\s*(?:Subject|Name)\s*:\s*(.*)$")
ENTRY_HEAD = re.compile(r"^(From : |Calendar Event$|Task:$|Note$|Contact$|Journal Entry$)")
ENTRY_END = re.compile(r"^(-{10,}|={10,}|Saved As:|End processing Folder:|Begin processing Folder:)")
FAILED_ITEM = re.compile(r"^Item \d+ of folder .* could not be read")


def log_entries(lines):
    """A folder block's item entries: [keys of its title, its alert lines].
    An entry starts at its kind's line; alert lines after it are its own,
    unless they tell of an item that could not be read (those stand before
    the next entry and belong to none)."""
    entries, group, current = [], [], [None]

    def close_group():
        # The alert that starts an unreadable item's lines, and what follows, are not the entry's.
        end = next((k for k, l in enumerate(group) if FAILED_ITEM.match(l)), len(group))
        while end < len(group) and end > 0 and not ALERT.match(group[end]):
            end -= 1
        if current[0] is not None:
            current[0][1].extend(l.strip() for l in group[:end] if ALERT.match(l))
        group.clear()

    for line in lines:
        if ENTRY_END.match(line):
            close_group()
            current[0] = None
        elif not line.strip():
            close_group()
        elif ENTRY_HEAD.match(line):
            close_group()
            current[0] = [set(), []]
            entries.append(current[0])
        elif ALERT.match(line) or group:
            group.append(line)
        elif current[0] is not None:
            m = ENTRY_KEY.match(line)
            if m and key_of(m.group(1)):
                current[0][0].add(key_of(m.group(1)))
    close_group()
    return entries


def keys_meet(a, b):
    return any(x == y or (min(len(x), len(y)) >= 8 and (x.startswith(y) or y.startswith(x)))
               for x in a for y in b)


def compare_units(units, clean_units, log, clean_log, fresh, rc):
    """(output items that match no clean item of their folder and are
    counted whole, output items that match none, clean items no output item
    of their folder matches, [files of the first ones])."""
    have = collections.defaultdict(collections.Counter)
    for folder, digest, _, _ in clean_units:
        have[folder][digest] += 1
    left = {f: collections.Counter(c) for f, c in have.items()}
    wrong = []
    for unit in units:
        pool = left.get(unit[0])
        if pool is not None and pool[unit[1]] > 0:
            pool[unit[1]] -= 1
        else:
            wrong.append(unit)
    missing = sum(sum(c.values()) for c in left.values())
    anywhere = {digest for _, digest, _, _ in clean_units}
    whole = []
    for folder, digest, keys, rel in wrong:
        shown = rel + (MOVED if digest in anywhere else "")
        if rc == 0 or not log.exists:
            whole.append(shown)
            continue
        if digest in anywhere:
            # Whole, in another folder: the move is the folder's to tell.
            if not told(rel, log, clean_log, fresh):
                whole.append(shown)
            continue
        blocks = [b for b in log.blocks if folder in b["saved"]]
        hits = [alerts for b in blocks for k, alerts in log_entries(b["lines"]) if keys_meet(k, keys)]
        if hits:
            if not any(a in fresh for alerts in hits for a in alerts):
                whole.append(shown)
        elif not told(rel, log, clean_log, fresh):
            whole.append(shown)
    return len(whole), len(wrong), missing, whole


def moved(files):
    return sum(1 for f in files if f.endswith(MOVED))


TOTAL_LINE = re.compile(r"^Total number of items (processed|written incomplete|failed|skipped)"
                        r"( in all files)?:\s*(\d+)")
FOLDER_COUNT = re.compile(r"^Processed Item Count:\s*(\d+)")
FILE_START = "Processing Content From:"


def counts_of(log):
    """The log's numbers: per file block the sum of its folders' "Processed
    Item Count" lines and its own totals, and the run's totals."""
    files, run = [], collections.Counter()
    block = None
    for line in log.lines:
        if line.startswith(FILE_START):
            block = {"folders": 0, "totals": collections.Counter()}
            files.append(block)
            continue
        if line.startswith("Summary of the whole run"):
            block = None
        m = FOLDER_COUNT.match(line)
        if m and block is not None:
            block["folders"] += int(m.group(1))
        m = TOTAL_LINE.match(line)
        if m:
            (run if m.group(2) else block["totals"] if block is not None else run)[m.group(1)] += int(m.group(3))
    return files, run


def count_mismatch(log, clean_run, files_written, per_item_files):
    """Why the log's counts do not add up, or None: a file block whose folder
    lines add to another number than its total, files that add to another
    number than the run's total, more items accounted for than the clean file
    holds, or (where the clean run writes one file per item) another number of
    item files than items counted written."""
    files, run = counts_of(log)
    for i, f in enumerate(files):
        if f["folders"] != f["totals"]["processed"]:
            return "file %d: folders add to %d, its total says %d" % (i + 1, f["folders"], f["totals"]["processed"])
    for key in ("processed", "written incomplete", "failed", "skipped"):
        if sum(f["totals"][key] for f in files) != run[key]:
            return "files' %s add to %d, the run's total says %d" % (key, sum(f["totals"][key] for f in files), run[key])
    accounted = run["processed"] + run["failed"] + run["skipped"]
    held = clean_run["processed"] + clean_run["failed"] + clean_run["skipped"]
    if accounted > held:
        return "%d items accounted for, the clean file holds %d" % (accounted, held)
    if per_item_files and files_written != run["processed"]:
        return "%d item files written, %d items counted written" % (files_written, run["processed"])
    return None


def error_lines(log):
    return [l for l in log.lines if l.lstrip().startswith("ERROR")]


# The log's end names a file that could not be read at all, with the cause.
NOT_LOADED = re.compile(r" - not (loaded|converted): ")

SANITIZER = re.compile(r"AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|ThreadSanitizer|"
                       r"runtime error:")


class Clean:
    def __init__(self, name, rc, tree, log, warnings, damage_warnings, stable):
        self.name, self.rc, self.tree, self.log = name, rc, tree, log
        self.warnings, self.damage_warnings, self.stable = warnings, damage_warnings, stable


def paths_of(case_dir, source, out):
    return [(out.encode(), b"<OUT>"), (source.encode(), b"<INPUT>"), (case_dir.encode(), b"<CASE>")]


def run_clean(args, name):
    source = os.path.join(args.fixtures, name)
    results = []
    for attempt in (1, 2):
        case_dir = os.path.join(args.work, "clean", "%s.%d" % (name, attempt))
        out = os.path.join(case_dir, "out")
        rc, _, _ = convert(args.binary, source, out, args.timeout)
        paths = paths_of(case_dir, source, out)
        results.append((rc,) + digest_tree(out, paths) + (Log(out, paths),))
    (rc, tree, units, log), (_, tree2, _, _) = results
    alerts = log.alerts()
    clean = Clean(name, rc, tree, log, len(alerts), [a for a in alerts if DAMAGE_WORDS.search(a)],
                  tree == tree2)
    clean.units = units
    clean.run = counts_of(log)[1]
    clean.per_item_files = len(tree) == clean.run["processed"]
    clean.held = clean.run["processed"] + clean.run["failed"] + clean.run["skipped"]
    clean.converts = rc != 2 and not any(NOT_LOADED.search(l) for l in log.lines)
    return clean


def run_case(args, case, layout, clean):
    case_dir = os.path.join(args.work, "cases", case.id)
    os.makedirs(case_dir)
    source = os.path.join(case_dir, case.fixture)
    make_copy(layout, case, source)
    out = os.path.join(case_dir, "out")
    rc, err, hung = convert(args.binary, source, out, args.timeout)
    paths = paths_of(case_dir, source, out)
    tree, units = digest_tree(out, paths)
    log = Log(out, paths)
    with open(os.path.join(case_dir, "console.stdout"), "rb") as f:
        console = f.read().decode("utf-8", "replace")
    shutil.rmtree(case_dir, ignore_errors=True)
    changed = sorted(rel for rel in set(tree) | set(clean.tree) if tree.get(rel) != clean.tree.get(rel))
    fresh = new_alerts(log, clean.log)
    result = {"case": case, "rc": rc, "hung": hung, "changed": changed, "alerts": sum(fresh.values()),
              "log": log.exists, "crash": rc >= 128 and not hung or bool(SANITIZER.search(err)),
              "silent": None, "untold": [],
              "not loaded": rc == 2 and any(NOT_LOADED.search(l) for l in log.lines)}
    # A checksum left wrong is damage the run read, whether or not the output changed.
    result["crc untold"] = case.recipe.endswith(("CRC stale", "CRCs stale")) and not fresh and not hung and not result["crash"]
    # The file lost whole, and the items the log accounts for against the clean file's.
    run = counts_of(log)[1] if log.exists else collections.Counter()
    result["written"] = run["processed"]
    result["accounted"] = run["processed"] + run["failed"] + run["skipped"]
    result["lost whole"] = (clean.converts and not hung and not result["crash"]
                            and (rc == 2 or any(NOT_LOADED.search(l) for l in log.lines)))
    result["understate"] = (log.exists and not hung and not result["crash"] and not result["lost whole"]
                            and result["accounted"] < clean.held)
    result["exceed"] = log.exists and not hung and not result["crash"] and result["accounted"] > clean.held
    result["warning exit 0"] = rc == 0 and any(l.lstrip().startswith("WARNING") for l in log.lines)
    result["mismatch"] = None
    result["error exit 0"] = False
    result["look for ERROR, none"] = False
    if log.exists and not hung and not result["crash"]:
        result["mismatch"] = count_mismatch(log, clean.run, len(tree), clean.per_item_files)
        errors = error_lines(log)
        result["error exit 0"] = bool(errors) and rc == 0
        asks = any("look for ERROR" in l for l in log.lines) or "look for ERROR" in console
        result["look for ERROR, none"] = asks and not errors
    # Items written that differ from the clean file's (changed or new files)
    # and that nothing tells: the run's exit status says all is well, or no new
    # WARNING/ERROR line stands where they were saved.
    result["items differ whole"] = 0
    result["copies"] = 0
    if not hung and not result["crash"]:
        written = [rel for rel in changed if rel in tree]
        if rc == 0 or not log.exists:
            result["items differ whole"] = len(written)
        else:
            result["items differ whole"] = sum(1 for rel in written if not told(rel, log, clean.log, fresh))
        # Items written as a copy of another item of the file (more copies of
        # an item's content than the clean file writes), whatever the lines
        # say; only where an item is a file of its own.
        if clean.per_item_files:
            had = collections.Counter(clean.tree.values())
            now = collections.Counter(tree.values())
            result["copies"] = sum(n - had[d] for d, n in now.items() if d in had and n > had[d])
    # Items compared by content within their folder.
    result["units whole"], result["units wrong"], result["units missing"], result["wrong files"] = 0, 0, 0, []
    if not hung and not result["crash"]:
        (result["units whole"], result["units wrong"], result["units missing"],
         result["wrong files"]) = compare_units(units, clean.units, log, clean.log, fresh, rc)
    result["exit 0 loss"] = rc == 0 and (result["units missing"] > 0 or result["lost whole"])
    if changed and not hung and not result["crash"]:
        untold = [rel for rel in changed if not told(rel, log, clean.log, fresh)]
        result["untold"] = untold
        if rc == 0:
            result["silent"] = "exit 0"
        elif not log.exists or result["not loaded"]:
            pass  # a file that did not load: counted apart, by its exit status and the log's last lines
        elif not fresh:
            result["silent"] = "no new WARNING/ERROR"
        elif untold:
            result["silent"] = "%d of %d changed files not told" % (len(untold), len(changed))
    return result


def cmd_run(args):
    families = args.families.split(",")
    cases, layouts = plan(args.fixtures, args.seed, args.count, args.leaf_count, families, args.per_kind)
    print("%d cases over %d files (seed %s), %d at a time, %d build%s" % (
        len(cases), len(layouts), args.seed, args.jobs, len(args.bin), "s" if len(args.bin) > 1 else ""))
    sys.stdout.flush()
    records, status = [], 0
    for label, binary in args.bin:
        if len(args.bin) > 1:
            print("\n==================== %s (%s)" % (label, binary))
        args.binary = binary
        got, rc = run_build(args, label, cases, layouts, families)
        records += got
        status = max(status, rc)
    if args.results:
        write_records(args.results, records)
    for name in args.compare or []:
        records = read_records(name) + records
    summary(records, families)
    return status


# What the workers need, set before they are forked so that nothing large
# is sent to them: the arguments, the files' layouts and the clean runs.
_FORKED = {}


def forked_pool(jobs):
    return ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("fork"))


def _clean_in_worker(name):
    return run_clean(_FORKED["args"], name)


def _case_in_worker(case):
    return run_case(_FORKED["args"], case, _FORKED["layouts"][case.fixture], _FORKED["cleans"][case.fixture])


def run_build(args, label, cases, layouts, families):
    """Runs every case with one build: its tables, and its records."""
    _FORKED.update(args=args, layouts=layouts)
    with forked_pool(args.jobs) as pool:
        cleans = {c.name: c for c in pool.map(_clean_in_worker, sorted(layouts))}
    shutil.rmtree(os.path.join(args.work, "clean"), ignore_errors=True)
    false_alarms = 0
    for c in cleans.values():
        if not c.stable:
            print("UNSTABLE %s: two clean runs differ; its cases are left out" % c.name)
        for a in c.damage_warnings:
            print("FALSE ALARM %s (clean run, exit %d): %s" % (c.name, c.rc, a))
        false_alarms += len(c.damage_warnings)
    cases = [c for c in cases if cleans[c.fixture].stable]

    done = [0]

    def one(r):
        if True:
            done[0] += 1
            c = r["case"]
            tag = None
            if r["crash"]:
                tag = "CRASH"
            elif r["hung"]:
                tag = "HANG"
            elif r["silent"]:
                tag = "SILENT"
            elif r["crc untold"]:
                tag = "CRC-UNTOLD"
            elif r["mismatch"]:
                tag = "COUNTS"
            elif r["error exit 0"]:
                tag = "ERROR-EXIT-0"
            elif r["look for ERROR, none"]:
                tag = "NO-ERROR-LINE"
            if tag:
                print("%s %s %s: %s; exit %d, %d files differ, %d new WARNING/ERROR lines%s"
                      % (tag, c.id, c.fixture, c.recipe, r["rc"], len(r["changed"]), r["alerts"],
                         " [%s]" % r["silent"] if tag == "SILENT" else
                         " [%s]" % r["mismatch"] if tag == "COUNTS" else ""))
                for rel in (r["untold"] or r["changed"])[:3]:
                    print("    %s" % rel)
            if args.progress and done[0] % 100 == 0:
                print("... %d of %d" % (done[0], len(cases)), file=sys.stderr)
            sys.stdout.flush()
        return r

    _FORKED.update(cleans=cleans)
    with forked_pool(args.jobs) as pool:
        results = [one(r) for r in pool.map(_case_in_worker, cases, chunksize=1)]
    records = [record_of(label, r, cleans[r["case"].fixture]) for r in results]
    rows = collections.OrderedDict()
    for fam in FAMILIES:
        if fam in families:
            rows[fam] = collections.Counter()
    for r in results:
        row = rows[r["case"].family]
        row["cases"] += 1
        if r["changed"]:
            row["differ"] += 1
            if r["silent"] is None and r["log"] and not r["hung"] and not r["crash"]:
                row["told"] += 1
        elif r["alerts"]:
            row["same, warned"] += 1
        if r["silent"]:
            row["silent"] += 1
            key = r["silent"] if r["silent"] in ("exit 0", "no new WARNING/ERROR") else "untold"
            row["silent: " + key] += 1
        if not r["log"]:
            row["no log"] += 1
        elif r["changed"] and r["not loaded"]:
            row["not loaded, named"] += 1
        row["crash"] += r["crash"]
        row["hang"] += r["hung"]
        row["crc untold"] += r["crc untold"]
        row["counts"] += bool(r["mismatch"])
        row["error exit 0"] += r["error exit 0"]
        row["look for ERROR, none"] += r["look for ERROR, none"]
    total = collections.Counter()
    for row in rows.values():
        total.update(row)
    rows["total"] = total
    cols = ("cases", "differ", "told", "no log", "not loaded, named", "silent", "silent: exit 0", "silent: no new WARNING/ERROR",
            "silent: untold", "crash", "hang", "same, warned", "crc untold", "counts", "error exit 0",
            "look for ERROR, none")
    heads = ("cases", "differ", "told", "no-log", "named", "silent", "exit0", "no-alert", "untold", "crash", "hang",
             "same+warn", "crc-untold", "counts", "ERR+exit0", "no-ERROR")
    print()
    print("%-8s" % "family" + "".join("%11s" % h for h in heads))
    for fam, row in rows.items():
        print("%-8s" % fam + "".join("%11d" % row[c] for c in cols))
    loss_table(results, cleans, families)
    item_table(results, families)
    print("clean runs: %d files, %d with WARNING/ERROR lines (%s), false alarms %d"
          % (len(cleans), sum(1 for c in cleans.values() if c.warnings),
             ", ".join("%s %d" % (c.name, c.warnings) for c in cleans.values() if c.warnings) or "none",
             false_alarms))
    return records, 1 if (total["silent"] or total["crash"] or total["hang"] or total["crc untold"] or total["counts"]
                 or total["error exit 0"]
                 or total["look for ERROR, none"]) else 0


def loss_table(results, cleans, families):
    """Per family, and per kind of damage within the page and root families:
    files lost whole, counts below or above the clean file's items, WARNING
    with exit 0, crashes and hangs, silent runs, and the items written of the
    clean files' items."""
    rows = collections.OrderedDict()
    for fam in FAMILIES:
        if fam in families:
            rows[fam] = collections.Counter()
    subs = collections.OrderedDict()
    for r in results:
        c = r["case"]
        keys = [c.family]
        if c.family in ("nbtpage", "bbtpage", "root4k"):
            keys.append("  " + c.recipe.split(":")[0] + (", CRC right" if "made right" in c.recipe else ""))
        for k in keys:
            row = rows[k] if k in rows else subs.setdefault((c.family, k), collections.Counter())
            row["cases"] += 1
            row["lost"] += r["lost whole"]
            row["understate"] += r["understate"]
            row["exceed"] += r["exceed"]
            row["warn0"] += r["warning exit 0"]
            row["crash/hang"] += r["crash"] or r["hung"]
            row["silent"] += bool(r["silent"])
            row["written"] += r["written"]
            row["held"] += cleans[c.fixture].held
    print()
    print("%-44s%7s%7s%11s%8s%10s%12s%8s%9s" % ("family", "cases", "lost", "understate", "exceed", "WARN+ex0",
                                               "crash/hang", "silent", "yield"))
    total = collections.Counter()
    for fam, row in rows.items():
        total.update(row)
        for key, sub in [(fam, row)] + [(k, v) for (f, k), v in subs.items() if f == fam]:
            print("%-44s%7d%7d%11d%8d%10d%12d%8d%8.1f%%" % (
                key, sub["cases"], sub["lost"], sub["understate"], sub["exceed"], sub["warn0"], sub["crash/hang"],
                sub["silent"], 100.0 * sub["written"] / sub["held"] if sub["held"] else 0.0))
    print("%-44s%7d%7d%11d%8d%10d%12d%8d%8.1f%%" % (
        "total", total["cases"], total["lost"], total["understate"], total["exceed"], total["warn0"],
        total["crash/hang"], total["silent"], 100.0 * total["written"] / total["held"] if total["held"] else 0.0))
    print("lost: exit 2 or 'not loaded'/'not converted' where the clean run converts; understate/exceed: "
          "written+failed+skipped below/above the clean file's items (understate only when not lost); "
          "yield: items written of the clean files' items")


def item_table(results, families):
    """Per family: files lost whole, items written that differ from the clean
    file's with nothing telling them (counted whole), and runs whose items
    accounted for pass the clean file's."""
    rows = collections.OrderedDict((fam, collections.Counter()) for fam in FAMILIES if fam in families)
    for r in results:
        row = rows[r["case"].family]
        row["cases"] += 1
        row["lost"] += r["lost whole"]
        row["items"] += r["items differ whole"]
        row["runs"] += bool(r["items differ whole"])
        row["exceed"] += r["exceed"]
        row["copies"] += r["copies"]
    total = collections.Counter()
    for row in rows.values():
        total.update(row)
    rows["total"] = total
    print()
    print("%-10s%8s%18s%22s%14s%17s" % ("family", "cases", "files lost whole", "items differ, whole", "counts above",
                                        "copies of items"))
    for fam, row in rows.items():
        print("%-10s%8d%18d%15d (%3d)%14d%17d" % (fam, row["cases"], row["lost"], row["items"], row["runs"],
                                                row["exceed"], row["copies"]))
    print("items differ, whole: item files written that differ from the clean file's (or are new) with no "
          "new WARNING/ERROR line where they were saved, or with exit 0 (in brackets: the runs); counts above: "
          "runs whose written+failed+skipped pass the clean file's items; copies of items: item files "
          "written as a copy of another of the file's items (beyond the copies the clean run writes), whatever "
          "the lines say, in files written one item per file (for information)")


# ------------------------------------------------ records of a run, and the summary

RECORD_FIELDS = ("build", "case", "family", "fixture", "exit", "differing", "new alerts", "log", "crash", "hang",
                 "silent", "crc untold", "counts", "error exit 0", "look for ERROR, none", "lost whole", "written",
                 "accounted", "clean items", "clean units", "warning exit 0", "items differ whole", "copies",
                 "units wrong whole", "units moved", "units wrong", "units missing", "exit 0 loss", "wrong files", "recipe")


def record_of(label, r, clean):
    c = r["case"]
    return {"build": label, "case": c.id, "family": c.family, "fixture": c.fixture, "exit": r["rc"],
            "differing": len(r["changed"]), "new alerts": r["alerts"], "log": r["log"], "crash": r["crash"],
            "hang": r["hung"], "silent": r["silent"] or "", "crc untold": r["crc untold"],
            "counts": r["mismatch"] or "", "error exit 0": r["error exit 0"],
            "look for ERROR, none": r["look for ERROR, none"], "lost whole": r["lost whole"],
            "written": r["written"], "accounted": r["accounted"], "clean items": clean.held,
            "clean units": len(clean.units), "warning exit 0": r["warning exit 0"],
            "items differ whole": r["items differ whole"], "copies": r["copies"],
            "units wrong whole": r["units whole"], "units moved": moved(r["wrong files"]),
            "units wrong": r["units wrong"],
            "units missing": r["units missing"], "exit 0 loss": r["exit 0 loss"],
            "wrong files": " | ".join(r["wrong files"][:3]), "recipe": c.recipe}


def write_records(path, records):
    with open(path, "w") as f:
        f.write("\t".join(RECORD_FIELDS) + "\n")
        for rec in records:
            f.write("\t".join(str(rec[k]).replace("\t", " ") for k in RECORD_FIELDS) + "\n")


def read_records(path):
    with open(path) as f:
        head = f.readline().rstrip("\n").split("\t")
        out = []
        for line in f:
            rec = dict(zip(head, line.rstrip("\n").split("\t")))
            for k in ("exit", "written", "accounted", "clean items", "clean units", "units wrong whole",
                      "units moved", "units wrong", "units missing"):
                rec[k] = int(rec.get(k) or 0)
            for k in ("lost whole", "crash", "hang", "exit 0 loss"):
                rec[k] = rec.get(k) == "True"
            out.append(rec)
    return out


def exceeds(rec):
    return (not rec["crash"] and not rec["hang"] and rec["log"] in (True, "True")
            and rec["accounted"] > rec["clean items"])


def failures(rec):
    """What went wrong in a run, by the figures a repair is held to."""
    out = []
    if rec["lost whole"]:
        out.append("file lost whole (exit %d)" % rec["exit"])
    if rec["units wrong whole"]:
        out.append("%d item%s not as in the clean file counted whole%s (%s)" % (
            rec["units wrong whole"], "s" if rec["units wrong whole"] > 1 else "",
            ", %d of them as in another folder" % rec["units moved"] if rec["units moved"] else "",
            rec["wrong files"]))
    if exceeds(rec):
        out.append("counts above the file: %d accounted for of %d" % (rec["accounted"], rec["clean items"]))
    if rec["exit 0 loss"]:
        out.append("exit 0 with %d of the clean file's %d items not written as they are" % (
            rec["units missing"], rec["clean units"]))
    if rec["crash"] or rec["hang"]:
        out.append("crash" if rec["crash"] else "hang")
    return out


def summary(records, families):
    """Per family and build, side by side: files lost whole, items not as in
    the clean file and counted whole (in brackets: the runs, and of the
    items those written whole into another folder), runs whose counts pass
    the file's, runs ending 0 with anything lost, crashes and hangs, and the
    clean files' items not written as they are; then the cases where a build
    writes fewer items as they are than the first, and every failing case
    per build."""
    builds = list(collections.OrderedDict.fromkeys(r["build"] for r in records))
    fams = [f for f in FAMILIES if any(r["family"] == f for r in records)]
    table = collections.defaultdict(collections.Counter)
    for r in records:
        row = table[(r["family"], r["build"])]
        row["cases"] += 1
        row["lost"] += r["lost whole"]
        row["items"] += r["units wrong whole"]
        row["runs"] += bool(r["units wrong whole"])
        row["moved"] += r["units moved"]
        row["above"] += exceeds(r)
        row["exit0"] += r["exit 0 loss"]
        row["missing"] += r["units missing"]
        row["crash"] += r["crash"] or r["hang"]
    print()
    print("per family and build: files lost whole / items not as in the clean file, counted whole (runs; "
          "of the items, those as in another folder) / counts above the file / exit 0 with loss / crash or hang "
          "/ the clean files' items not written as they are")
    print("%-10s%7s  " % ("family", "cases") + "".join("%-44s" % b[:43] for b in builds))
    total = collections.defaultdict(collections.Counter)
    for fam in fams + ["total"]:
        cells = []
        cases = 0
        for b in builds:
            row = total[b] if fam == "total" else table[(fam, b)]
            if fam != "total":
                total[b].update(row)
            cases = max(cases, row["cases"])
            if not row["cases"]:
                cells.append("%-44s" % "-")
                continue
            cells.append("%-44s" % ("%d / %d (%d; %d) / %d / %d / %d / %d" % (
                row["lost"], row["items"], row["runs"], row["moved"], row["above"], row["exit0"], row["crash"],
                row["missing"])))
        print("%-10s%7d  " % (fam, cases) + "".join(cells))
    # The same case: the same damage to the same file (ids alone differ between fixture sets).
    same = lambda r: (r["case"], r["fixture"], r["recipe"])
    first = {same(r): r for r in records if r["build"] == builds[0]}
    for b in builds[1:]:
        worse = [(first[same(r)], r) for r in records if r["build"] == b and same(r) in first
                 and r["units missing"] > first[same(r)]["units missing"]]
        print()
        print("cases where %s writes fewer of the clean file's items as they are than %s: %d" % (
            b, builds[0], len(worse)))
        for fam in fams:
            for a, r in worse:
                if r["family"] == fam:
                    print("  %s %s %s: %s -- %d of %d items not as they are (%s: %d)%s" % (
                        fam, r["case"], r["fixture"], r["recipe"], r["units missing"], r["clean units"],
                        builds[0], a["units missing"], ", lost whole" if r["lost whole"] else ""))
    for b in builds:
        failing = [(r, failures(r)) for r in records if r["build"] == b]
        failing = [(r, f) for r, f in failing if f]
        print()
        print("failing cases of %s: %d" % (b, len(failing)))
        for fam in fams:
            for r, why in failing:
                if r["family"] == fam:
                    print("  %s %s %s: %s -- %s" % (fam, r["case"], r["fixture"], r["recipe"], "; ".join(why)))


def cmd_table(args):
    records = []
    for name in args.files:
        records += read_records(name)
    summary(records, FAMILIES)
    return 0


def cmd_make(args):
    cases, layouts = plan(args.fixtures, args.seed, args.count, args.leaf_count, FAMILIES, args.per_kind)
    for case in cases:
        if case.id == args.case:
            make_copy(layouts[case.fixture], case, args.out)
            print("%s %s: %s -> %s" % (case.id, case.fixture, case.recipe, args.out))
            return 0
    print("no case %s" % args.case, file=sys.stderr)
    return 2


def build_arg(text):
    label, _, path = text.partition("=") if "=" in text and not os.path.exists(text) else ("", "", text)
    return label or path, path


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("table")
    t.add_argument("files", nargs="+", help="results files of earlier runs")
    for name in ("run", "make"):
        s = sub.add_parser(name)
        s.add_argument("--fixtures", required=True)
        s.add_argument("--seed", default="1")
        s.add_argument("--count", type=int, default=120)
        s.add_argument("--leaf-count", type=int, default=None)
        s.add_argument("--per-kind", type=int, default=None,
                       help="at most this many cases per file and kind in the families made per file")
        if name == "run":
            s.add_argument("--bin", required=True, action="append", type=build_arg,
                           help="LABEL=PATH or PATH; several builds run the same cases one after the other")
            s.add_argument("--compare", action="append",
                           help="a results file of an earlier run, shown beside this run's builds")
            s.add_argument("--work", required=True)
            s.add_argument("--jobs", type=int, default=2)
            s.add_argument("--timeout", type=int, default=120)
            s.add_argument("--families", default="random,leaf,cut,map")
            s.add_argument("--progress", action="store_true")
            s.add_argument("--results", help="a tab-separated line per case is written there")
        else:
            s.add_argument("--case", required=True)
            s.add_argument("--out", required=True)
    args = p.parse_args()
    if args.cmd == "table":
        return cmd_table(args)
    if args.leaf_count is None:
        args.leaf_count = args.count
    return cmd_run(args) if args.cmd == "run" else cmd_make(args)


if __name__ == "__main__":
    sys.exit(main())
