#!/usr/bin/env python3
"""Prints, one per line and sorted, what python3-pypff reads of every message of a
personal-folder file: subject, sender, the SHA-256 of its plain-text, HTML and
RTF bodies, and its attachments (the SHA-256 of their data; "message" for an
embedded message) sorted, since pypff lists them in node id order.
Usage: pst_subjects.py FILE [--codepage CODEPAGE|-] [--only NIDFILE]
  --codepage: the code page of an ANSI file's strings;
  --only: a file of message node ids, one a line: only those messages."""
import argparse
import hashlib

import pypff


def digest(data):
    if data is None:
        return "-"
    if isinstance(data, str):
        data = data.encode("utf-8")
    return hashlib.sha256(data).hexdigest()[:16]


def body(read):
    try:
        return digest(read())
    except (IOError, OSError):
        return "unreadable"


def attach_method(attachment):
    for record_set in attachment.record_sets:
        for entry in record_set.entries:
            if entry.entry_type == 0x3705:
                return entry.data_as_integer
    return None


def walk(folder, only, out):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        if only is not None and m.identifier not in only:
            continue
        attachments = []
        for k in range(m.number_of_attachments):
            a = m.get_attachment(k)
            if attach_method(a) == 5:
                attachments.append("message")
            else:
                size = a.size or 0
                attachments.append(digest(a.read_buffer(size) if size else b""))
        out.append("|".join([m.subject or "", m.sender_name or "",
                             body(lambda: m.plain_text_body), body(lambda: m.html_body),
                             body(lambda: m.rtf_body), ",".join(sorted(attachments))]))
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i), only, out)


parser = argparse.ArgumentParser()
parser.add_argument("file")
parser.add_argument("--codepage", default="-")
parser.add_argument("--only")
args = parser.parse_args()
only = None
if args.only:
    with open(args.only) as f:
        only = {int(line) for line in f if line.strip()}
f = pypff.file()
if args.codepage != "-":
    f.set_ascii_codepage(args.codepage)
f.open(args.file)
lines = []
walk(f.get_root_folder(), only, lines)
for line in sorted(lines):
    print(line)
