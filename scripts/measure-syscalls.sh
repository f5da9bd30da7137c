#!/usr/bin/env bash
# System calls of one conversion per file and converter, counted by `strace -f -c`:
# all calls, the fstatat calls (newfstatat), the files the run wrote, fstatat per
# file written, and each converter's calls against the first one's. Outputs go to
# a RAM folder and are removed. Prints figures only.
#
#   scripts/measure-syscalls.sh BIN [BIN...]
#
# Environment: FILES="a.pst b.ost" (default enron.pst, mtnman1965@outlook.com.ost,
# pstextractortest@outlook.com.ost), FORMAT=eml, FIXTURES=DIR (default
# ../shared/fixtures), SCRATCH=DIR (default /dev/shm; where the outputs are written, so a
# mounted volume measures that volume), KEEP=DIR keeps strace's tables there, KINDS=1 adds a
# table per file of the calls of each kind, per converter, and per file written.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BIN [BIN...]" >&2; exit 2; }
for b in "$@"; do [ -x "$b" ] || { echo "measure-syscalls: no converter at $b" >&2; exit 2; }; done
command -v strace >/dev/null || { echo "measure-syscalls: strace is needed" >&2; exit 2; }
FILES=${FILES:-enron.pst mtnman1965@outlook.com.ost pstextractortest@outlook.com.ost}
FORMAT=${FORMAT:-eml}
FIXTURES=${FIXTURES:-${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}}
work=$(mktemp -d "${SCRATCH:-/dev/shm}/measure-syscalls.XXXXXX")
trap 'rm -rf "$work"' EXIT

printf '%-34s %-3s %10s %9s %7s %13s %10s %7s\n' file bin calls fstatat files fstatat/file "vs bin 1" exit
for f in $FILES; do
  [ -f "$FIXTURES/$f" ] || { echo "measure-syscalls: $FIXTURES/$f not found" >&2; exit 2; }
  first=
  i=0
  for b in "$@"; do
    i=$((i + 1))
    out=$work/out
    rm -rf "$out"
    LC_ALL=C.UTF-8 strace -f -c -o "$work/table" "$b" --convert "$FIXTURES/$f" --format "$FORMAT" --out "$out" \
      >/dev/null 2>&1
    rc=$?
    # Every regular file below the output root, the log among them.
    files=$(find "$out" -type f | wc -l)
    calls=$(awk '$NF == "total" {print $4 + 0; exit}' "$work/table")
    fstatat=$(awk '$NF == "newfstatat" || $NF == "fstatat64" {n += $4} END {print n + 0}' "$work/table")
    [ -n "${KEEP:-}" ] && { mkdir -p "$KEEP"; cp "$work/table" "$KEEP/$(basename "$f").$FORMAT.bin$i.strace-c"; }
    cp "$work/table" "$work/kinds.$i"
    echo "$files" >"$work/files.$i"
    [ -z "$first" ] && first=$calls
    printf '%-34s %-3s %10d %9d %7d %13.2f %9.3fx %7d\n' "$f" "$i" "$calls" "$fstatat" "$files" \
      "$(awk -v a="$fstatat" -v b="$files" 'BEGIN {print b ? a / b : 0}')" \
      "$(awk -v a="$calls" -v b="$first" 'BEGIN {print b ? a / b : 0}')" "$rc"
  done
  # Calls of each kind, most first; "/file" divides by the files the run wrote.
  [ "${KINDS:-0}" = 1 ] && python3 - "$f" "$work" "$#" <<'PY' >>"$work/kinds"
import re, sys
name, work, bins = sys.argv[1], sys.argv[2], int(sys.argv[3])
tables, files = [], []
for i in range(1, bins + 1):
    calls = {}
    for line in open("%s/kinds.%d" % (work, i)):
        f = line.split()
        if len(f) >= 5 and re.match(r"^[\d.]+$", f[0]) and f[-1] != "total":
            calls[f[-1]] = int(f[3])
    tables.append(calls)
    files.append(int(open("%s/files.%d" % (work, i)).read()))
print("\n%s, calls of each kind (%s files written)" % (name, "/".join(map(str, files))))
print("%-20s" % "call" + "".join("%9s %7s" % ("bin %d" % (i + 1), "/file") for i in range(bins)))
kinds = sorted(set().union(*tables), key=lambda k: (-max(t.get(k, 0) for t in tables), k))
for k in kinds + ["total"]:
    row = [sum(t.values()) if k == "total" else t.get(k, 0) for t in tables]
    print("%-20s" % k + "".join("%9d %7.2f" % (n, n / files[i] if files[i] else 0) for i, n in enumerate(row)))
PY
done
[ -f "$work/kinds" ] && cat "$work/kinds"
i=0
for b in "$@"; do i=$((i + 1)); echo "bin $i: $b"; done
