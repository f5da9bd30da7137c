#!/usr/bin/env python3
"""Parses every .vcf file below a folder with vobject and every .ics file with
icalendar; prints one line per file that does not parse (or holds something
other than vCards, or other than one calendar) and the number of vCards and
calendar components read; exit status 1 when any file failed."""
import os
import sys

import icalendar
import vobject


def check_vcf(path):
    text = open(path, "rb").read().decode("utf-8")
    cards = list(vobject.readComponents(text))
    for card in cards:
        if card.name != "VCARD":
            raise ValueError("not a vCard: " + card.name)
        card.serialize()
    return len(cards)


def check_ics(path):
    data = open(path, "rb").read()
    calendar = icalendar.Calendar.from_ical(data)
    if calendar.name != "VCALENDAR":
        raise ValueError("not a calendar: " + calendar.name)
    if data.count(b"BEGIN:VCALENDAR") != 1 or data.count(b"END:VCALENDAR") != 1:
        raise ValueError("not one calendar")
    for line in data.split(b"\r\n")[:-1]:
        if b"\n" in line or b"\r" in line:
            raise ValueError("a line not ended by CR LF")
    return len(calendar.subcomponents)


def main():
    problems = 0
    cards = 0
    components = 0
    for folder, _, files in os.walk(sys.argv[1]):
        for name in sorted(files):
            path = os.path.join(folder, name)
            lower = name.lower()
            try:
                if lower.endswith(".vcf"):
                    cards += check_vcf(path)
                elif lower.endswith(".ics"):
                    components += check_ics(path)
            except Exception as error:  # any failure to read is a finding
                problems += 1
                print("%s: %s" % (path, error))
    print("vcards %d components %d" % (cards, components))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
