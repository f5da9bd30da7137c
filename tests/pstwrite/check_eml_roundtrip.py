#!/usr/bin/env python3
"""Checks a personal-folder file made from EML files against those files as
Python's email package reads them.

Usage: check_eml_roundtrip.py EML_DIR DUMP_JSON PST [--mbox] [--pypff] [--pffexport DIR]

EML_DIR holds 00001.eml, 00002.eml, ... (with --mbox the mailbox entries
00001.entry, ...) added in that order to the new file's Inbox; DUMP_JSON is
our reader's view of those messages (EMLRoundTripTest.cpp); with --pypff the
new file is also read through python3-pypff, with --pffexport through the
folder pffexport wrote. Prints every difference; exit status 1 when there is
any. Differences that the conversion makes by design are normalised where
they are compared, each with its reason."""
import email
import email.headerregistry
import email.policy
import email.utils
import hashlib
import json
import os
import re
import sys

problems = []
checked = {"plain bodies": 0, "HTML bodies": 0, "HTML from rich bodies": 0, "attachments": 0,
           "attached messages": 0, "recipients": 0}


def report(where, what, want, got):
    problems.append("%s: %s\n    want %r\n    got  %r" % (where, what, want, got))


def lf(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def fix_up(name, address):
    """Names and addresses as the conversion stores them: trimmed, an empty
    name takes the address, an empty address the name, both empty "-"."""
    name, address = (name or "").strip(), (address or "").strip()
    if not name:
        name = address
    if not address:
        address = name
    if not name:
        name = address = "-"
    return name, address


def header_addresses(msg, field):
    """(name, address) per recipient of an address header. A named group is
    one recipient whose address is the group's own text."""
    header = msg[field]
    if header is None:
        return []
    items = []  # a named group, or one address
    for group in header.groups:
        if group.display_name is not None:
            items.append(group)
        else:
            items += group.addresses
    out = []
    k = 0
    while k < len(items):
        item = items[k]
        k += 1
        if isinstance(item, email.headerregistry.Group):
            # GMime renders a group as "name: member, member;", with a space
            # after the colon even when there is no member.
            members = ", ".join(str(a) for a in item.addresses)
            out.append(fix_up(item.display_name, "%s: %s;" % (item.display_name, members)))
            continue
        name, address = item.display_name, item.addr_spec
        # In `Hyatt, Kevin <k@x>` the comma is unquoted: Python reads a bare
        # "Hyatt" and "Kevin <k@x>", GMime one name "Hyatt, Kevin".
        if (not name and "@" not in address and k < len(items)
                and isinstance(items[k], email.headerregistry.Address) and items[k].display_name):
            name = address + ", " + items[k].display_name
            address = items[k].addr_spec
            k += 1
        out.append(fix_up(name, address))
    return out


def unquoted(pair):
    """Python quotes a local part that has spaces (`"Carl Carter"@Enron`), the
    header's text that GMime keeps may not: quotes are not compared."""
    return tuple(p.replace('"', "") if isinstance(p, str) else p for p in pair)


def is_inline(part):
    disposition = part.get("content-disposition")
    if disposition is None:
        return True
    return str(disposition).split(";")[0].strip().lower() == "inline"


def leaves(part):
    """The objects the conversion's walk visits: multiparts are entered,
    attached messages are not."""
    if part.is_multipart() and part.get_content_maintype() == "multipart":
        for sub in part.get_payload():
            yield from leaves(sub)
    else:
        yield part


def classify(msg):
    """The conversion's sorting of parts: the first inline text/plain is the
    body, the first inline rich part the formatted body; the other parts
    follow, inline ones before attachments, attached messages last."""
    text = formatted = None
    inline, attached, messages = [], [], []
    for part in leaves(msg) if msg.is_multipart() else [msg]:
        ctype = part.get_content_type()
        if is_inline(part):
            if text is None and ctype == "text/plain":
                text = part
                continue
            if formatted is None and ctype in ("text/html", "text/enriched", "text/richtext", "text/rtf"):
                formatted = part
                continue
        if ctype == "message/rfc822":
            messages.append(part)
        elif ctype == "application/pgp-encrypted":
            text = part
        elif is_inline(part):
            inline.append(part)
        else:
            attached.append(part)
    return text, formatted, inline + attached, messages


def content_text(part):
    try:
        return part.get_content()
    except (LookupError, UnicodeError):
        return part.get_payload(decode=True).decode("windows-1252", "replace")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def last_value(msg, name):
    """A header's value as the conversion takes it: the last one wins."""
    values = msg.get_all(name)
    return str(values[-1]).strip() if values else None


def parsed_date(value):
    try:
        return int(email.utils.parsedate_to_datetime(str(value)).timestamp())
    except (TypeError, ValueError, IndexError, OverflowError):
        return None


def header_times(msg):
    """(submit time, delivery time) from Date and Delivery-Date in header order:
    a Date sets both unless a Delivery-Date came before it."""
    submit = delivery = None
    delivered_first = False
    for name, value in msg.items():
        name = name.lower()
        if name == "date":
            t = parsed_date(value)
            if t is not None:
                submit = t
                if not delivered_first:
                    delivery = t
        elif name == "delivery-date":
            t = parsed_date(value)
            if t is not None:
                delivery = t
                delivered_first = True
    return submit, delivery


def expect(msg):
    """What the new file must hold for one parsed EML message."""
    # GMime drops the white space that ends a header value.
    e = {"subject": str(msg["subject"]).rstrip() if msg["subject"] is not None else None}
    sender = header_addresses(msg, "from")
    e["sent"] = sender[0] if sender else None
    own_sender = header_addresses(msg, "sender")
    e["sender"] = own_sender[0] if own_sender else e["sent"]
    e["recipients"] = []
    for field, kind in (("to", 1), ("cc", 2), ("bcc", 3)):
        e["recipients"] += [(name, address, kind) for name, address in header_addresses(msg, field)]
    # Unparsed: Python's Message-ID parser cuts `<a$@b@c>` at the second "@".
    raw_ids = [v for n, v in msg.raw_items() if n.lower() == "message-id"]
    e["message_id"] = re.sub(r"\r?\n[ \t]", " ", raw_ids[-1]).strip() if raw_ids else None
    e["times"] = header_times(msg)
    importance = (last_value(msg, "importance") or "").lower()
    e["importance"] = {"high": 2, "low": 0}.get(importance, 1) if importance or "importance" in msg else None
    priority = (last_value(msg, "priority") or "").lower()
    e["priority"] = {"urgent": 1, "non-urgent": -1}.get(priority, 0) if "priority" in msg else None
    top = msg.get_content_type()
    e["attachments"] = []
    if top == "multipart/signed":
        e["class"] = "IPM.Note.SMIME.MultipartSigned"
        e["attachments"].append({"name": "SMIME.p7m", "data": None, "message": None})
        return e
    if top in ("application/pkcs7-mime", "application/x-pkcs7-mime"):
        e["class"] = "IPM.Note.SMIME"
        e["attachments"].append({"name": msg.get_filename() or "smime.p7m", "data": msg.get_payload(decode=True),
                                 "message": None})
        return e
    e["class"] = "IPM.Note"
    text, formatted, parts, messages = classify(msg)
    e["body"] = lf(content_text(text)) if text is not None else None
    e["html"] = None
    if formatted is not None and formatted.get_content_type() == "text/html":
        e["html"] = lf(content_text(formatted))
    # Rich bodies other than HTML arrive as the HTML their converter makes; only
    # that there is some is checked.
    e["html_derived"] = formatted is not None and e["html"] is None
    for part in parts:
        e["attachments"].append({"name": part.get_filename() or "", "data": part.get_payload(decode=True) or b"",
                                 "content_id": (part.get("content-id") or "").strip().strip("<>"),
                                 # Only inline parts keep their Content-Location (the conversion's rule).
                                 "content_location": (part.get("content-location") or "").strip()
                                 if is_inline(part) else "",
                                 "mime_type": part.get_content_type(), "message": None})
    for part in messages:
        inner = part.get_payload(0) if part.is_multipart() else None
        e["attachments"].append({"name": None, "data": None, "message": expect(inner) if inner else None})
    return e


ONE_OFF_UID = bytes.fromhex("812b1fa4bea310199d6e00dd010f5402")


def one_off(hex_text):
    """(name, address type, address) of a one-off entry id with Unicode strings,
    or None when the bytes are no such entry id."""
    b = bytes.fromhex(hex_text or "")
    if len(b) < 24 or b[:4] != bytes(4) or b[4:20] != ONE_OFF_UID or b[20:24] != b"\x00\x00\x00\x80":
        return None
    strings = b[24:].decode("utf-16-le", "replace").split("\x00")
    if len(strings) != 4 or strings[3] != "":
        return None
    return tuple(strings[:3])


def compare_dump(where, e, d):
    def same(what, want, got):
        if want != got:
            report(where, what, want, got)

    same("class", e["class"], d.get("class"))
    same("Message-ID", e["message_id"], d.get("message_id"))
    same("Date, Delivery-Date", e["times"], (d.get("submit_time"), d.get("delivery_time")))
    same("Importance", e["importance"], d.get("importance"))
    same("Priority", e["priority"], d.get("priority"))
    # An empty string writes no property: an empty subject reads back as none.
    same("subject", e["subject"] or None, d.get("subject"))
    if e["sent"]:
        same("From", unquoted(e["sent"]), unquoted((d.get("sent_name"), d.get("sent_email"))))
        same("From address type", "SMTP", d.get("sent_addrtype"))
        same("From entry id", (d.get("sent_name"), "SMTP", d.get("sent_email")), one_off(d.get("sent_entryid")))
    else:
        same("no From", None, d.get("sent_name"))
    if e["sender"]:
        same("Sender", unquoted(e["sender"]), unquoted((d.get("sender_name"), d.get("sender_email"))))
    got = [unquoted((r.get("name"), r.get("email"), r.get("type"))) for r in d["recipients"]]
    same("recipients", [unquoted(r) for r in e["recipients"]], got)
    checked["recipients"] += len(got)
    for r in d["recipients"]:
        same("recipient address type", "SMTP", r.get("addrtype"))
        same("recipient SMTP address", r.get("email"), r.get("smtp"))
        same("recipient entry id", (r.get("name"), "SMTP", r.get("email")), one_off(r.get("entryid")))
    for kind, key in ((1, "display_to"), (2, "display_cc"), (3, "display_bcc")):
        names = "".join(n + ";" for n, _, k in e["recipients"] if k == kind)
        same(key, (names or "").replace('"', "") or None, (d.get(key) or "").replace('"', "") or None)
    if e["class"] != "IPM.Note":
        same("attachment count", len(e["attachments"]), len(d["attachments"]))
        if d["attachments"]:
            same("attachment name", e["attachments"][0]["name"], d["attachments"][0].get("long_filename"))
        return
    html = bytes.fromhex(d["html"]).decode("utf-8", "replace") if "html" in d else None
    if e["body"] is not None:
        same("plain body", e["body"], lf(d.get("body", "")))  # an empty body writes no property
        checked["plain bodies"] += 1
    if e["html"] is not None:
        same("HTML body", e["html"], lf(html or ""))
        checked["HTML bodies"] += 1
    elif e["html_derived"]:
        checked["HTML from rich bodies"] += 1
        if not html:
            report(where, "HTML body made from a rich body", "some HTML", html)
    else:
        # Empty HTML writes no property.
        same("HTML body", None, html)
    same("attachment count", len(e["attachments"]), len(d["attachments"]))
    for k, (want, got) in enumerate(zip(e["attachments"], d["attachments"])):
        at = "%s attachment %d" % (where, k + 1)
        if want["message"] is not None or want["name"] is None:
            if got.get("method") != 5:
                report(at, "attached message", 5, got.get("method"))
            elif want["message"] is not None:
                checked["attached messages"] += 1
                compare_dump(at, want["message"], got.get("message", {}))
            continue
        checked["attachments"] += 1
        if got.get("method") != 1:
            report(at, "method", 1, got.get("method"))
        if want["name"]:
            if (got.get("long_filename"), got.get("display_name")) != (want["name"], want["name"]):
                report(at, "names", want["name"], (got.get("long_filename"), got.get("display_name")))
        data = bytes.fromhex(got.get("data", ""))
        if digest(data) != digest(want["data"]):
            report(at, "data sha256 (%d bytes wanted, %d got)" % (len(want["data"]), len(data)),
                   digest(want["data"]), digest(data))
        if want["content_id"] != got.get("content_id", ""):
            report(at, "Content-ID", want["content_id"], got.get("content_id", ""))
        if want["content_location"] != got.get("content_location", ""):
            report(at, "Content-Location", want["content_location"], got.get("content_location", ""))
        if want["mime_type"] != (got.get("mime_tag") or "").lower():
            report(at, "MIME type", want["mime_type"], got.get("mime_tag"))


# ---- python3-pypff ----

def pypff_method(attachment):
    for record_set in attachment.record_sets:
        for entry in record_set.entries:
            if entry.entry_type == 0x3705:
                return entry.data_as_integer
    return None


def pypff_text(value):
    if value is None:
        return None
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    return lf(value).rstrip("\x00")


def pypff_messages(folder, out):
    for i in range(folder.number_of_sub_messages):
        out.append(folder.get_sub_message(i))
    for i in range(folder.number_of_sub_folders):
        pypff_messages(folder.get_sub_folder(i), out)


def compare_pypff(where, e, m):
    if (m.subject or None) != (e["subject"] or None):
        report(where, "pypff subject", e["subject"], m.subject)
    if e["sender"] and unquoted((m.sender_name,)) != unquoted(e["sender"][:1]):
        report(where, "pypff sender", e["sender"][0], m.sender_name)
    if e["class"] != "IPM.Note":
        return
    # An empty body writes no property, which pypff reads as none.
    if e["body"] and pypff_text(m.plain_text_body) != e["body"]:
        report(where, "pypff plain body", e["body"], pypff_text(m.plain_text_body))
    if e["html"] is not None and pypff_text(m.html_body) != e["html"]:
        report(where, "pypff HTML body", e["html"], pypff_text(m.html_body))
    if m.number_of_attachments != len(e["attachments"]):
        report(where, "pypff attachment count", len(e["attachments"]), m.number_of_attachments)
        return
    for k, want in enumerate(e["attachments"]):
        a = m.get_attachment(k)
        method = pypff_method(a)
        if want["data"] is None:
            if method != 5:
                report(where, "pypff attachment %d method" % (k + 1), 5, method)
            continue
        size = a.size or 0
        data = a.read_buffer(size) if size else b""
        if digest(data) != digest(want["data"]):
            report(where, "pypff attachment %d sha256" % (k + 1), digest(want["data"]), digest(data))


# ---- pffexport ----

RECIPIENT_TYPES = {"To": 1, "CC": 2, "BCC": 3}


def pff_recipients(path):
    if not os.path.exists(path):
        return []
    out, current = [], {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip():
                if current:
                    out.append(current)
                current = {}
                continue
            key, _, value = line.partition(":")
            current[key.strip()] = value.strip()
    if current:
        out.append(current)
    return [(r.get("Display name"), r.get("Email address"), RECIPIENT_TYPES.get(r.get("Recipient type")))
            for r in out]


def compare_pffexport(where, e, folder):
    if not os.path.isdir(folder):
        report(where, "pffexport folder", folder, "missing")
        return
    # pffexport prints the names trimmed; ours are trimmed already.
    got = [unquoted(r) for r in pff_recipients(os.path.join(folder, "Recipients.txt"))]
    if got != [unquoted(r) for r in e["recipients"]]:
        report(where, "pffexport recipients", e["recipients"], got)
    if e["class"] != "IPM.Note":
        return
    attachments = os.path.join(folder, "Attachments")
    names = sorted(os.listdir(attachments)) if os.path.isdir(attachments) else []
    for k, want in enumerate(e["attachments"], 1):
        at = "%s attachment %d" % (where, k)
        if want["message"] is not None:
            compare_pffexport(at, want["message"], os.path.join(attachments, "Attachment%05d" % k, "Message00001"))
            continue
        if want["data"] is None:
            continue
        # pffexport names the files "<number>_<name>", the number zero-padded to the count's width.
        found = [n for n in names if re.match(r"0*%d_" % k, n)] or [n for n in names if n == "Attachment%05d" % k]
        if not found:
            report(at, "pffexport attachment file", "%d_%s" % (k, want["name"]), names)
            continue
        # pffexport writes "_" for the characters it keeps out of file names (!, &, ~, @, ...).
        written = found[0].split("_", 1)[-1]
        if want["name"] and (len(written) != len(want["name"])
                             or any(a != b and b != "_" for a, b in zip(want["name"], written))):
            report(at, "pffexport attachment name", want["name"], found[0])
        with open(os.path.join(attachments, found[0]), "rb") as f:
            data = f.read()
        if digest(data) != digest(want["data"]):
            report(at, "pffexport attachment sha256", digest(want["data"]), digest(data))


def pff_message_folders(root):
    """Message folders of the export in order (only the Inbox holds any)."""
    out = []
    for dirpath, dirnames, _ in os.walk(root):
        if "Attachments" in dirpath.split(os.sep):
            dirnames[:] = []
            continue
        dirnames.sort()
        out += [os.path.join(dirpath, d) for d in dirnames if re.fullmatch(r"Message\d{5}", d)]
    return out


def mbox_entry_message(entry):
    """The message of an mbox entry (mboxrd): one '>' off each quoted "From "
    line, and without the empty line that belongs to the next separator."""
    lines = entry.splitlines(keepends=True)
    if len(lines) >= 2 and lines[-1] in (b"\n", b"\r\n"):
        lines.pop()
    return b"".join(line[1:] if re.match(rb">+From ", line) else line for line in lines)


def main():
    args = sys.argv[1:]
    eml_dir, dump_path, pst = args[:3]
    use_pypff = "--pypff" in args
    pff_dir = args[args.index("--pffexport") + 1] if "--pffexport" in args else None
    mbox = "--mbox" in args
    names = sorted(n for n in os.listdir(eml_dir) if n.endswith(".entry" if mbox else ".eml"))
    with open(dump_path, encoding="utf-8") as f:
        dump = json.load(f)
    if len(dump) != len(names):
        report(dump_path, "message count", len(names), len(dump))
    expected = []
    for name in names:
        with open(os.path.join(eml_dir, name), "rb") as f:
            data = f.read()
        if mbox:
            data = mbox_entry_message(data)
        expected.append(email.message_from_bytes(data, policy=email.policy.default))
    expected = [expect(m) for m in expected]
    for name, e, d in zip(names, expected, dump):
        compare_dump(name, e, d)
    if use_pypff:
        import pypff
        f = pypff.file()
        f.open(pst)
        messages = []
        pypff_messages(f.get_root_folder(), messages)
        if len(messages) != len(names):
            report(pst, "pypff message count", len(names), len(messages))
        for name, e, m in zip(names, expected, messages):
            compare_pypff(name + " (pypff)", e, m)
    if pff_dir:
        folders = pff_message_folders(pff_dir)
        if len(folders) != len(names):
            report(pff_dir, "pffexport message count", len(names), len(folders))
        for name, e, folder in zip(names, expected, folders):
            compare_pffexport(name + " (pffexport)", e, folder)
    for p in problems:
        print(p)
    print("%d messages (%s; oracles: ours%s%s), %d differences" % (
        len(names), ", ".join("%d %s" % (n, k) for k, n in checked.items()), ", pypff" if use_pypff else "",
        ", pffexport" if pff_dir else "", len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
