#!/usr/bin/env python3
"""Parses every .eml file below a folder with Python's email package
(policy=default) and prints one line per file whose message or parts carry
defects; exit status 1 when any. Header values that are malformed as they
arrived in the store are not counted: the converter keeps stored headers."""
import email
import os
import sys
from email import policy


def parts(msg):
    yield msg
    if msg.is_multipart():
        for sub in msg.get_payload():
            yield from parts(sub)


def main():
    problems = 0
    count = 0
    for folder, _, files in os.walk(sys.argv[1]):
        for name in sorted(files):
            if not name.lower().endswith(".eml"):
                continue
            path = os.path.join(folder, name)
            count += 1
            msg = email.message_from_bytes(open(path, "rb").read(), policy=policy.default)
            for part in parts(msg):
                if part.defects:
                    problems += 1
                    print(f"{path}: {part.defects} in {part.get_content_type()}")
    print(f"{count} files checked, {problems} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
