#!/usr/bin/env python3
"""Prints, one per line and sorted, the subject, sender and attachments (the
SHA-256 of their data; "message" for an embedded message) of every message of a
personal-folder file as python3-pypff reads it.
Usage: pst_subjects.py FILE [CODEPAGE]  (the code page of an ANSI file's strings)"""
import hashlib
import sys

import pypff


def attach_method(attachment):
    for record_set in attachment.record_sets:
        for entry in record_set.entries:
            if entry.entry_type == 0x3705:
                return entry.data_as_integer
    return None


def walk(folder, out):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        sizes = []
        for k in range(m.number_of_attachments):
            a = m.get_attachment(k)
            if attach_method(a) == 5:
                sizes.append("message")
            else:
                size = a.size or 0
                sizes.append(hashlib.sha256(a.read_buffer(size) if size else b"").hexdigest()[:16])
        out.append("%s|%s|%s" % (m.subject or "", m.sender_name or "", ",".join(sizes)))
    for i in range(folder.number_of_sub_folders):
        walk(folder.get_sub_folder(i), out)


f = pypff.file()
if len(sys.argv) > 2:
    f.set_ascii_codepage(sys.argv[2])
f.open(sys.argv[1])
lines = []
walk(f.get_root_folder(), lines)
for line in sorted(lines):
    print(line)
