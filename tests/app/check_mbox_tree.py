#!/usr/bin/python3
"""Checks the mailboxes below an mbox or Apple Mail output folder ("Mails")
against the EML output of the same source: argv[1] the mailbox folder, argv[2]
"plain", "package" or "entourage" (Mail/Inbox/Inbox.mbox), argv[3] the EML folder. Each mailbox must hold as many
messages (split by Python's mailbox.mbox) as its EML directory holds files,
and each message, with one level of mboxrd quoting removed, must equal the
EML file of the same number with LF line ends. Synthesised Message-IDs and
the boundaries of signed or encrypted messages differ from run to run and are
masked. Exit status 1 on any difference."""
import mailbox
import os
import re
import sys

QUOTED = re.compile(rb"^>(>*From )", re.M)
MESSAGE_ID = re.compile(rb"^(Message-ID:)[^\n]*(\n[ \t][^\n]*)*", re.M | re.I)
BOUNDARY_NUMBER = re.compile(rb"(----=_(?:Signed|Encrypted|Part)[A-Za-z_]*)\d+")


def normal(data):
    data = data.replace(b"\r\n", b"\n")
    data = MESSAGE_ID.sub(rb"\1 X", data)
    data = BOUNDARY_NUMBER.sub(rb"\1N", data)
    return data.rstrip(b"\n")


def number(name):
    m = re.search(r"_(\d+)\.eml$", name)
    return int(m.group(1)) if m else 0


def main():
    root, form, eml_root = sys.argv[1], sys.argv[2], sys.argv[3]
    problems = 0
    boxes = {}
    for folder, dirs, files in os.walk(root):
        names = dirs if form == "package" else files
        for name in names:
            if not name.endswith(".mbox"):
                continue
            if form == "entourage":
                if name[: -len(".mbox")] == os.path.basename(folder) and folder != root:
                    boxes[os.path.normpath(os.path.relpath(folder, root))] = os.path.join(folder, name)
                continue
            path = os.path.join(folder, name)
            data_file = os.path.join(path, "mbox") if form == "package" else path
            if os.path.isfile(data_file):
                rel = os.path.relpath(path, root)[: -len(".mbox")]
                if rel == os.path.basename(root):
                    rel = "."  # the root's own mailbox
                boxes[os.path.normpath(rel)] = data_file
    eml_dirs = {}
    for folder, _, files in os.walk(eml_root):
        emls = sorted((f for f in files if f.endswith(".eml")), key=number)
        if emls:
            eml_dirs[os.path.normpath(os.path.relpath(folder, eml_root))] = [os.path.join(folder, f) for f in emls]
    for rel in sorted(set(boxes) | set(eml_dirs)):
        messages = []
        if rel in boxes:
            box = mailbox.mbox(boxes[rel], create=False)
            messages = [box.get_bytes(key) for key in box.keys()]
        emls = eml_dirs.get(rel, [])
        if len(messages) != len(emls):
            problems += 1
            print(f"{rel}: {len(messages)} messages in the mailbox, {len(emls)} EML files")
            continue
        for i, (msg, eml) in enumerate(zip(messages, emls)):
            got = normal(QUOTED.sub(rb"\1", msg))
            want = normal(open(eml, "rb").read())
            if got != want:
                problems += 1
                a, b = got.split(b"\n"), want.split(b"\n")
                line = next((j for j in range(min(len(a), len(b))) if a[j] != b[j]), min(len(a), len(b)))
                print(f"{rel} #{i + 1}: differs from {eml} at line {line + 1}: "
                      f"{a[line][:80] if line < len(a) else b'<end>'} / {b[line][:80] if line < len(b) else b'<end>'}")
    print(f"{len(boxes)} mailboxes checked, {problems} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
