#!/usr/bin/env bash
# Converts enron.pst to EML and to mbox onto each kind of volume a user
# exports to, made from a small sparse image and mounted as a desktop mounts
# a USB stick or a Windows drive, and prints per volume, format and converter
# the items written (against the run into the work folder) and the exit status.
#
#   sudo bash scripts/volume-table.sh [BIN...]     (default build/app/pst-converter)
#
# Volumes: ext4 (loop), tmpfs, exFAT through FUSE (mount.exfat-fuse -o
# umask=022) and the kernel's exFAT, FAT32 (the kernel's vfat, else fusefat),
# NTFS through ntfs-3g. A volume the machine cannot give (no kernel driver, no
# FUSE, a tool missing) is named and left out. Network shares are left out
# when the kernel has no nfs or cifs client.
#
# Environment: FIXTURES=DIR (default ../shared/fixtures), FORMATS="eml mbox",
# FILE=name of the fixture (default enron.pst), KEEP=1 keeps the work folder.
#
# RENUMBER=1 prints instead, per converter, runs where the volume gives an entry
# another number during the run: enron.pst in mbox and Apple Mail onto exFAT
# through FUSE (--threads 1) while the kernel drops its cached entries every
# 10 ms (sync; drop_caches=2: a closed mailbox gets a new number), and a file
# of 40 e-mail folders of 5 e-mails each (made with make_sample_pst, MAKER=) in
# EML onto NTFS (ntfs-3g), where "Top 000", let go, is removed once "Top 030"
# is begun and replaced by a folder ntfs-3g gives its number (empty, or holding
# foreign.txt): items written, failed, exit, the first cause line.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
FIXTURES=${FIXTURES:-${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}}
FORMATS=${FORMATS:-eml mbox}
FILE=${FILE:-enron.pst}
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=("$repo/build/app/pst-converter")
die() { echo "volume-table: $*" >&2; exit 2; }
[ "$(id -u)" = 0 ] || die "needs root (loop devices and mounts)"
[ -f "$FIXTURES/$FILE" ] || die "fixture $FIXTURES/$FILE not found"
for b in "${bins[@]}"; do [ -x "$b" ] || die "no converter at $b"; done

WORK=$(mktemp -d /tmp/volume-table.XXXXXX)
renumbering=${RENUMBER:-0}
mounted=()
loops=()
cleanup() {
  for m in "${mounted[@]}"; do [ -n "$m" ] && { umount "$m" 2>/dev/null || umount -l "$m"; }; done
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

has_fs() { grep -qw "$1" /proc/filesystems || { command -v modprobe >/dev/null && modprobe -q "$1" 2>/dev/null && grep -qw "$1" /proc/filesystems; }; }

# mount_volume KIND DIR: sets HOW to how it is mounted, or to "skip: why" (status 1).
mount_volume() {
  local kind=$1 dir=$2 img=$2.img loop
  mkdir -p "$dir"
  truncate -s 512M "$img"
  case $kind in
    ext4) mkfs.ext4 -q -F "$img" && mount -o loop "$img" "$dir" || { HOW="skip: ext4 mount failed"; return 1; }
      HOW="ext4 (loop)" ;;
    tmpfs) mount -t tmpfs -o size=512m tmpfs "$dir" || { HOW="skip: tmpfs mount failed"; return 1; }
      HOW="tmpfs" ;;
    exfat-fuse)
      command -v mount.exfat-fuse >/dev/null || { HOW="skip: exfat-fuse not installed"; return 1; }
      [ -e /dev/fuse ] || { HOW="skip: no /dev/fuse"; return 1; }
      mkfs.exfat "$img" >/dev/null && loop=$(losetup -f --show "$img") || { HOW="skip: no loop device"; return 1; }
      loops+=("$loop")
      mount.exfat-fuse -o umask=022 "$loop" "$dir" 2>/dev/null || { HOW="skip: mount.exfat-fuse failed"; return 1; }
      HOW="exFAT, mount.exfat-fuse -o umask=022" ;;
    exfat-kernel)
      has_fs exfat || { HOW="skip: the kernel has no exfat"; return 1; }
      mkfs.exfat "$img" >/dev/null && mount -t exfat -o loop,umask=022 "$img" "$dir" ||
        { HOW="skip: exfat mount failed"; return 1; }
      HOW="exFAT, the kernel's, umask=022" ;;
    fat32)
      mkfs.vfat -F 32 "$img" >/dev/null || { HOW="skip: mkfs.vfat failed"; return 1; }
      if has_fs vfat; then
        mount -t vfat -o loop,umask=022,utf8=1,shortname=mixed "$img" "$dir" || { HOW="skip: vfat mount failed"; return 1; }
        HOW="FAT32, the kernel's vfat, umask=022"
      else
        command -v fusefat >/dev/null || { HOW="skip: no vfat in the kernel, fusefat not installed"; return 1; }
        fusefat -o rw+ "$img" "$dir" >/dev/null 2>&1 || { HOW="skip: fusefat failed"; return 1; }
        HOW="FAT32, fusefat -o rw+ (no vfat in the kernel; ASCII names only)"
      fi ;;
    ntfs)
      command -v ntfs-3g >/dev/null || { HOW="skip: ntfs-3g not installed"; return 1; }
      mkntfs -Q -F "$img" >/dev/null 2>&1 && ntfs-3g "$img" "$dir" || { HOW="skip: ntfs-3g failed"; return 1; }
      HOW="NTFS, ntfs-3g" ;;
  esac
  mounted+=("$dir")
}

count() { python3 "$here/hostile_run.py" count "$1/Converted Data" | python3 -c '
import json, sys; c = json.load(sys.stdin); print(sum(c.values()))'; }

# totals OUT: "processed failed" from the run's log.
totals() {
  local log="$1/Converted Data/Detailed Conversion Report.txt"
  echo "$(grep -a -m1 -o 'items processed in all files:[0-9]*' "$log" 2>/dev/null | cut -d: -f2)" \
       "$(grep -a -m1 -o 'items failed in all files:[0-9]*' "$log" 2>/dev/null | cut -d: -f2)"
}
# cause OUT: the first line that tells a loss or an error.
cause() {
  grep -a -m1 "moved, removed or replaced\|Error while\|ERROR" "$1/Converted Data/Detailed Conversion Report.txt" 2>/dev/null |
    cut -c1-150 | sed "s|$1/||"
}

if [ "$renumbering" = 1 ]; then
  printf '%-22s %-6s %-9s %-7s %-5s %s\n' case format processed failed exit converter
  # A closed mailbox given a new number: exFAT through FUSE, caches dropped all along.
  dir=$WORK/exfat-fuse
  if mount_volume exfat-fuse "$dir" >/dev/null 2>&1; then
    for b in "${bins[@]}"; do
      for f in mbox apple; do
        o=$dir/out-$f-$RANDOM
        mkdir -p "$o"
        touch "$WORK/dropping"
        ( while [ -e "$WORK/dropping" ]; do sync; echo 2 >/proc/sys/vm/drop_caches; sleep 0.01; done ) &
        dropper=$!
        LC_ALL=C.UTF-8 "$b" --convert "$FIXTURES/$FILE" --format "$f" --threads 1 --out "$o" >"$o.said" 2>&1
        status=$?
        rm -f "$WORK/dropping"
        wait "$dropper"
        read -r p fl < <(totals "$o")
        printf '%-22s %-6s %-9s %-7s %-5s %s\n' "exfat: renumbered" "$f" "$p" "$fl" "$status" "$b"
        c=$(cause "$o"); [ -n "$c" ] && echo "    $c"
        rm -rf "$o" "$o.said"
      done
    done
    umount "$dir" 2>/dev/null || umount -l "$dir"
  else
    echo "exFAT through FUSE left out: ${HOW#skip: }"
  fi
  # A let-go folder replaced at its number: NTFS through ntfs-3g.
  maker=${MAKER:-$(dirname "$(realpath "${bins[0]}")")/../tools/make_sample_pst}
  src=$WORK/tops-src tops=$WORK/tops.pst
  python3 - "$src" <<'PY'
import os, sys
n = 0
for t in range(40):
    d = os.path.join(sys.argv[1], "Top %03d" % t)
    os.makedirs(d)
    for _ in range(5):
        n += 1
        with open(os.path.join(d, "%04d.eml" % n), "w", newline="") as out:
            out.write("From: a@example.com\r\nSubject: message %d\r\nMessage-ID: <%d@example.com>\r\n\r\nbody\r\n" % (n, n))
PY
  if [ ! -x "$maker" ] || ! "$maker" "$src" "$tops" >/dev/null 2>&1; then
    echo "NTFS rows left out: no make_sample_pst at $maker (set MAKER)"
  elif ! mount_volume ntfs "$WORK/ntfs" >/dev/null 2>&1; then
    echo "NTFS through ntfs-3g left out: ${HOW#skip: }"
  else
    for b in "${bins[@]}"; do
      for foreign in "" foreign.txt; do
        # Started, watched, and the folder replaced by one made at its number: a few tries, as
        # ntfs-3g may give the number to none of the folders made.
        for try in 1 2 3 4 5; do
        o=$WORK/ntfs/out-$RANDOM
        mkdir -p "$o"
        said=$(python3 - "$b" "$tops" "$o" "$WORK/ntfs/spare-$RANDOM" "$foreign" <<'PY'
import os, shutil, subprocess, sys, time
b, pst, out, spare, foreign = sys.argv[1:6]
mails = os.path.join(out, "Converted Data", "tops.pst", "Mails")
top0, later = os.path.join(mails, "Top 000"), os.path.join(mails, "Top 030")
os.makedirs(spare)
run = subprocess.Popen([b, "--convert", pst, "--format", "eml", "--threads", "1", "--out", out],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, LC_ALL="C.UTF-8"))
told = "not replaced"
while run.poll() is None:
    if os.path.isdir(later):
        number = os.lstat(top0).st_ino
        shutil.rmtree(top0)
        for i in range(40):
            made = os.path.join(spare, str(i))
            os.mkdir(made)
            if os.lstat(made).st_ino == number:
                if foreign:
                    open(os.path.join(made, foreign), "w").write("not the run's\n")
                os.rename(made, top0)
                told = "replaced at its number"
                break
        break
    time.sleep(0.0005)
print(run.wait(), told, " ".join(sorted(os.listdir(top0))) if os.path.isdir(top0) else "-")
PY
)
        case $said in *"replaced at its number"*) break ;; esac
        [ "$try" = 5 ] || rm -rf "$o"
        done
        read -r status told _ <<<"$said"
        read -r p fl < <(totals "$o")
        printf '%-22s %-6s %-9s %-7s %-5s %s\n' "ntfs: ${foreign:-empty} folder" eml "$p" "$fl" "$status" "$b"
        echo "    ${said#* }"
        c=$(cause "$o"); [ -n "$c" ] && echo "    $c"
        rm -rf "$o"
      done
    done
    umount "$WORK/ntfs" 2>/dev/null || umount -l "$WORK/ntfs"
  fi
  exit 0
fi

# The items each format gives in the work folder, by converter.
declare -A WANT
for b in "${bins[@]}"; do
  for f in $FORMATS; do
    o=$WORK/ref-$f-$(echo "$b" | md5sum | cut -c1-8)
    mkdir -p "$o"
    LC_ALL=C.UTF-8 "$b" --convert "$FIXTURES/$FILE" --format "$f" --out "$o" >/dev/null 2>&1
    WANT[$b|$f]="$(count "$o")"
  done
done

printf '%-66s %-6s %-9s %-5s %s\n' volume format items exit converter
for kind in ext4 tmpfs exfat-fuse exfat-kernel fat32 ntfs; do
  dir=$WORK/$kind
  if ! mount_volume "$kind" "$dir" >/dev/null 2>&1; then
    printf '%-66s %s\n' "$kind" "left out: ${HOW#skip: }"
    continue
  fi
  how=$HOW
  for b in "${bins[@]}"; do
    for f in $FORMATS; do
      o=$dir/out-$f-$RANDOM
      mkdir -p "$o"
      LC_ALL=C.UTF-8 "$b" --convert "$FIXTURES/$FILE" --format "$f" --out "$o" >"$o.said" 2>&1
      status=$?
      printf '%-66s %-6s %-9s %-5s %s\n' "$how" "$f" "$(count "$o")/${WANT[$b|$f]}" "$status" "$b"
      [ "$status" = 0 ] || grep -m1 -a "ERROR\|Reason" "$o.said" | cut -c1-160 | sed 's/^/    /'
      rm -rf "$o" "$o.said"
    done
  done
  umount "$dir" 2>/dev/null || umount -l "$dir"
  mounted=("${mounted[@]/$dir/}")
  for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done
  loops=()
  rm -f "$dir.img"
done
if grep -qwE 'nfs|cifs' /proc/filesystems; then
  echo "network shares: the kernel has a client, but no share is set up here"
else
  echo "network shares (NFS, CIFS): left out, the kernel has no nfs or cifs client"
fi
