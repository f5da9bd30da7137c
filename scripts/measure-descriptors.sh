#!/usr/bin/env bash
# Peak open descriptors of the converter, per converter given:
#  1. FILE (default mtnman1965@outlook.com.ost) to each format into a RAM folder:
#     the peak sampled from /proc/PID/fd every 2 ms, and the highest descriptor
#     + 1 seen by strace -f (descriptors are handed out lowest first);
#  2. a file of 1,500 mail folders with 2 e-mails each (made once by
#     make-many-folders.sh with the first converter's make_sample_pst) onto ext4
#     (a loop image) and exFAT (mount.exfat-fuse -o umask=022 on a loop image),
#     in EML and Apple formats, under the shell's descriptor limit and under
#     prlimit --nofile=1024:1024 and 256:256: sampled peak, exit status, items
#     written, failed and skipped;
#  3. (PARTS="3") a file of three chains of 40 nested mail folders, two e-mails
#     in each, and 100 folders of one at the top (340 e-mails), and a file of
#     one chain of 1,101 nested folders of one e-mail each, onto ext4, exFAT
#     through FUSE and NTFS (ntfs-3g), each on a loop image, in every format,
#     under prlimit --nofile=N:N (DEEP_LIMITS="12 16 32 64", NESTED_LIMITS="16
#     64"): exit status, items written and failed, per converter;
#  4. (PARTS="4") many source files in one run: N symbolic links to SOURCE (default simple.pst) into a
#     RAM folder under prlimit --nofile=L:L (SOURCES="300:256 1100:1024", N:L), in every format:
#     files loaded, items written and failed, exit status, sampled peak, wall seconds, and the
#     wall seconds of the same run without a limit.
# The method of one run is scripts/fd_peak.py. Prints figures only.
#
#   sudo scripts/measure-descriptors.sh BIN [BIN...]
#
# Environment: FILE, FORMATS="eml mbox apple entourage", MANY=path of the
# many-folder file (default /dev/shm/many-folders-1500x2.pst, made when missing;
# MAKER=make_sample_pst to use), MANY_FORMATS="eml apple", LIMITS="- 1024 256"
# ("-" the shell's own), VOLUMES="ext4 exfat-fuse", PARTS="1 2", FIXTURES=DIR,
# DEEP_VOLUMES="ext4 exfat-fuse ntfs", DEEP_FORMATS=FORMATS, DEEP_FILES="deep nested",
# SOURCE, SOURCES, SOURCES_FORMATS=FORMATS.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BIN [BIN...]" >&2; exit 2; }
for b in "$@"; do [ -x "$b" ] || { echo "measure-descriptors: no converter at $b" >&2; exit 2; }; done
FIXTURES=${FIXTURES:-${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}}
FILE=${FILE:-mtnman1965@outlook.com.ost}
FORMATS=${FORMATS:-eml mbox apple entourage}
MANY=${MANY:-/dev/shm/many-folders-1500x2.pst}
MANY_FORMATS=${MANY_FORMATS:-eml apple}
LIMITS=${LIMITS:-- 1024 256}
VOLUMES=${VOLUMES:-ext4 exfat-fuse}
PARTS=${PARTS:-1 2}
peak=(python3 "$here/fd_peak.py")

work=$(mktemp -d /dev/shm/measure-descriptors.XXXXXX)
mounted=() loops=()
cleanup() {
  for m in "${mounted[@]}"; do [ -n "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m"; }; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "shell's descriptor limit: $(ulimit -n); load: $(uptime | sed 's/.*load average: //')"
i=0
for b in "$@"; do i=$((i + 1)); echo "bin $i: $b"; done

if [[ " $PARTS " == *" 1 "* ]]; then
  echo
  echo "$FILE into a RAM folder: sampled peak (every 2 ms) and strace's highest fd + 1"
  printf '%-10s %-3s %8s %8s %5s %8s %7s %8s\n' format bin sampled strace exit written failed skipped
  for fmt in $FORMATS; do
    i=0
    for b in "$@"; do
      i=$((i + 1))
      rm -rf "$work/out"
      read -r _ s _ rc _ w _ f _ k _ < <("${peak[@]}" "$b" --convert "$FIXTURES/$FILE" --format "$fmt" --out "$work/out")
      rm -rf "$work/out"
      read -r _ t _ < <("${peak[@]}" --strace "$b" --convert "$FIXTURES/$FILE" --format "$fmt" --out "$work/out")
      printf '%-10s %-3s %8s %8s %5s %8s %7s %8s\n' "$fmt" "$i" "$s" "$t" "$rc" "$w" "$f" "$k"
    done
  done
fi

if [[ " $PARTS " == *" 4 "* ]]; then
  SOURCE=${SOURCE:-simple.pst}
  SOURCES=${SOURCES:-300:256 1100:1024}
  SOURCES_FORMATS=${SOURCES_FORMATS:-$FORMATS}
  echo
  echo "N links to $SOURCE in one run into a RAM folder, under prlimit --nofile=L:L and without a limit"
  printf '%-5s %-6s %-10s %-3s %7s %8s %7s %5s %6s %7s %7s\n' files nofile format bin loaded written failed exit peak wall_s free_s
  for pair in $SOURCES; do
    n=${pair%%:*} lim=${pair##*:}
    src=$work/sources-$n
    mkdir -p "$src"
    # Symbolic links: as many paths (and loads) as files, no more bytes.
    for k in $(seq 1 "$n"); do ln -sf "$(realpath "$FIXTURES/$SOURCE")" "$src/f$k.pst"; done
    files=("$src"/f*.pst)
    for fmt in $SOURCES_FORMATS; do
      i=0
      for b in "$@"; do
        i=$((i + 1))
        rm -rf "$work/out"
        read -r _ s _ rc _ w _ f _ _ _ wall _ < <("${peak[@]}" --nofile "$lim" --said "$work/said" "$b" --convert "${files[@]}" --format "$fmt" --out "$work/out")
        loaded=$((n - $(grep -c "Failed to load" "$work/said")))
        rm -rf "$work/out"
        read -r _ _ _ _ _ _ _ _ _ _ _ free _ < <("${peak[@]}" "$b" --convert "${files[@]}" --format "$fmt" --out "$work/out")
        rm -rf "$work/out"
        printf '%-5s %-6s %-10s %-3s %7s %8s %7s %5s %6s %7s %7s\n' "$n" "$lim" "$fmt" "$i" "$loaded" "$w" "$f" "$rc" "$s" "$wall" "$free"
      done
    done
    rm -rf "$src"
  done
fi

[[ " $PARTS " == *" 2 "* || " $PARTS " == *" 3 "* ]] || exit 0
[ "$(id -u)" = 0 ] || { echo "measure-descriptors: the volumes need root" >&2; exit 2; }
maker=${MAKER:-$(dirname "$(realpath "$1")")/../tools/make_sample_pst}
if [[ " $PARTS " == *" 2 "* && ! -s "$MANY" ]]; then
  echo "making $MANY (once) with $maker"
  MAKER=$maker bash "$here/make-many-folders.sh" "$MANY" 1500 2 >/dev/null || exit 2
fi

# mount_volume KIND DIR: mounts a fresh 1 GB image of KIND at DIR.
mount_volume() {
  local kind=$1 dir=$2 img=$work/$1.img loop
  mkdir -p "$dir"
  truncate -s 1G "$img"
  case $kind in
    ext4) mkfs.ext4 -q -F "$img" && mount -o loop "$img" "$dir" || return 1 ;;
    exfat-fuse)
      mkfs.exfat "$img" >/dev/null && loop=$(losetup -f --show "$img") || return 1
      loops+=("$loop")
      mount.exfat-fuse -o umask=022 "$loop" "$dir" 2>/dev/null || return 1 ;;
    ntfs) mkntfs -Q -F "$img" >/dev/null 2>&1 && ntfs-3g "$img" "$dir" || return 1 ;;
    *) return 1 ;;
  esac
  mounted+=("$dir")
}

# unmount_volume DIR: unmounts what mount_volume mounted there, its image gone.
unmount_volume() {
  local dir=$1 l
  umount "$dir" 2>/dev/null || umount -l "$dir"
  mounted=("${mounted[@]/$dir/}")
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  loops=()
  rm -f "$work"/*.img
}

if [[ " $PARTS " == *" 2 "* ]]; then
echo
echo "$(basename "$MANY") (1,500 folders, 3,000 e-mails): sampled peak, exit, written/failed/skipped"
printf '%-11s %-6s %-6s %-3s %8s %5s %8s %7s %8s %7s\n' volume format nofile bin peak exit written failed skipped wall_s
for vol in $VOLUMES; do
  dir=$work/mnt-$vol
  mount_volume "$vol" "$dir" || { echo "$vol: could not mount; left out"; continue; }
  for fmt in $MANY_FORMATS; do
    for lim in $LIMITS; do
      i=0
      for b in "$@"; do
        i=$((i + 1))
        rm -rf "$dir/out"
        args=()
        [ "$lim" != - ] && args=(--nofile "$lim")
        read -r _ s _ rc _ w _ f _ k _ wall < <("${peak[@]}" "${args[@]}" "$b" --convert "$MANY" --format "$fmt" --out "$dir/out")
        printf '%-11s %-6s %-6s %-3s %8s %5s %8s %7s %8s %7s\n' "$vol" "$fmt" "$lim" "$i" "$s" "$rc" "$w" "$f" "$k" "$wall"
      done
    done
  done
  rm -rf "$dir/out"
  unmount_volume "$dir"
done
fi

[[ " $PARTS " == *" 3 "* ]] || exit 0
[ -x "$maker" ] || { echo "measure-descriptors: no make_sample_pst at $maker (set MAKER)" >&2; exit 2; }
# deep_source DIR CHAINS DEPTH PER FLAT NAME: the .eml folders of CHAINS chains of DEPTH nested
# folders with PER e-mails each and FLAT folders of one at the top; NAME names a level (python).
deep_source() {
  python3 - "$@" <<'PY'
import os, sys
src, chains, depth, per, flat, name = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
n = 0
def mail(d):
    global n
    n += 1
    with open(os.path.join(d, "%04d.eml" % n), "w", newline="") as out:
        out.write("From: a@example.com\r\nTo: b@example.com\r\nSubject: message %d\r\n"
                  "Date: Mon, 1 Jun 2020 10:00:00 +0000\r\nMessage-ID: <%d@example.com>\r\n\r\nbody\r\n" % (n, n))
os.makedirs(src)
for c in range(chains):
    os.chdir(src)  # each level made relative to the one above: the path may outgrow PATH_MAX
    for level in range(depth):
        d = eval(name)
        os.mkdir(d)
        os.chdir(d)
        for _ in range(per):
            mail(".")
for f in range(flat):
    d = os.path.join(src, "F%03d" % f)
    os.mkdir(d)
    mail(d)
PY
}
deep=$work/deep-chains.pst nested=$work/nested-1101.pst
deep_source "$work/deep-src" 3 40 2 100 '"C%d-L%02d" % (c, level)' && "$maker" "$work/deep-src" "$deep" >/dev/null || exit 2
deep_source "$work/nested-src" 1 1101 1 0 '"n"' && "$maker" "$work/nested-src" "$nested" >/dev/null || exit 2
rm -rf "$work/deep-src" "$work/nested-src"
DEEP_VOLUMES=${DEEP_VOLUMES:-ext4 exfat-fuse ntfs}
DEEP_FORMATS=${DEEP_FORMATS:-$FORMATS}
DEEP_LIMITS=${DEEP_LIMITS:-12 16 32 64}
NESTED_LIMITS=${NESTED_LIMITS:-16 64}
DEEP_FILES=${DEEP_FILES:-deep nested}
echo
echo "three chains of 40 and 100 folders at the top (340 e-mails), and one chain of 1,101 (1,101 e-mails):"
echo "exit, written/failed, under prlimit --nofile=N:N"
printf '%-11s %-8s %-10s %-6s %-3s %5s %8s %7s %7s\n' volume file format nofile bin exit written failed wall_s
for vol in $DEEP_VOLUMES; do
  dir=$work/mnt-$vol
  mount_volume "$vol" "$dir" || { echo "$vol: could not mount; left out"; continue; }
  for which in $DEEP_FILES; do
    file=$deep limits=$DEEP_LIMITS
    [ $which = nested ] && file=$nested limits=$NESTED_LIMITS
    for fmt in $DEEP_FORMATS; do
      for lim in $limits; do
        i=0
        for b in "$@"; do
          i=$((i + 1))
          rm -rf "$dir/out"
          read -r _ _ _ rc _ w _ f _ _ _ wall < <("${peak[@]}" --nofile "$lim" "$b" --convert "$file" --format "$fmt" --out "$dir/out")
          printf '%-11s %-8s %-10s %-6s %-3s %5s %8s %7s %7s\n' "$vol" "$which" "$fmt" "$lim" "$i" "$rc" "$w" "$f" "$wall"
        done
      done
    done
  done
  rm -rf "$dir/out"
  unmount_volume "$dir"
done
