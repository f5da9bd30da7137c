#!/usr/bin/env python3
"""Checks the EML files and mbox files that the converter's fixture test wrote.

For every message folder (message.eml with facts.tsv, body.txt, body.html or
rtf.html and att-N.bin written from the store): the message parses with
policy=default without defects at any level, headers are ASCII, the decoded
Subject, From, Date and recipients equal the store's, the text and HTML parts
equal the bodies, every attachment's bytes are found in a decoded part; and
each store's mbox, split by mailbox.mbox and un-quoted, equals the EML texts
with LF line ends. Prints one line per problem; exit status 1 when any.
"""
import email
import hashlib
import mailbox
import os
import re
import sys
from email import policy

problems = []


def fail(where, text):
    problems.append(f"{where}: {text}")


def all_parts(msg):
    yield msg
    if msg.is_multipart():
        for sub in msg.get_payload():
            yield from all_parts(sub)


def own_parts(msg):
    """Parts of this message, not descending into embedded messages."""
    yield msg
    if msg.is_multipart() and msg.get_content_type() != "message/rfc822":
        for sub in msg.get_payload():
            yield from own_parts(sub)


def normal(text):
    return text.replace("\r\n", "\n").replace("\r", "\n").rstrip("\x00")


def normal_bytes(data):
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").rstrip(b"\x00")


def trim_single(msg, body):
    """A message of one part ends with a line end even when its body does not."""
    if msg.is_multipart():
        return body
    return body.rstrip(b"\n" if isinstance(body, bytes) else "\n")


def squash(text):
    return " ".join(text.split())


STORED_ADDRESS_HEADERS = {"from", "to", "cc", "bcc", "sender", "reply-to", "message-id", "date", "in-reply-to",
                          "references", "return-path", "x-original-to", "delivered-to"}


def names_and_addresses(header):
    """(display name, address) of every mailbox, and (name, "") of every empty group."""
    out = []
    if header is None:
        return out
    for group in header.groups:
        if group.display_name is not None and not group.addresses:
            out.append((group.display_name, ""))
        for a in group.addresses:
            out.append((a.display_name, a.addr_spec))
    return out


def addresses_without_domain(folder):
    for line in open(os.path.join(folder, "facts.tsv"), encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if fields[0] in ("recipient", "from_address") and fields[-1] and "@" not in fields[-1]:
            return True
    return False


def check_message(folder, where):
    raw = open(os.path.join(folder, "message.eml"), "rb").read()
    msg = email.message_from_bytes(raw, policy=policy.default)
    stored_headers = open(os.path.join(folder, "facts.tsv"), encoding="utf-8").read().find("stored_headers\t1") >= 0
    for part in all_parts(msg):
        if part.defects:
            fail(where, f"defects {part.defects} in {part.get_content_type()}")
        for name, value in part.items():
            if getattr(value, "defects", None):
                if stored_headers and part is msg and name.lower() in STORED_ADDRESS_HEADERS:
                    continue  # malformed as it arrived
                if name.lower() in ("message-id", "in-reply-to", "references"):
                    continue  # the store's identifiers, kept verbatim even when malformed
                if all("no domain" in str(d) for d in value.defects) and addresses_without_domain(folder):
                    continue  # the store's own address has no domain
                fail(where, f"header {name}: {value.defects}")
        for name, value in part.raw_items():
            if any(ord(c) > 127 for c in name + str(value)):
                fail(where, f"non-ASCII header {name}")

    def boundaries_apart(part, ancestors):
        """A multipart inside another, embedded messages included, never reuses an outer boundary."""
        if not part.is_multipart():
            return
        boundary = part.get_boundary()
        if boundary is not None:
            if boundary in ancestors:
                fail(where, f"boundary {boundary} reused inside itself")
            ancestors = ancestors | {boundary}
        for sub in part.get_payload():
            boundaries_apart(sub, ancestors)

    boundaries_apart(msg, frozenset())

    facts = {}
    recipients = []
    for line in open(os.path.join(folder, "facts.tsv"), encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if fields[0] == "recipient":
            recipients.append(fields[1:])
        else:
            facts[fields[0]] = fields[1] if len(fields) > 1 else ""

    if "Subject" in msg or facts["subject"]:
        if squash(str(msg.get("Subject", ""))) != squash(facts["subject"]):
            fail(where, f"Subject {msg.get('Subject')!r} != {facts['subject']!r}")
    synthesised = facts["stored_headers"] == "0"
    if synthesised:
        froms = names_and_addresses(msg["From"])
        if facts["from_name"] and (not froms or froms[0][0] != facts["from_name"]):
            fail(where, f"From name {froms} != {facts['from_name']!r}")
        if facts.get("from_address") and (not froms or froms[0][1] != facts["from_address"]):
            fail(where, f"From address {froms} != {facts['from_address']!r}")
        if "date" in facts and int(facts["date"]) != 0:
            if not msg["Date"] or int(msg["Date"].datetime.timestamp()) != int(facts["date"]):
                fail(where, f"Date {msg['Date']} != {facts['date']}")
        wanted = {"1": [], "2": [], "3": []}
        for kind, name, address in recipients:
            if kind in wanted and (name or address):
                wanted[kind].append(address or name)
        for kind, header in (("1", "To"), ("2", "Cc"), ("3", "Bcc")):
            got = [address or name for name, address in names_and_addresses(msg[header])]
            if sorted(got) != sorted(wanted[kind]):
                fail(where, f"{header} {got} != {wanted[kind]}")
    elif "date" in facts and msg["Date"] is None:
        fail(where, "no Date")

    parts = list(own_parts(msg))
    leaves = [p for p in parts if not p.is_multipart() and p.get_content_disposition() != "attachment"]
    body_txt = os.path.join(folder, "body.txt")
    if os.path.exists(body_txt):
        want = normal(open(body_txt, encoding="utf-8").read())
        texts = [p for p in leaves if p.get_content_type() == "text/plain"]
        if not texts:
            fail(where, "no text/plain part")
        elif trim_single(msg, normal(texts[0].get_content())) != trim_single(msg, want):
            got = normal(texts[0].get_content())
            at = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
            fail(where, f"text part differs at {at}: {got[at:at+40]!r} != {want[at:at+40]!r}")
    for html_name in ("body.html", "rtf.html"):
        path = os.path.join(folder, html_name)
        if os.path.exists(path):
            want = normal_bytes(open(path, "rb").read())
            htmls = [p for p in leaves if p.get_content_type() == "text/html"]
            if not htmls:
                fail(where, "no text/html part")
            elif trim_single(msg, normal_bytes(htmls[0].get_payload(decode=True))) != trim_single(msg, want):
                fail(where, f"HTML part differs from {html_name}")

    decoded = {}
    for part in all_parts(msg):
        if not part.is_multipart() and part.get("Content-Transfer-Encoding", "").lower() == "base64":
            data = part.get_payload(decode=True) or b""
            digest = hashlib.sha256(data).hexdigest()
            decoded[digest] = decoded.get(digest, 0) + 1
    for name in sorted(os.listdir(folder)):
        if re.fullmatch(r"att-\d+\.bin", name):
            digest = hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
            if decoded.get(digest, 0) == 0:
                fail(where, f"{name} not found among the decoded parts")
            else:
                decoded[digest] -= 1
    return raw


def unquote(data):
    return re.sub(rb"(?m)^>(>*From )", rb"\1", data)


def main():
    root = sys.argv[1]
    count = 0
    for store in sorted(os.listdir(root)):
        store_dir = os.path.join(root, store)
        if not os.path.isdir(store_dir):
            continue
        order = [line.rstrip("\n").split("\t", 1) for line in open(os.path.join(store_dir, "order.txt"), encoding="utf-8")]
        emls = []
        for folder, where in order:
            emls.append(check_message(os.path.join(store_dir, folder), f"{store} {where}"))
            count += 1
        box = mailbox.mbox(os.path.join(store_dir, "store.mbox"), create=False)
        entries = [box.get_bytes(key) for key in box.keys()]
        if len(entries) != len(emls):
            fail(store, f"mbox holds {len(entries)} entries, expected {len(emls)}")
        for (folder, where), entry, eml in zip(order, entries, emls):
            if unquote(entry).rstrip(b"\n") != eml.replace(b"\r\n", b"\n").rstrip(b"\n"):
                fail(f"{store} {where}", "mbox entry differs from the EML")
    for p in problems:
        print(p)
    print(f"{count} messages checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
