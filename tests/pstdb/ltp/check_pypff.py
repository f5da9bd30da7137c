#!/usr/bin/python3
"""Reads a personal-folder file through pypff (libpff) and compares it with the
expectations a test wrote: folders, their subfolders and message counts, subjects,
plain-text bodies, attachment bytes, and each property's type and raw value bytes.
Prints one line per difference; exit status 1 when there is any."""
import hashlib
import json
import sys

import pypff


def folders_by_name(root):
    found = {}
    stack = [root]
    while stack:
        f = stack.pop()
        if f.name is not None:
            found.setdefault(f.name, []).append(f)
        stack.extend(f.sub_folders)
    return found


def entries(item):
    out = {}
    for rs in item.record_sets:
        for e in rs.entries:
            out[e.entry_type] = e
    return out


def short(b):
    h = b.hex()
    return h if len(h) <= 48 else "%s... (%d bytes, sha256 %s)" % (h[:48], len(b), hashlib.sha256(b).hexdigest()[:16])


def check_message(m, want, problems):
    where = "message %r" % want["subject"]
    got = entries(m)
    if "body" in want:
        body = bytes.fromhex(want["body"])
        e = got.get(0x1000)
        raw = (e.data or b"") if e is not None else None
        if raw != body:
            problems.append("%s: body entry %s, expected %s" % (where, short(raw or b"") if raw is not None else "absent", short(body)))
        text = m.plain_text_body
        if text is None or text.rstrip(b"\0") != body:
            problems.append("%s: plain_text_body %s, expected %s" % (where, short(text or b""), short(body)))
    elif 0x1000 in got:
        problems.append("%s: has a body entry, expected none" % where)
    atts = list(m.attachments)
    if len(atts) != len(want["attachments"]):
        problems.append("%s: %d attachments, expected %d" % (where, len(atts), len(want["attachments"])))
    for a, (name, data) in zip(atts, want["attachments"]):
        content = a.read_buffer(a.size) if a.size else b""
        expected = bytes.fromhex(data)
        if hashlib.sha256(content).digest() != hashlib.sha256(expected).digest():
            problems.append("%s: attachment %s has sha256 %s, expected %s" % (
                where, name, hashlib.sha256(content).hexdigest(), hashlib.sha256(expected).hexdigest()))
        ae = entries(a)
        fn = ae.get(0x3707)
        if fn is None or fn.get_data_as_string() != name:
            problems.append("%s: attachment file name %r, expected %r" % (where, fn.get_data_as_string() if fn else None, name))
    for pid, ptype, raw in want["props"]:
        e = got.get(pid)
        if e is None:
            problems.append("%s: property 0x%04X absent" % (where, pid))
            continue
        if e.value_type != ptype:
            problems.append("%s: property 0x%04X of type 0x%04X, expected 0x%04X" % (where, pid, e.value_type, ptype))
        data = e.data or b""
        if data != bytes.fromhex(raw):
            problems.append("%s: property 0x%04X/%04X holds %s, expected %s" % (where, pid, ptype, short(data), short(bytes.fromhex(raw))))


def main():
    path, expect_path = sys.argv[1], sys.argv[2]
    with open(expect_path, encoding="utf-8") as f:
        expect = json.load(f)
    pst = pypff.file()
    pst.open(path)
    by_name = folders_by_name(pst.get_root_folder())
    problems = []
    checks = 0
    for want in expect["folders"]:
        matches = by_name.get(want["name"], [])
        if len(matches) != 1:
            problems.append("folder %r found %d times" % (want["name"], len(matches)))
            continue
        folder = matches[0]
        subs = sorted(s.name for s in folder.sub_folders)
        if subs != sorted(want["subfolders"]):
            problems.append("folder %r has subfolders %r, expected %r" % (want["name"], subs, want["subfolders"]))
        messages = list(folder.sub_messages)
        if len(messages) != len(want["messages"]):
            problems.append("folder %r holds %d messages, expected %d" % (want["name"], len(messages), len(want["messages"])))
        count = entries(folder).get(0x3602)
        if count is None or count.get_data_as_integer() != len(want["messages"]):
            problems.append("folder %r has content count %r, expected %d" % (
                want["name"], count.get_data_as_integer() if count is not None else None, len(want["messages"])))
        by_subject = {m.subject: m for m in messages}
        for wm in want["messages"]:
            m = by_subject.get(wm["subject"])
            if m is None:
                problems.append("folder %r lacks message %r (has %r)" % (want["name"], wm["subject"], sorted(by_subject)))
                continue
            check_message(m, wm, problems)
            checks += 1
    for p in problems:
        print(p)
    print("%d messages checked, %d differences" % (checks, len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
