"""Damage families of the B-tree pages' history and of tables' row indexes
(used by damage_campaign.py; see its docstring for how copies are run).

  tails    branch and leaf pages whose bytes past the entry count hold an
           older entry of the same tree: in a branch page an entry inside
           the last child's range naming an older page (one the file still
           holds) or another live page; in a leaf page a deleted message
           (its blocks gone, or reusing a live message's blocks), an entry
           past the header's next ids, or an entry of the file's own older
           pages; the count then made past the page's room (one past, or the
           field's highest value), the entry size or the level made
           impossible, or, in leaves, left as it is (an unused tail as real
           files keep), page CRC right and stale; node and block trees
  childmove a branch entry's child pointer moved (to another live page of
           the level below, to an older page, or its offset alone), or its
           key moved (lowered, raised past its child's first key, raised past
           the next entry's), page CRC right and stale
  rowindex recipient, attachment and contents tables' row indexes: the
           heap B-tree header (levels, key size, entry size, root 0), the
           table's index reference 0, records swapped, a row id changed or
           repeated, a row number past the rows or two exchanged, block CRC
           right

Every recipe starts with "[inconsistent]" (a reader can know the file is
damaged) or "[well-formed]" (a well-formed value changed into another)."""

import struct

import damage_campaign as dc

INC, WF = "[inconsistent] ", "[well-formed] "


# ------------------------------------------------ what the pages hold

def header_next(layout):
    """(next block id, {node type: next node index}) the header names."""
    if layout.variant == "ansi":
        bid = struct.unpack_from("<I", layout.data, 24)[0]
        nid_at = 36
    else:
        bid = struct.unpack_from("<Q", layout.data, 516)[0]
        nid_at = 44
    nids = {t: struct.unpack_from("<I", layout.data, nid_at + 4 * t)[0] >> 5 for t in range(32)}
    return bid, nids


def entries(layout, ib, tree, level, count=None):
    """[(key, entry bytes)] of a page's counted entries."""
    page = layout.data[ib:ib + layout.page_size]
    width = layout.mid_entry if level else (layout.nbt_entry if tree == "node" else layout.bbt_entry)
    n = layout._count(page) if count is None else count
    n = min(n, layout.count_at // width)
    fmt = "<I" if layout.variant == "ansi" else "<Q"
    out = []
    for i in range(n):
        key = struct.unpack_from(fmt, page, i * width)[0]
        if tree == "node" and level == 0:
            key &= 0xFFFFFFFF
        out.append((key, bytes(page[i * width:(i + 1) * width])))
    return out


def pages_of(layout, tree):
    return layout.nbt_pages if tree == "node" else layout.bbt_pages


def ptype_of(tree):
    return 0x81 if tree == "node" else 0x80


def key_bytes(layout, key):
    return key.to_bytes(layout.id_width, "little")


def branch_entry(layout, key, bid, ib):
    w = layout.id_width
    return key.to_bytes(w, "little") + bid.to_bytes(w, "little") + ib.to_bytes(w, "little")


def live_keys(layout, tree):
    return set(layout.nodes) if tree == "node" else set(layout.blocks)


def impossible_fields(rng, layout, ib, tree, level, with_untouched):
    """(label, ops) of the fields that make a page's count untrustworthy."""
    room = layout.room(level, tree)
    top = 0xFF if layout.count_width == 1 else 0xFFFF
    count = rng.choice((room + 1, top))
    size = layout.data[ib + layout.size_at()]
    out = [("count %d -> %d (room %d)" % (layout._count(layout.data[ib:ib + layout.page_size]), count, room),
            [("write", ib + layout.count_at, count.to_bytes(layout.count_width, "little"))]),
           ("entry size %d -> 1" % size, [("write", ib + layout.size_at(), b"\x01")]),
           ("level %d -> 127" % level, [("write", ib + layout.level_at, b"\x7f")])]
    if with_untouched:
        out.append(("count left as it is", []))
    return out


def node_entry(layout, like, nid, data, sub, parent):
    """A node leaf entry shaped like `like`, naming the given ids."""
    e = bytearray(like)
    if layout.variant == "ansi":
        struct.pack_into("<IIII", e, 0, nid, data, sub, parent)
    else:
        struct.pack_into("<QQQI", e, 0, nid, data, sub, parent)
    return bytes(e)


def block_entry(layout, like, bid):
    e = bytearray(like)
    e[0:layout.id_width] = key_bytes(layout, bid)
    return bytes(e)


def stray_entries(layout, tree, low, high):
    """Entries of the file's own older leaf pages (right CRC, not reached by
    the live tree) with keys in [low, high) that the live tree lacks."""
    live = live_keys(layout, tree)
    out = []
    for ib, _ in dc.stray_pages(layout, ptype_of(tree)):
        if layout.data[ib + layout.level_at] != 0:
            continue
        for key, e in entries(layout, ib, tree, 0):
            k = key if tree == "node" else key & ~1
            if low < k < high and k not in live:
                out.append((k, e, ib))
    return out


# ------------------------------------------------ tails

def tails_cases(rng, layout, per_kind):
    cases = []
    next_bid, next_nid = header_next(layout)
    for tree in ("node", "block"):
        pages = pages_of(layout, tree)
        root = layout.root_of(tree)
        branches = [p for p in pages if p[2] > 0 and p[1] and p[1] < layout.room(p[2], tree)]
        branches.sort(key=lambda p: p[0] != root)
        picked = branches[:1] + rng.sample(branches[1:], min(per_kind - 1, len(branches) - 1))
        for ib, n, lv in picked:
            cases += branch_tail(rng, layout, tree, ib, n, lv)
        leaves = [p for p in pages if p[2] == 0 and p[1] and p[0] in layout.leaf_keys]
        if not leaves:
            continue
        leaves.sort(key=lambda p: layout.leaf_keys[p[0]][1])
        rightmost = leaves[-1]
        others = leaves[:-1]
        picked = [rightmost] + rng.sample(others, min(per_kind - 1, len(others)))
        for ib, n, lv in picked:
            if n >= layout.room(0, tree):
                continue
            i = leaves.index((ib, n, lv))
            high = layout.leaf_keys[leaves[i + 1][0]][0] if i + 1 < len(leaves) else 1 << 62
            cases += leaf_tail(rng, layout, tree, ib, n, high, (ib, n, lv) == rightmost, next_bid, next_nid)
    return cases


def branch_tail(rng, layout, tree, ib, n, lv):
    """An older entry in a branch page's tail, inside the last child's range."""
    counted = entries(layout, ib, tree, lv)
    last_key, last = counted[-1]
    _, child_ib = layout.child_ref(last, 0)
    child_keys = [k for k, _ in entries(layout, child_ib, tree, lv - 1)] if child_ib in layout.page_ids else []
    inside = [k for k in child_keys if k > last_key]
    if not inside:
        return []
    key = inside[len(inside) // 2]
    names = []
    older = [(s, layout.data[s + layout.level_at]) for s, _ in dc.stray_pages(layout, ptype_of(tree))]
    older = [s for s, level in older if level == lv - 1]
    if older:
        s = rng.choice(older)
        at = layout.page_id_at()
        pid = int.from_bytes(layout.data[s + at:s + at + layout.id_width], "little")
        names.append(("an older page id 0x%x at 0x%x" % (pid, s), pid, s))
    siblings = [c for c in (layout.child_ref(e, 0) for _, e in counted[:-1]) if c[1] != child_ib]
    if siblings:
        bid, s = rng.choice(siblings)
        names.append(("the live page id 0x%x at 0x%x" % (bid, s), bid, s))
    if not names:
        return []
    cases = []
    fields = impossible_fields(rng, layout, ib, tree, lv, False)
    for k, (field, ops) in enumerate(fields):
        what, bid, s = names[k % len(names)] if len(names) > 1 else names[0]
        if len(names) > 1 and rng.random() < 0.5:
            what, bid, s = names[(k + 1) % len(names)]
        tail = ("write", ib + n * layout.mid_entry, branch_entry(layout, key, bid, s))
        label = INC + "%s branch page at 0x%x (level %d, %d entries%s): slot %d holds key 0x%x -> %s; %s" % (
            tree, ib, lv, n, ", the root" if ib == layout.root_of(tree) else "", n, key, what, field)
        cases += dc.with_crcs(label, [tail] + ops, [ib])
    return cases


def leaf_tail(rng, layout, tree, ib, n, high, rightmost, next_bid, next_nid):
    """An older entry in a leaf page's tail, its key past the leaf's last."""
    counted = entries(layout, ib, tree, 0)
    last_key = counted[-1][0] if tree == "node" else counted[-1][0] & ~1
    like = counted[-1][1]
    kinds = []
    if tree == "node":
        messages = [m for m in sorted(layout.nodes) if m & 0x1F == 0x04 and layout.nodes[m][0]]
        top_index = max([m >> 5 for m in layout.nodes] + [0])
        before = max(top_index + 1, (last_key >> 5) + 1)
        past = max(next_nid.get(0x04, 0), before) + 5
        gone_data, gone_sub = next_bid + 0x40, next_bid + 0x44
        folder = layout.nodes[messages[0]][2] if messages else dc.ROOT_FOLDER_NID
        for index, where in ((before, "before the header's next id"), (past, "past the header's next id")):
            nid = (index << 5) | 0x04
            if not last_key < nid < high:
                continue
            kinds.append(("a deleted message 0x%x (%s, its blocks gone, parent 0x%x)" % (nid, where, folder),
                          node_entry(layout, like, nid, gone_data, gone_sub, folder)))
            if messages:
                m = rng.choice(messages)
                data, sub, parent = layout.nodes[m]
                kinds.append(("a deleted message 0x%x (%s, reusing message 0x%x's blocks)" % (nid, where, m),
                              node_entry(layout, like, nid, data, sub, parent)))
    else:
        shaped_key, shaped = counted[len(counted) // 2]
        for bid, where in ((last_key + 4, "before the header's next id"),
                           (max(next_bid, last_key) + 0x40, "past the header's next id")):
            bid &= ~3
            if not last_key < bid < high or bid in layout.blocks:
                continue
            kinds.append(("block 0x%x (%s) naming the place of block 0x%x" % (bid, where, shaped_key),
                          block_entry(layout, shaped, bid)))
    for k, e, s in stray_entries(layout, tree, last_key, high)[:1]:
        kinds.append(("an entry of the older page at 0x%x (key 0x%x)" % (s, k), e))
    if not kinds:
        return []
    width = layout.nbt_entry if tree == "node" else layout.bbt_entry
    cases = []
    for field, ops in impossible_fields(rng, layout, ib, tree, 0, True):
        what, e = rng.choice(kinds)
        tail = ("write", ib + n * width, e)
        mark = WF if not ops else INC
        label = mark + "%s leaf page at 0x%x (%d entries%s): slot %d holds %s; %s" % (
            tree, ib, n, ", the rightmost" if rightmost else "", n, what, field)
        if ops:
            cases += dc.with_crcs(label, [tail] + ops, [ib])
        else:
            cases.append((label + ", page CRC right", [tail, ("pagecrc", ib)]))
    return cases


# ------------------------------------------------ childmove

def childmove_cases(rng, layout, per_kind):
    cases = []
    for tree in ("node", "block"):
        pages = [p for p in pages_of(layout, tree) if p[2] > 0 and p[1]]
        root = layout.root_of(tree)
        pages.sort(key=lambda p: p[0] != root)
        picked = pages[:1] + rng.sample(pages[1:], min(per_kind - 1, len(pages) - 1))
        for ib, n, lv in picked:
            counted = entries(layout, ib, tree, lv)
            same_level = [p for p in pages_of(layout, tree) if p[2] == lv - 1]
            older = [s for s, _ in dc.stray_pages(layout, ptype_of(tree))
                     if layout.data[s + layout.level_at] == lv - 1]
            i = rng.randrange(n)
            key, e = counted[i]
            bid, child = layout.child_ref(e, 0)
            at = ib + i * layout.mid_entry
            where = "%s branch page at 0x%x (level %d%s), entry %d (key 0x%x, page 0x%x at 0x%x)" % (
                tree, ib, lv, ", the root" if ib == root else "", i, key, bid, child)
            moves = []
            others = [p for p in same_level if p[0] != child]
            if others:
                o = rng.choice(others)[0]
                moves.append((INC + where + ": child -> the live page 0x%x at 0x%x" % (layout.page_ids[o], o),
                              [("write", at, branch_entry(layout, key, layout.page_ids[o], o))]))
                moves.append((INC + where + ": child offset alone -> 0x%x" % o,
                              [("write", at, branch_entry(layout, key, bid, o))]))
            if older:
                s = rng.choice(older)
                pat = layout.page_id_at()
                pid = int.from_bytes(layout.data[s + pat:s + pat + layout.id_width], "little")
                moves.append((INC + where + ": child -> the older page 0x%x at 0x%x" % (pid, s),
                              [("write", at, branch_entry(layout, key, pid, s))]))
            child_keys = [k for k, _ in entries(layout, child, tree, lv - 1)] if child in layout.page_ids else []
            prev = counted[i - 1][0] if i else None
            nxt = counted[i + 1][0] if i + 1 < n else None
            step = 0x20 if tree == "node" else 4
            if prev is not None and key - prev > step:
                low = prev + (key - prev) // 2 // step * step or prev + 1
                if prev < low < key:
                    moves.append((WF + where + ": key lowered -> 0x%x" % low,
                                  [("write", at, key_bytes(layout, low))]))
            if len(child_keys) > 1 and (nxt is None or child_keys[1] < nxt):
                moves.append((INC + where + ": key raised past its child's first key -> 0x%x" % child_keys[1],
                              [("write", at, key_bytes(layout, child_keys[1]))]))
            if nxt is not None:
                moves.append((INC + where + ": key raised past the next entry's -> 0x%x" % (nxt + step),
                              [("write", at, key_bytes(layout, nxt + step))]))
            for label, ops in moves:
                cases += dc.with_crcs(label, ops, [ib])
    return cases


# ------------------------------------------------ row indexes

TABLE_KINDS = (("recipients table", lambda s: s == 0x692), ("attachment table", lambda s: s == 0x671))


def table_parts(layout, data_bid):
    """Where a table's parts stand: {"heap", "tcinfo" (bid, begin, bytes),
    "bth" (bid, begin, bytes) of its row index header, "records" (bid,
    begin, bytes, key size, entry size), "rows" ids}, or None."""
    if layout.crypt not in (0, 1):
        return None
    heap, root = layout.heap_of(data_bid, 0x7C)
    if heap is None:
        return None
    info = layout.heap_alloc(heap, root)
    if info is None or len(info[3]) < 22 or info[3][0] != 0x7C:
        return None
    index_hid = struct.unpack_from("<I", info[3], 10)[0]
    head = layout.heap_alloc(heap, index_hid) if index_hid else None
    if head is None or len(head[3]) < 8 or head[3][0] != 0xB5 or head[3][3] != 0:
        return None
    rec = layout.heap_alloc(heap, struct.unpack_from("<I", head[3], 4)[0])
    if rec is None:
        return None
    key, ent = head[3][1], head[3][2]
    if key != 4 or ent not in (2, 4) or len(rec[3]) < 2 * (key + ent):
        return None
    return {"heap": heap, "tcinfo": info[:3], "bth": head[:3], "records": rec[:3] + (key, ent),
            "raw records": rec[3]}


def rowindex_variants(rng, layout, t):
    tb, tbegin, _ = t["tcinfo"]
    hb, hbegin, _ = t["bth"]
    rb, rbegin, _, key, ent = t["records"]
    raw = t["raw records"]
    width = key + ent
    n = len(raw) // width
    recs = [raw[k * width:(k + 1) * width] for k in range(n)]
    ids = [struct.unpack_from("<I", r, 0)[0] for r in recs]
    fmt = "<I" if ent == 4 else "<H"
    out = [("row index header levels 0 -> 1", [layout.write_plain(hb, hbegin + 3, b"\x01")], hb),
           ("row index header key size 4 -> 2", [layout.write_plain(hb, hbegin + 1, b"\x02")], hb),
           ("row index header entry size %d -> %d" % (ent, ent + 4), [layout.write_plain(hb, hbegin + 2,
                                                                                         bytes([ent + 4]))], hb),
           ("row index header root 0", [layout.write_plain(hb, hbegin + 4, b"\0\0\0\0")], hb),
           ("the table's row index reference 0", [layout.write_plain(tb, tbegin + 10, b"\0\0\0\0")], tb)]
    i = rng.randrange(n - 1)
    out.append(("row index records %d and %d swapped" % (i, i + 1),
                [layout.write_plain(rb, rbegin + i * width, recs[i + 1] + recs[i])], rb))
    j = rng.randrange(n)
    gone = max(ids) + 0x20
    out.append(("row index record %d: row id 0x%x -> 0x%x (no row)" % (j, ids[j], gone),
                [layout.write_plain(rb, rbegin + j * width, struct.pack("<I", gone))], rb))
    out.append(("row index record %d repeated over record %d" % (i, i + 1),
                [layout.write_plain(rb, rbegin + (i + 1) * width, recs[i])], rb))
    out.append(("row index record %d: row number -> %d (past the rows)" % (j, n + 7),
                [layout.write_plain(rb, rbegin + j * width + key, struct.pack(fmt, n + 7))], rb))
    a, b = recs[i][key:], recs[i + 1][key:]
    out.append(("row index records %d and %d: row numbers exchanged" % (i, i + 1),
                [layout.write_plain(rb, rbegin + i * width + key, b),
                 layout.write_plain(rb, rbegin + (i + 1) * width + key, a)], rb))
    return out


def rowindex_cases(rng, layout, per_kind):
    cases = []
    parts = dc.message_parts(layout)
    for kind, pick in TABLE_KINDS:
        found = [(n, s, table_parts(layout, sd)) for n, s, sd, _ in parts if pick(s)]
        found = [f for f in found if f[2]]
        for n, s, t in rng.sample(found, min(per_kind, len(found))):
            for label, ops, bid in rowindex_variants(rng, layout, t):
                cases.append((INC + "%s of message 0x%x: %s, block CRC right" % (kind, n, label),
                              ops + [("crc", bid)]))
    tables = []
    for n in sorted(layout.nodes):
        if n & 0x1F == 0x0E and layout.nodes[n][0]:
            t = table_parts(layout, layout.nodes[n][0])
            if t:
                tables.append((n, t))
    for n, t in rng.sample(tables, min(per_kind, len(tables))):
        for label, ops, bid in rowindex_variants(rng, layout, t):
            cases.append((INC + "contents table 0x%x: %s, block CRC right" % (n, label), ops + [("crc", bid)]))
    return cases


# ------------------------------------------------ as filed

def filed_cases(layout, name, family):
    """The instances the damage was first seen on."""
    out = []
    page = lambda at: at & ~(layout.page_size - 1)
    if family == "tails" and name == "support.pst":
        e = branch_entry(layout, 0x200105, 0x150, 0x9400)
        out.append((INC + "as filed: node root at 0x7200, slot 12: key 0x200105 -> page 0x150 at 0x9400; "
                    "count 12 -> 255, page CRC right",
                    [("write", 0x7200 + 12 * 24, e), ("write", 0x73E8, b"\xff"), ("pagecrc", 0x7200)]))
        next_bid, _ = header_next(layout)
        like = entries(layout, 0xA0E00, "node", 0)
        if like:
            e = node_entry(layout, like[-1][1], 0x200244, next_bid + 0x40, next_bid + 0x42, 0x8242)
            out.append((INC + "as filed: rightmost node leaf at 0xa0e00, slot 10: deleted message 0x200244 "
                        "(parent 0x8242, its blocks gone); count -> 255, page CRC right",
                        [("write", 0xA0E00 + 10 * 32, e), ("write", 0xA0FE8, b"\xff"), ("pagecrc", 0xA0E00)]))
    if family == "tails" and name == "unicode-cache.ost":
        out.append((INC + "as filed: node branch at 0x1f9000 count 2 -> 21, page CRC right",
                    [("write", 0x1F9000 + 488, b"\x15"), ("pagecrc", 0x1F9000)]))
    if family == "tails" and name == "72-contacts.pst":
        out.append((INC + "as filed: block branch at 0x13600 count 15 -> 21, page CRC right",
                    [("write", 0x13600 + 488, b"\x15"), ("pagecrc", 0x13600)]))
    if family == "tails" and name == "enron.pst":
        out.append((INC + "as filed: node root count at 0xd45be8 -> 255, page CRC stale",
                    [("write", 0xD45BE8, b"\xff")]))
    if family == "childmove" and name == "dist-list.pst" and layout.data[0x17C80:0x17C82] == b"\xe9\x0b":
        out.append((INC + "as filed: node branch entry's child pointer moved (0x17c80 e90b -> 920a, "
                    "0x17c89 0x20 -> 0x34), page CRC right",
                    [("write", 0x17C80, b"\x92\x0a"), ("write", 0x17C89, b"\x34"), ("pagecrc", page(0x17C80))]))
    if family == "rowindex" and name == "200 recipients.pst":
        try:
            b = dc.block_at(layout, 0xF20F)
        except StopIteration:
            b = None
        if b is not None:
            out.append((INC + "as filed: recipients table's row index header levels 0 -> 1 at 0xf20f, "
                        "block CRC right", [("write", 0xF20F, layout.stored(b"\x01")), ("crc", b)]))
    return out
