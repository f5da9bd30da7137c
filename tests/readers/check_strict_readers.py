#!/usr/bin/python3
"""Converts every Outlook file of the fixtures folder to EML and to the Apple
Mail archive, with merging on and off, and to the Entourage archive, and reads
every file written back with the strict readers people open them with:

- mail (.eml files, the messages of every mailbox): Python's email package
  (policy default) must find no structural defect in any part; header-value
  defects count only in the MIME headers we write (stored transport headers
  keep what they arrived with); no message/* part may be in base64 or
  quoted-printable;
- .vcf: every card through vobject.readComponents (no quoted-printable, with
  validation); every card must name someone or hold an address or a number;
- .ics: icalendar.Calendar.from_ical and libical (through the libical_check
  program, when given);
- .ics and .vcf, and the Entourage archive's calendar and contact files: no
  line longer than 75 octets, its line end not counted (RFC 5545 section 3.1,
  RFC 6350 section 3.2).

Files are handed to the readers as they stand: no line is joined or mended.
Lists the files read per format and one line per problem; exit status 1 when
there is any, 77 (skipped) when a reader or the fixtures are missing.

usage: check_strict_readers.py CONVERTER FIXTURES [LIBICAL_CHECK]"""
import concurrent.futures
import email
import email.policy
import mailbox
import os
import re
import subprocess
import sys
import tempfile

SKIP = 77
try:
    import icalendar
    import vobject
except ImportError as e:
    print(f"skipped: {e.name} is missing (python3-vobject and python3-icalendar read the output)")
    sys.exit(SKIP)

RUNS = [("eml", False), ("eml", True), ("apple", False), ("apple", True), ("entourage", False)]
# The Entourage archive's iCalendar and vCard files.
ENTOURAGE_PIM = re.compile(r"^OUTLOOKEXPORTED(?:CAL|ADR)[0-9A-Z]*$")
MERGE_OPTIONS = ["--merge-contacts", "--merge-calendar"]
# What a message/* part may carry (RFC 2045 section 6.4, RFC 2046 section 5.2).
MESSAGE_ENCODINGS = {"7bit", "8bit", "binary"}
# A card shows something when it holds one of these with a value.
SHOWN = {"fn", "n", "org", "email", "tel", "adr", "label", "url", "note", "nickname"}
SKIP_LINE = re.compile(r"^Skipped: .*contact.*$", re.M)
LOAD_FAILURE = re.compile(r"Failed to load following PST file: (.*?) This may happen")

problems = []


def problem(path, text):
    problems.append(f"{path}: {text}")


def convert(converter, sources, out, fmt, merge):
    command = [converter, "--convert", *sources, "--format", fmt, "--out", out] + (MERGE_OPTIONS if merge else [])
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
    # 0 all well, 2 a file that could not be loaded, 3 items failed or
    # skipped; a signal or anything else is a fault of the run. Only the
    # damaged fixtures may fail to load.
    text = done.stdout.decode("utf-8", "replace")
    if done.returncode not in (0, 2, 3):
        problem(out, f"converter exit status {done.returncode}:\n{text[-2000:]}")
    for source in LOAD_FAILURE.findall(text):
        if os.path.basename(os.path.dirname(source)) != "damaged":
            problem(source, "could not be loaded")
    return done.returncode


# ---- mail --------------------------------------------------------------------

def check_message(path, data):
    msg = email.message_from_bytes(data, policy=email.policy.default)
    check_part(path, msg, top=True)


def check_part(path, part, top):
    ctype = part.get_content_type()
    for defect in part.defects:
        problem(path, f"{type(defect).__name__} in {ctype}: {defect}")
    for name, value in part.items():
        # The headers of a message (not a body part) may be stored transport
        # headers, and the fields of a delivery report are its own data.
        if top and not name.lower().startswith("content-"):
            continue
        for defect in getattr(value, "defects", ()):
            problem(path, f"{type(defect).__name__} in the {name} header of {ctype}: {defect}")
    if part.get_content_maintype() == "message":
        cte = str(part.get("Content-Transfer-Encoding", "7bit")).strip().lower()
        if cte not in MESSAGE_ENCODINGS:
            problem(path, f"{ctype} part in {cte}")
    if part.is_multipart():
        for sub in part.get_payload():
            check_part(path, sub, top=part.get_content_maintype() == "message")


def read_mbox(path):
    box = mailbox.mbox(path, create=False)
    count = 0
    for key in box.keys():
        count += 1
        check_message(f"{path} #{count}", box.get_bytes(key))
    return count


# ---- vCard and iCalendar -------------------------------------------------------

# Octets a content line may have before its line break.
MAX_LINE = 75


def check_line_lengths(path, data):
    long_lines = [(number, len(line)) for number, line in enumerate(re.split(rb"\r\n|\n", data), 1)
                  if len(line) > MAX_LINE]
    if long_lines:
        number, length = long_lines[0]
        problem(path, f"{len(long_lines)} lines longer than {MAX_LINE} octets, the first is line {number} "
                      f"({length} octets)")


def text_of(path):
    data = open(path, "rb").read()
    check_line_lengths(path, data)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        problem(path, f"not UTF-8: {e}")
        return None


def has_value(line):
    value = line.value
    if isinstance(value, (list, tuple)):
        return any(has_value_text(v) for v in value)
    return has_value_text(value)


def has_value_text(value):
    if hasattr(value, "__dict__") and not isinstance(value, str):  # vobject's Name and Address
        return any(has_value_text(v) for v in value.__dict__.values())
    if isinstance(value, (list, tuple)):
        return any(has_value_text(v) for v in value)
    return bool(str(value).strip()) if value is not None else False


def read_vcf(path):
    text = text_of(path)
    if text is None:
        return 0
    cards = 0
    try:
        for card in vobject.readComponents(text, validate=True):
            cards += 1
            if card.name != "VCARD":
                problem(path, f"card {cards} is a {card.name}")
                continue
            shown = [c.name for c in card.getChildren() if c.name.lower() in SHOWN and has_value(c)]
            if not shown:
                problem(path, f"card {cards} has no name, address or number")
    except Exception as e:  # every reader error is a finding, whatever its class
        problem(path, f"vobject: {type(e).__name__}: {e}")
    return cards


def read_ics(path):
    text = text_of(path)
    if text is None:
        return
    try:
        calendar = icalendar.Calendar.from_ical(text)
    except Exception as e:
        problem(path, f"icalendar: {type(e).__name__}: {e}")
        return
    # The parser keeps going past a value it cannot read and notes it here.
    for component in calendar.walk():
        for prop, error in getattr(component, "errors", []):
            problem(path, f"icalendar: {component.name} {prop}: {error}")


# ---- one output tree -------------------------------------------------------------

def read_tree(root, libical):
    found = {"eml": [], "mbox": [], "vcf": [], "ics": [], "entourage": []}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            lower = name.lower()
            if lower.endswith(".eml"):
                found["eml"].append(path)
            elif name == "mbox" and folder.endswith(".mbox"):
                found["mbox"].append(path)
            elif lower.endswith(".vcf"):
                found["vcf"].append(path)
            elif lower.endswith(".ics"):
                found["ics"].append(path)
            elif ENTOURAGE_PIM.match(name):
                found["entourage"].append(path)
    counts = {}
    for path in found["eml"]:
        check_message(path, open(path, "rb").read())
    counts["messages in mailboxes"] = sum(read_mbox(path) for path in found["mbox"])
    counts["cards"] = sum(read_vcf(path) for path in found["vcf"])
    for path in found["ics"]:
        read_ics(path)
    for path in found["entourage"]:
        check_line_lengths(path, open(path, "rb").read())
    if found["ics"] and libical:
        done = subprocess.run([libical, *sorted(found["ics"])], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        lines = done.stdout.decode("utf-8", "replace").splitlines()
        for line in lines[:-1]:
            problems.append(line)
        if done.returncode not in (0, 1) or not lines:
            problem(libical, f"exit status {done.returncode}")
    return found, counts


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 64
    converter, fixtures = sys.argv[1], sys.argv[2]
    libical = sys.argv[3] if len(sys.argv) > 3 else None
    if not os.path.isdir(fixtures):
        print(f"skipped: no fixtures folder at {fixtures}")
        return SKIP
    if not libical:
        print("NOTE: libical_check not built (libical-dev missing): iCalendar files are read by python3-icalendar only")
    sources = sorted(os.path.join(folder, name) for folder, _, files in os.walk(fixtures) for name in files
                     if name.lower().endswith((".pst", ".ost")))
    with tempfile.TemporaryDirectory(prefix="strict-readers-") as work:
        outs = {run: os.path.join(work, f"{run[0]}-merge-{'on' if run[1] else 'off'}") for run in RUNS}
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            statuses = dict(zip(RUNS, pool.map(lambda run: convert(converter, sources, outs[run], *run), RUNS)))
        for run in RUNS:
            out = outs[run]
            label = f"{run[0]}, merging {'on' if run[1] else 'off'}"
            found, counts = read_tree(out, libical)
            report = os.path.join(out, "Converted Data", "Detailed Conversion Report.txt")
            skipped = SKIP_LINE.findall(open(report, encoding="utf-8", errors="replace").read()) \
                if os.path.isfile(report) else []
            print(f"== {label} (exit status {statuses[run]}): {len(sources)} sources, "
                  f"{len(found['eml'])} .eml, {len(found['mbox'])} mailboxes "
                  f"({counts['messages in mailboxes']} messages), {len(found['vcf'])} .vcf "
                  f"({counts['cards']} cards, {len(skipped)} contacts skipped), {len(found['ics'])} .ics, "
                  f"{len(found['entourage'])} Entourage calendar and contact files")
            for kind in ("eml", "mbox", "vcf", "ics", "entourage"):
                for path in sorted(found[kind]):
                    print(f"  {kind}: {os.path.relpath(path, out)}")
    for line in problems:
        print("PROBLEM " + line)
    print(f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
