#!/usr/bin/python3
"""Reads an Entourage archive package: argv[1] the package, argv[2] and
argv[3] the expected numbers of contacts and calendar events. Every file in
Contacts must hold exactly one vCard (vobject), every file in Calendar one
VCALENDAR with the event's VEVENTs (icalendar), named OUTLOOKEXPORTEDADR/CAL with
letter-digit numbers from ...A on, and the counts must match. Exit status 1
on any problem."""
import os
import re
import sys

import icalendar
import vobject


def letters(n):
    return "".join(chr(ord(c) + 17) for c in str(n))


def check_names(directory, prefix, count, problems):
    names = sorted(os.listdir(directory)) if os.path.isdir(directory) else []
    want = sorted(prefix + letters(i).rjust(8, "0") for i in range(count))
    if names != want:
        problems.append(f"{directory}: names {names[:5]}... expected {want[:5]}...")
    return names


def main():
    package, contacts, events = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    problems = []
    folder = os.path.join(package, "Contacts")
    for name in check_names(folder, "OUTLOOKEXPORTEDADR", contacts, problems):
        text = open(os.path.join(folder, name), encoding="utf-8").read()
        cards = list(vobject.readComponents(text))
        if len(cards) != 1 or cards[0].name != "VCARD":
            problems.append(f"{name}: {len(cards)} vCards")
    folder = os.path.join(package, "Calendar")
    for name in check_names(folder, "OUTLOOKEXPORTEDCAL", events, problems):
        cal = icalendar.Calendar.from_ical(open(os.path.join(folder, name), "rb").read())
        # Changed occurrences of a series come as further VEVENTs of the same file.
        found = [c for c in cal.walk() if c.name == "VEVENT"]
        if cal.name != "VCALENDAR" or not found:
            problems.append(f"{name}: {len(found)} events")
    for p in problems:
        print(p)
    print(f"{contacts} contacts, {events} events, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
