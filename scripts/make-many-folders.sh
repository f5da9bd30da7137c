#!/usr/bin/env bash
# Writes a personal-folder file of FOLDERS mail folders at the top level with PER
# e-mails each, with the project's own PST writer (the build's make_sample_pst,
# fed a folder of .eml files made here). For the descriptor and volume figures.
#
#   scripts/make-many-folders.sh OUT.pst [FOLDERS (1500)] [PER (2)]
#
# Environment: MAKER=path of make_sample_pst (default build/tools/make_sample_pst).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OUT.pst [FOLDERS] [PER]" >&2; exit 2; }
out=$1 folders=${2:-1500} per=${3:-2}
maker=${MAKER:-$repo/build/tools/make_sample_pst}
[ -x "$maker" ] || { echo "make-many-folders: no make_sample_pst at $maker (set MAKER)" >&2; exit 2; }
src=$(mktemp -d "${TMPDIR:-/tmp}/many-folders.XXXXXX")
trap 'rm -rf "$src"' EXIT
python3 - "$src" "$folders" "$per" <<'PY'
import os, sys
src, folders, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n = 0
for f in range(1, folders + 1):
    d = os.path.join(src, "Folder %04d" % f)
    os.mkdir(d)
    for m in range(1, per + 1):
        n += 1
        with open(os.path.join(d, "%02d.eml" % m), "w", newline="") as out:
            out.write("From: a@example.com\r\nTo: b@example.com\r\nSubject: folder %d message %d\r\n"
                      "Date: Mon, 1 Jun 2020 10:00:00 +0000\r\nMessage-ID: <%d@example.com>\r\n\r\nbody\r\n"
                      % (f, m, n))
PY
"$maker" "$src" "$out"
