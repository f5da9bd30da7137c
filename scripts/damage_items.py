"""Damage families inside items, block CRCs made right (used by
damage_campaign.py; see its docstring for how copies are run).

  heaphdr  heap headers of messages' property contexts and of tables: the
           user root 0, past the allocations or naming another allocation,
           the page map's offset past the block, its allocation count one
           more, an allocation ending before it begins or past the page map,
           the property tree's root 0 and key size changed
  propkeys a message's or attachment's property records: two neighbours
           swapped, one repeated over the next, two far apart with their ids
           exchanged, one renamed to an unused id between its neighbours
  types    stored types against the tag's: strings (as 8-bit or Unicode
           text, binary, int32), times (as int64, binary, int32), binary
           (the compressed RTF and others, as Unicode text, object, 8-bit
           text), attachment data of each method (by value: as object,
           Unicode text, int32; embedded message and OLE: as binary, int32)
  subnodes a message's subnode list: count 0, one less, one more, an
           entry's id repeated or unknown, a data block gone, two data
           blocks exchanged, two entries out of order
  recips   recipients tables: a recipient's type 0, 4 or 255, or another
           defined type; the type column's stored type, a column's offset
           past the row, its size changed; a display name's cell bit cleared
  rtf      compressed RTF headers: raw size 0, far larger, one less; stored
           size larger, smaller; magic unknown or the other kind; CRC wrong
  recur    recurrence blobs: deleted or modified instance counts one more or
           less, period 0, frequency and pattern type unknown, first day of
           the week 9, start after end, a deleted date before the start, a
           modified date no deleted date names, exception count one more or less;
           and a period or first day changed to another defined value
  tz       time-zone blobs (the 48-byte rule and the definition's rules):
           bias 0x7FFFFFFF, month 13, day of week 9, week 6, rule count 0 or
           one more, header size changed; a bias changed to another value
  attachdata an attachment's data property renamed (by value, embedded
           message, OLE object)

Every recipe starts with "[inconsistent]" or "[well-formed]"."""

import struct

import damage_campaign as dc

INC, WF = "[inconsistent] ", "[well-formed] "
PT_I2, PT_I4, PT_I8, PT_TIME = 0x0002, 0x0003, 0x0014, 0x0040
PT_STRING8, PT_UNICODE, PT_BINARY, PT_OBJECT = 0x001E, 0x001F, 0x0102, 0x000D
STRING_TAGS = (0x0037, 0x0E1D, 0x1000, 0x0C1A, 0x0042, 0x0E04, 0x3001)
TIME_TAGS = (0x0E06, 0x0039, 0x3007, 0x3008)
BINARY_TAGS = (0x1009, 0x1013, 0x0071, 0x300B)
ATTACH_DATA, ATTACH_METHOD, RTF_TAG = 0x3701, 0x3705, 0x1009
RECIP_TYPE = 0x0C15


def usable(layout):
    return layout.crypt in (0, 1)


def messages(layout):
    return [n for n in sorted(layout.nodes) if n & 0x1F in (0x04, 0x08) and layout.nodes[n][0]]


def pc_of(layout, data_bid):
    """(heap, root hid, records [(pid, type, value, bid, offset)], tree
    header (bid, begin)) of a property context, or None."""
    heap, root = layout.heap_of(data_bid, 0xBC)
    if heap is None:
        return None
    head = layout.heap_alloc(heap, root)
    got = layout.props(data_bid)
    if head is None or got is None:
        return None
    return heap, root, got[1], head[:2]


def message_pcs(layout):
    out = []
    for n in messages(layout):
        pc = pc_of(layout, layout.nodes[n][0])
        if pc:
            out.append((n, pc))
    return out


def attachments(layout):
    """(message, attachment nid, pc, method) of every attachment."""
    out = []
    for n, s, sd, _ in dc.message_parts(layout):
        if s & 0x1F != 0x05:
            continue
        pc = pc_of(layout, sd)
        if pc:
            method = next((v for pid, _, v, _, _ in pc[2] if pid == ATTACH_METHOD), None)
            out.append((n, s, pc, method))
    return out


def value_place(layout, heap, sub_bid, hnid):
    """(block id, offset of the value in the block's plain bytes, bytes) of a
    variable-size value, or None (compressed, or past the heap)."""
    if not hnid:
        return None
    if hnid & 0x1F == 0:
        a = layout.heap_alloc(heap, hnid)
        return (a[0], a[1], a[3]) if a else None
    data = layout.subnodes(sub_bid).get(hnid, (0, 0))[0] if sub_bid else 0
    leaves = layout.external_blocks(data) if data else []
    if not leaves or layout.compressed(leaves[0]):
        return None
    return leaves[0], 0, layout.decoded(leaves[0])


def sample(rng, items, k):
    return rng.sample(items, min(k, len(items)))


def case(mark, label, ops, bids):
    return (mark + label + ", block CRC right", ops + [("crc", b & ~1) for b in sorted(set(bids))])


# ------------------------------------------------ heap headers

def heap_variants(rng, layout, heap, root, tree_head):
    first = heap[0]
    raw = layout.decoded(first)
    pagemap = struct.unpack_from("<H", raw, 0)[0]
    count = struct.unpack_from("<H", raw, pagemap)[0]
    w = lambda at, b: layout.write_plain(first, at, b)
    out = [("user root 0x%x -> 0" % root, [w(4, b"\0\0\0\0")]),
           ("user root -> allocation %d (past the %d)" % (count + 2, count),
            [w(4, struct.pack("<I", (count + 2) << 5))])]
    others = [k for k in range(1, count + 1) if (k << 5) != root]
    if others:
        k = rng.choice(others)
        out.append(("user root -> allocation %d" % k, [w(4, struct.pack("<I", k << 5))]))
    out.append(("page map offset 0x%x -> 0x%x (past the block)" % (pagemap, len(raw) + 0x40),
                [w(0, struct.pack("<H", len(raw) + 0x40))]))
    out.append(("allocation count %d -> %d" % (count, count + 1), [w(pagemap, struct.pack("<H", count + 1))]))
    if count >= 2:
        k = rng.randrange(1, count)
        at = pagemap + 4 + 2 * k  # where allocation k+1 begins (and k ends)
        begin = struct.unpack_from("<H", raw, at - 2)[0]
        out.append(("allocation %d ends before it begins" % k, [w(at, struct.pack("<H", max(begin - 8, 0)))]))
    out.append(("last allocation ends past the page map", [w(pagemap + 4 + 2 * count,
                                                             struct.pack("<H", pagemap + 16))]))
    if tree_head:
        hb, hbegin = tree_head
        out.append(("property tree root 0", [layout.write_plain(hb, hbegin + 4, b"\0\0\0\0")]))
        out.append(("property tree key size 2 -> 4", [layout.write_plain(hb, hbegin + 1, b"\x04")]))
    return out


def heaphdr_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    for n, (heap, root, _, head) in sample(rng, message_pcs(layout), per_kind):
        for label, ops in heap_variants(rng, layout, heap, root, head):
            cases.append(case(INC, "message 0x%x's heap: %s" % (n, label), ops, [heap[0], head[0]]))
    for n, s, (heap, root, _, head), _ in sample(rng, attachments(layout), 1):
        for label, ops in heap_variants(rng, layout, heap, root, head):
            cases.append(case(INC, "attachment 0x%x of message 0x%x: heap %s" % (s, n, label), ops, [heap[0], head[0]]))
    tables = []
    for n, s, sd, _ in dc.message_parts(layout):
        if s in (0x692, 0x671):
            heap, root = layout.heap_of(sd, 0x7C)
            if heap:
                tables.append((n, s, heap, root))
    for n, s, heap, root in sample(rng, tables, 1):
        for label, ops in heap_variants(rng, layout, heap, root, None):
            cases.append(case(INC, "%s table of message 0x%x: heap %s" % (
                "recipients" if s == 0x692 else "attachment", n, label), ops, [heap[0]]))
    return cases


# ------------------------------------------------ property records

def record_variants(rng, layout, recs):
    out = []
    if len(recs) < 3:
        return out
    i = rng.randrange(len(recs) - 1)
    a, b = recs[i], recs[i + 1]
    raw = lambda r: struct.pack("<HHI", r[0], r[1], r[2])
    out.append((INC, "records %d and %d (0x%04x, 0x%04x) swapped" % (i, i + 1, a[0], b[0]),
                [layout.write_plain(a[3], a[4], raw(b) + raw(a))], [a[3]]))
    out.append((INC, "record %d (0x%04x) repeated over record %d (0x%04x)" % (i, a[0], i + 1, b[0]),
                [layout.write_plain(b[3], b[4], raw(a))], [b[3]]))
    j, k = sorted(rng.sample(range(len(recs)), 2))
    if k - j < 2 and len(recs) > 3:
        k = min(len(recs) - 1, j + 2)
    x, y = recs[j], recs[k]
    out.append((INC, "records %d and %d: ids 0x%04x and 0x%04x exchanged" % (j, k, x[0], y[0]),
                [layout.write_plain(x[3], x[4], struct.pack("<H", y[0])),
                 layout.write_plain(y[3], y[4], struct.pack("<H", x[0]))], [x[3], y[3]]))
    gaps = [m for m in range(len(recs) - 1) if recs[m + 1][0] - recs[m][0] > 2 and recs[m][0] < 0x8000]
    if gaps:
        m = rng.choice(gaps)
        new = recs[m][0] + 1
        out.append((WF, "record %d renamed 0x%04x -> 0x%04x" % (m, recs[m][0], new),
                    [layout.write_plain(recs[m][3], recs[m][4], struct.pack("<H", new))], [recs[m][3]]))
    return out


def propkeys_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    for n, pc in sample(rng, message_pcs(layout), per_kind):
        for mark, label, ops, bids in record_variants(rng, layout, pc[2]):
            cases.append(case(mark, "message 0x%x: %s" % (n, label), ops, bids))
    for n, s, pc, _ in sample(rng, attachments(layout), 1):
        for mark, label, ops, bids in record_variants(rng, layout, pc[2]):
            cases.append(case(mark, "attachment 0x%x of message 0x%x: %s" % (s, n, label), ops, bids))
    return cases


# ------------------------------------------------ stored types

def retype(layout, rec, new):
    return [layout.write_plain(rec[3], rec[4] + 2, struct.pack("<H", new))], [rec[3]]


def types_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    for n, pc in sample(rng, message_pcs(layout), per_kind):
        recs = {r[0]: r for r in pc[2]}
        strings = [recs[t] for t in STRING_TAGS if t in recs and recs[t][1] in (PT_STRING8, PT_UNICODE)]
        for r in strings[:2]:
            other = PT_STRING8 if r[1] == PT_UNICODE else PT_UNICODE
            for mark, new in ((WF, other), (INC, PT_BINARY), (INC, PT_I4)):
                cases.append(case(mark, "message 0x%x: string 0x%04x stored 0x%04x -> 0x%04x" % (
                    n, r[0], r[1], new), *retype(layout, r, new)))
        times = [recs[t] for t in TIME_TAGS if t in recs and recs[t][1] == PT_TIME]
        for r in times[:1]:
            for new in (PT_I8, PT_BINARY, PT_I4):
                cases.append(case(INC, "message 0x%x: time 0x%04x stored 0x%04x -> 0x%04x" % (
                    n, r[0], r[1], new), *retype(layout, r, new)))
        binaries = [recs[t] for t in BINARY_TAGS if t in recs and recs[t][1] == PT_BINARY]
        for r in binaries[:2]:
            for new in (PT_UNICODE, PT_OBJECT, PT_STRING8):
                cases.append(case(INC, "message 0x%x: binary 0x%04x stored 0x%04x -> 0x%04x" % (
                    n, r[0], r[1], new), *retype(layout, r, new)))
    by_method = {}
    for n, s, pc, method in attachments(layout):
        by_method.setdefault(method, []).append((n, s, pc))
    for method, found in sorted(by_method.items(), key=lambda kv: str(kv[0])):
        for n, s, pc in sample(rng, found, per_kind):
            data = [r for r in pc[2] if r[0] == ATTACH_DATA]
            if not data:
                continue
            r = data[0]
            news = (PT_OBJECT, PT_UNICODE, PT_I4) if r[1] == PT_BINARY else (PT_BINARY, PT_I4)
            for new in news:
                cases.append(case(INC, "attachment 0x%x (method %s) of message 0x%x: data stored 0x%04x -> 0x%04x" % (
                    s, method, n, r[1], new), *retype(layout, r, new)))
    return cases


# ------------------------------------------------ subnode lists

def subnodes_cases(rng, layout, per_kind):
    cases = []
    w = layout.id_width
    start = 4 if layout.variant == "ansi" else 8
    width = 3 * w
    lists = []
    for n in messages(layout):
        sub = layout.nodes[n][1]
        if not sub or (sub & ~1) not in layout.blocks:
            continue
        off, cb, _ = layout.blocks[sub & ~1]
        raw = layout.data[off:off + cb]
        if len(raw) < 8 or raw[0] != 2 or raw[1] != 0:
            continue
        count = struct.unpack_from("<H", raw, 2)[0]
        if count >= 2:
            lists.append((n, sub & ~1, off, raw, count))
    for n, bid, off, raw, count in sample(rng, lists, per_kind):
        fmt = "<I" if w == 4 else "<Q"
        nids = [struct.unpack_from(fmt, raw, start + k * width)[0] for k in range(count)]
        where = "message 0x%x's subnode list (block 0x%x, %d entries)" % (n, bid, count)
        at = lambda k, f=0: off + start + k * width + f * w
        put = lambda v: v.to_bytes(w, "little")
        i = rng.randrange(count - 1)
        j = rng.randrange(count)
        variants = [(INC, "count %d -> 0" % count, [("write", off + 2, b"\0\0")]),
                    (INC, "count %d -> %d" % (count, count - 1), [("write", off + 2, struct.pack("<H", count - 1))]),
                    (INC, "count %d -> %d" % (count, count + 1), [("write", off + 2, struct.pack("<H", count + 1))]),
                    (INC, "entry %d's id 0x%x -> 0x%x (entry %d's)" % (i + 1, nids[i + 1], nids[i], i),
                     [("write", at(i + 1), put(nids[i]))]),
                    (INC, "entry %d's id 0x%x -> 0x%x (unknown)" % (j, nids[j], (nids[j] | 0xFFFF0000) & 0xFFFFFFFF),
                     [("write", at(j), put((nids[j] | 0xFFFF0000) & 0xFFFFFFFF))]),
                    (INC, "entry %d's data block -> one the file does not hold" % j,
                     [("write", at(j, 1), put(0x7FFFFF00 if w == 4 else 0x7FFFFFFF00))]),
                    (WF, "entries %d and %d: data blocks exchanged" % (i, i + 1),
                     [("write", at(i, 1), raw[start + (i + 1) * width + w:start + (i + 1) * width + 2 * w]),
                      ("write", at(i + 1, 1), raw[start + i * width + w:start + i * width + 2 * w])]),
                    (INC, "entries %d and %d out of order" % (i, i + 1),
                     [("write", at(i), raw[start + (i + 1) * width:start + (i + 2) * width]
                       + raw[start + i * width:start + (i + 1) * width])])]
        for mark, label, ops in variants:
            cases.append((mark + where + ": " + label + ", block CRC right", ops + [("crc", bid)]))
    return cases


# ------------------------------------------------ recipients

def columns(layout, data_bid):
    """(tcinfo bid, begin, raw, [(tag, ib, cb, bit, desc offset)]) of a table."""
    heap, root = layout.heap_of(data_bid, 0x7C)
    if heap is None:
        return None
    info = layout.heap_alloc(heap, root)
    if info is None or len(info[3]) < 22 or info[3][0] != 0x7C:
        return None
    raw = info[3]
    n = raw[1]
    cols = []
    for k in range(n):
        at = 22 + 8 * k
        if at + 8 > len(raw):
            break
        tag, ib, cb, bit = struct.unpack_from("<IHBB", raw, at)
        cols.append((tag, ib, cb, bit, at))
    return info[0], info[1], raw, cols


def recips_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    tabs = []
    for n, s, sd, ss in dc.message_parts(layout):
        if s != 0x692:
            continue
        tc = layout.table_of(sd, ss)
        cols = columns(layout, sd)
        if tc and tc["rows"] and tc["rows"][3] and cols:
            tabs.append((n, tc, cols))
    for n, tc, (tb, tbegin, traw, cols) in sample(rng, tabs, per_kind):
        rbid, rbegin, width, count = tc["rows"]
        plain = layout.decoded(rbid)
        bycol = {c[0] >> 16: c for c in cols}
        where = "recipients table of message 0x%x (%d rows)" % (n, count)
        row = rng.randrange(count)
        if RECIP_TYPE in bycol:
            _, ib, cb, _, at = bycol[RECIP_TYPE]
            cell = rbegin + row * width + ib
            if cell + 4 <= len(plain):
                old = struct.unpack_from("<I", plain, cell)[0]
                for mark, new in ((INC, 0), (INC, 4), (INC, 255), (WF, 2 if old != 2 else 1)):
                    cases.append(case(mark, "%s: row %d's type %d -> %d" % (where, row, old, new),
                                      [layout.write_plain(rbid, cell, struct.pack("<I", new))], [rbid]))
            tag = bycol[RECIP_TYPE][0]
            cases.append(case(INC, "%s: the type column's stored type 0x0003 -> 0x001f" % where,
                              [layout.write_plain(tb, tbegin + at, struct.pack("<I", (tag & 0xFFFF0000) | PT_UNICODE))],
                              [tb]))
        named = [c for c in cols if c[0] >> 16 in (0x3001, 0x3003, 0x39FE)]
        if named:
            tag, ib, cb, bit, at = rng.choice(named)
            cases.append(case(INC, "%s: column 0x%08x's offset %d -> %d (past the row of %d)" % (
                where, tag, ib, width + 8, width),
                [layout.write_plain(tb, tbegin + at + 4, struct.pack("<H", width + 8))], [tb]))
            cases.append(case(INC, "%s: column 0x%08x's size %d -> %d" % (where, tag, cb, 2),
                              [layout.write_plain(tb, tbegin + at + 6, b"\x02")], [tb]))
        disp = [c for c in cols if c[0] >> 16 == 0x3001]
        if disp:
            _, _, _, bit, _ = disp[0]
            # The cell existence bitmap stands at the row's end part the table's header names.
            ceb_at = struct.unpack_from("<H", traw, 6)[0]
            at = rbegin + row * width + ceb_at + bit // 8
            if at < len(plain):
                new = plain[at] & ~(0x80 >> (bit % 8))
                if new != plain[at]:
                    cases.append(case(WF, "%s: row %d's display name cell bit cleared" % (where, row),
                                      [layout.write_plain(rbid, at, bytes([new]))], [rbid]))
    return cases


# ------------------------------------------------ compressed RTF

def rtf_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    found = []
    for n, (heap, _, recs, _) in message_pcs(layout):
        for r in recs:
            if r[0] == RTF_TAG and r[1] == PT_BINARY:
                place = value_place(layout, heap, layout.nodes[n][1], r[2])
                if place and len(place[2]) >= 16:
                    found.append((n, place))
    for n, (bid, begin, raw) in sample(rng, found, per_kind):
        size, rawsize, magic, crc = struct.unpack_from("<IIII", raw, 0)
        put = lambda at, v: [layout.write_plain(bid, begin + at, struct.pack("<I", v))]
        other = 0x414C454D if magic == 0x75465A4C else 0x75465A4C
        variants = [("raw size %d -> 0" % rawsize, put(4, 0)),
                    ("raw size %d -> %d" % (rawsize, rawsize + 0x100000), put(4, rawsize + 0x100000)),
                    ("raw size %d -> %d" % (rawsize, max(rawsize - 1, 0)), put(4, max(rawsize - 1, 0))),
                    ("stored size %d -> %d" % (size, size + 100), put(0, size + 100)),
                    ("stored size %d -> %d" % (size, max(size // 2, 12)), put(0, max(size // 2, 12))),
                    ("magic 0x%08x -> 0x12345678" % magic, put(8, 0x12345678)),
                    ("magic 0x%08x -> 0x%08x" % (magic, other), put(8, other)),
                    ("CRC 0x%08x -> 0x%08x" % (crc, crc ^ 0x5A5A5A5A), put(12, crc ^ 0x5A5A5A5A))]
        for label, ops in variants:
            cases.append(case(INC, "message 0x%x's compressed RTF header: %s" % (n, label), ops, [bid]))
    return cases


# ------------------------------------------------ recurrence and time-zone blobs

SPECIFIC = {0: 0, 1: 4, 2: 4, 4: 4, 0xA: 4, 0xC: 4, 3: 8, 0xB: 8}


def binary_values(layout, test):
    """(message, pid, (bid, begin, bytes)) of the binary values that pass `test`."""
    out = []
    for n, (heap, _, recs, _) in message_pcs(layout):
        for r in recs:
            if r[1] != PT_BINARY:
                continue
            place = value_place(layout, heap, layout.nodes[n][1], r[2])
            if place and test(place[2]):
                out.append((n, r[0], place))
    return out


def recurrence(raw):
    """Offsets of a recurrence blob's fields, or None."""
    if len(raw) < 50 or raw[0:4] != b"\x04\x30\x04\x30":
        return None
    ptype = struct.unpack_from("<H", raw, 6)[0]
    if ptype not in SPECIFIC:
        return None
    at = 22 + SPECIFIC[ptype]
    f = {"frequency": 4, "pattern": 6, "period": 14, "end type": at, "first dow": at + 8, "deleted": at + 12}
    deleted = struct.unpack_from("<I", raw, at + 12)[0]
    m = at + 16 + 4 * deleted
    if m + 4 > len(raw):
        return None
    f["modified"] = m
    modified = struct.unpack_from("<I", raw, m)[0]
    s = m + 4 + 4 * modified
    if s + 8 > len(raw):
        return None
    f["start"], f["end"] = s, s + 4
    if s + 26 <= len(raw):
        f["exceptions"] = s + 24
    return f


def recur_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    for n, pid, (bid, begin, raw) in sample(rng, binary_values(layout, recurrence), per_kind * 2):
        f = recurrence(raw)
        u32 = lambda k: struct.unpack_from("<I", raw, f[k])[0]
        put = lambda k, v, fmt="<I": [layout.write_plain(bid, begin + f[k], struct.pack(fmt, v))]
        where = "message 0x%x's recurrence (0x%04x)" % (n, pid)
        variants = [(INC, "deleted count %d -> %d" % (u32("deleted"), u32("deleted") + 1),
                     put("deleted", u32("deleted") + 1))]
        if u32("deleted"):
            variants.append((INC, "deleted count %d -> %d" % (u32("deleted"), u32("deleted") - 1),
                             put("deleted", u32("deleted") - 1)))
        variants.append((INC, "modified count %d -> %d" % (u32("modified"), u32("modified") + 1),
                         put("modified", u32("modified") + 1)))
        if u32("modified"):
            variants.append((INC, "modified count %d -> %d" % (u32("modified"), u32("modified") - 1),
                             put("modified", u32("modified") - 1)))
        variants += [(INC, "period %d -> 0" % u32("period"), put("period", 0)),
                     (INC, "frequency -> 0x2000", put("frequency", 0x2000, "<H")),
                     (INC, "pattern type -> 7", put("pattern", 7, "<H")),
                     (INC, "first day of week %d -> 9" % u32("first dow"), put("first dow", 9)),
                     (WF, "first day of week %d -> %d" % (u32("first dow"), (u32("first dow") + 1) % 7),
                      put("first dow", (u32("first dow") + 1) % 7))]
        if u32("deleted"):
            first = f["deleted"] + 4
            variants.append((INC, "first deleted date -> before the start date",
                             [layout.write_plain(bid, begin + first, struct.pack("<I", max(u32("start") - 2880, 0)))]))
        if u32("modified"):
            variants.append((INC, "first modified date -> one no deleted date names",
                             [layout.write_plain(bid, begin + f["modified"] + 4,
                                                 struct.pack("<I", u32("end") + 1440))]))
        if u32("start") != u32("end"):
            variants.append((INC, "start and end dates exchanged",
                             put("start", u32("end")) + put("end", u32("start"))))
        if u32("period") and u32("period") < 1000:
            variants.append((WF, "period %d -> %d" % (u32("period"), u32("period") + 1),
                             put("period", u32("period") + 1)))
        if "exceptions" in f:
            count = struct.unpack_from("<H", raw, f["exceptions"])[0]
            variants.append((INC, "exception count %d -> %d" % (count, count + 1),
                             put("exceptions", count + 1, "<H")))
            if count:
                variants.append((INC, "exception count %d -> %d" % (count, count - 1),
                                 put("exceptions", count - 1, "<H")))
        for mark, label, ops in variants:
            cases.append(case(mark, where + ": " + label, ops, [bid]))
    return cases


def tz_struct(raw):
    return len(raw) == 48 and 1 <= struct.unpack_from("<H", raw, 16)[0] <= 12


def tz_definition(raw):
    if len(raw) < 10 or raw[0] != 2 or raw[1] != 1:
        return False
    head = struct.unpack_from("<H", raw, 2)[0]
    if 4 + head > len(raw):
        return False
    rules = struct.unpack_from("<H", raw, 4 + head - 2)[0]
    return rules >= 1 and 4 + head + 66 * rules <= len(raw)


def tz_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    for n, pid, (bid, begin, raw) in sample(rng, binary_values(layout, tz_struct), per_kind):
        put = lambda at, v, fmt="<I": [layout.write_plain(bid, begin + at, struct.pack(fmt, v))]
        where = "message 0x%x's time-zone rule (0x%04x)" % (n, pid)
        bias = struct.unpack_from("<i", raw, 0)[0]
        for mark, label, ops in ((INC, "bias -> 0x7FFFFFFF", put(0, 0x7FFFFFFF)),
                                 (INC, "standard month -> 13", put(16, 13, "<H")),
                                 (INC, "standard day of week -> 9", put(18, 9, "<H")),
                                 (INC, "daylight week -> 6", put(38, 6, "<H")),
                                 (WF, "bias %d -> %d" % (bias, bias + 60), put(0, bias + 60, "<i"))):
            cases.append(case(mark, where + ": " + label, ops, [bid]))
    for n, pid, (bid, begin, raw) in sample(rng, binary_values(layout, tz_definition), per_kind):
        put = lambda at, v, fmt="<I": [layout.write_plain(bid, begin + at, struct.pack(fmt, v))]
        head = struct.unpack_from("<H", raw, 2)[0]
        rules_at = 4 + head - 2
        rules = struct.unpack_from("<H", raw, rules_at)[0]
        r0 = 4 + head
        where = "message 0x%x's time-zone definition (0x%04x, %d rules)" % (n, pid, rules)
        bias = struct.unpack_from("<i", raw, r0 + 22)[0]
        for mark, label, ops in ((INC, "rule count -> 0", put(rules_at, 0, "<H")),
                                 (INC, "rule count -> %d" % (rules + 1), put(rules_at, rules + 1, "<H")),
                                 (INC, "header size %d -> %d" % (head, head + 2), put(2, head + 2, "<H")),
                                 (INC, "first rule's bias -> 0x7FFFFFFF", put(r0 + 22, 0x7FFFFFFF)),
                                 (INC, "first rule's standard month -> 13", put(r0 + 36, 13, "<H")),
                                 (WF, "first rule's bias %d -> %d" % (bias, bias + 60),
                                  put(r0 + 22, bias + 60, "<i"))):
            cases.append(case(mark, where + ": " + label, ops, [bid]))
    return cases


# ------------------------------------------------ attachment data missing

def attachdata_cases(rng, layout, per_kind):
    if not usable(layout):
        return []
    cases = []
    by_method = {}
    for n, s, pc, method in attachments(layout):
        by_method.setdefault(method, []).append((n, s, pc))
    for method, found in sorted(by_method.items(), key=lambda kv: str(kv[0])):
        for n, s, pc in sample(rng, found, per_kind):
            data = [r for r in pc[2] if r[0] == ATTACH_DATA]
            if not data:
                continue
            r = data[0]
            cases.append(case(INC, "attachment 0x%x (method %s) of message 0x%x: data property 0x3701 renamed 0x3700"
                              % (s, method, n), [layout.write_plain(r[3], r[4], struct.pack("<H", 0x3700))], [r[3]]))
    return cases


# ------------------------------------------------ as filed

def filed_cases(layout, name, family):
    out = []
    if family == "subnodes" and name == "pstextractortest@outlook.com.ost":
        try:
            b = dc.block_at(layout, 0xF6A02)
        except StopIteration:
            b = None
        if b is not None and layout.data[0xF6A00] == 2:
            out.append((INC + "as filed: subnode list block count at 0xf6a02 -> 0, block CRC right",
                        [("write", 0xF6A02, b"\0\0"), ("crc", b)]))
    return out
