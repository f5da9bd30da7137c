#!/usr/bin/env bash
# Plants hostile entries (file, folder, symbolic link, FIFO, hard link) at names
# a conversion is about to make, before and while it runs; removes or replaces
# mailbox and merged files mid-run; moves folders and held files out of OUT
# mid-run (renamed, or a file hard-linked outside and its name removed); swaps
# in for a folder the run has just made a 0777 folder, a 0700 folder of the
# same user, a 0700 folder of another user, or a link to a folder outside;
# removes and re-makes a contact file between two contacts; as an unprivileged
# user, takes the permission off a folder mid-run; and, with OUT owned by an
# unprivileged user whose watcher takes the run's root's name as it appears,
# runs the converter as root. Then says for each run whether the converter
# adopted something it did not make, wrote an item begun after a move to the
# moved entry, made a moved entry again at its old name, reported "converted"
# (or exited 0) while items were lost, logged an ERROR yet exited 0 or said
# "completed successfully", lost items its log does not count, or wrote
# outside its output folder.
#
#   bash scripts/hostile-matrix.sh [BIN]          (default build/app/pst-converter)
#
# Environment:
#   REPEATS=N      runs of each mid-run case (default 1): races differ run to run
#   CASES="..."   kinds of case (default "plant remove move swap recreate perm race")
#   SWAPS="..."   what a swap puts in (default "0777 own0700 other0700 symlink")
#   FORMATS="..."  formats to cover (default "eml mbox apple entourage")
#   KINDS="..."    plant kinds (default "file dir symlink fifo hardlink")
#   JOBS=N         runs at once (default 2)
#   TIMEOUT=S      seconds before a run counts as hung (default 120)
#   PIN=0          do not put the converter, niced, on its watcher's CPU (it
#                  makes mid-run plants land before the converter's next name)
#   WORK=DIR       scratch folder (default a new one under /tmp; kept with KEEP=1)
#   FIXTURES=DIR   the fixtures folder (default ../shared/fixtures, or $ORV_FIXTURES_DIR)
#
# The permission cases need root (the converter then runs as "nobody"), and so
# do another user's swapped-in folder and the race (the watcher runs as
# "nobody"); without it they are left out.
#
# Prints one line per run, a table per case and a summary; exits 1 when any run
# adopted, wrote to a moved entry after the move, said "converted" while items
# were lost, logged an ERROR with exit 0, or wrote outside OUT; 2 when it could
# not run.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
BIN=${1:-$repo/build/app/pst-converter}
REPEATS=${REPEATS:-1}
FORMATS=${FORMATS:-eml mbox apple entourage}
KINDS=${KINDS:-file dir symlink fifo hardlink}
CASES=${CASES:-plant remove move swap recreate perm race}
SWAPS=${SWAPS:-0777 own0700 other0700 symlink}
JOBS=${JOBS:-2}
TIMEOUT=${TIMEOUT:-120}
PIN=${PIN:-1}
FIXTURES=${FIXTURES:-${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}}
helper=$here/hostile_run.py

die() { echo "hostile-matrix: $*" >&2; exit 2; }

[ -x "$BIN" ] || die "no converter at $BIN"
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
command -v python3 >/dev/null || die "python3 is needed"
# Mid-run plants need to see the run's folders appear.
command -v inotifywait >/dev/null ||
  die "inotifywait is missing: install it with 'apt-get install inotify-tools'"
ENRON=$FIXTURES/enron.pst
MTN=$FIXTURES/mtnman1965@outlook.com.ost
C72=$FIXTURES/72-contacts.pst
for f in "$ENRON" "$MTN" "$C72"; do [ -f "$f" ] || die "fixture $f not found"; done
# The fixture and the merge flags of each key; "c72" keeps a file per contact
# name, closed after each contact.
declare -A FIX=([enron]=$ENRON [mtn]=$MTN [c72]=$C72 [c72m]=$C72)
declare -A MERGED=([enron]=0 [mtn]=1 [c72]=0 [c72m]=1)
in_cases() { case " $CASES " in *" $1 "*) return 0 ;; esac; return 1; }
if [ "$(id -u)" != 0 ]; then
  in_cases perm && echo "hostile-matrix: not root: the permission cases are left out" >&2
  in_cases race && echo "hostile-matrix: not root: the race with another user's watcher is left out" >&2
  case " $SWAPS " in *" other0700 "*) echo "hostile-matrix: not root: no swap with another user's folder" >&2 ;; esac
  CASES=${CASES/perm/}
  CASES=${CASES/race/}
  SWAPS=${SWAPS/other0700/}
fi
if in_cases perm; then command -v setpriv >/dev/null || die "setpriv is needed for the permission cases"; fi

if [ -n "${WORK:-}" ]; then
  mkdir -p "$WORK" || die "cannot make $WORK"
else
  WORK=$(mktemp -d /tmp/hostile-matrix.XXXXXX)
fi
WORK=$(cd "$WORK" && pwd)
[ "${KEEP:-0}" = 1 ] || trap 'chmod -R u+rwx "$WORK" 2>/dev/null; rm -rf "$WORK"' EXIT

# ---------------------------------------------------------------- healthy runs
# The names the sites are taken from, and the items each run should end with.
declare -A HEALTHY HEALTHY_OUT HEALTHY_EXIT
healthy() {  # key fixture format merge
  local key=$1 fixture=$2 format=$3 merge=$4 out=$WORK/healthy/$1
  mkdir -p "$out"
  local flags=()
  [ "$merge" = 1 ] && flags=(--merge-calendar --merge-contacts)
  LC_ALL=C.UTF-8 "$BIN" --convert "$fixture" --format "$format" "${flags[@]}" --out "$out" >"$out.log" 2>&1
  HEALTHY_EXIT[$key]=$?
  HEALTHY_OUT[$key]=$out
  HEALTHY[$key]=$(python3 "$helper" count "$out/Converted Data")
  printf 'healthy %-16s exit %-3s items %s\n' "$key" "${HEALTHY_EXIT[$key]}" "${HEALTHY[$key]}"
}
for f in $FORMATS; do
  healthy "enron-$f" "$ENRON" "$f" 0
  healthy "mtn-$f" "$MTN" "$f" 1
  if in_cases recreate || in_cases move; then
    healthy "c72-$f" "$C72" "$f" 0
    healthy "c72m-$f" "$C72" "$f" 1
  fi
done
# The permission cases run the converter as "nobody", on a copy of enron.pst it
# can read, into folders it can reach; the race's watcher, as "nobody", must
# reach OUT too.
if in_cases perm || in_cases race; then
  chmod 0711 "$WORK"
  mkdir -p "$WORK/runs" "$WORK/fixture"
  chmod 0711 "$WORK/runs"
  cp "$ENRON" "$WORK/fixture/enron.pst"
  chmod -R a+rX "$WORK/fixture"
  FIX[enronc]=$WORK/fixture/enron.pst
  MERGED[enronc]=0
  for f in $FORMATS; do HEALTHY[enronc-$f]=${HEALTHY[enron-$f]}; HEALTHY_OUT[enronc-$f]=${HEALTHY_OUT[enron-$f]}; done
fi

# ---------------------------------------------------------------- the sites
# Paths below OUT; the first element is the run's root. The calendar and
# contacts of the Apple Mail archive are single merged files; the Entourage
# archive has no merged files.
E="Converted Data/enron.pst"
M="Converted Data/mtnman1965@outlook.com.ost"
sites() {  # format -> "name|fixture-key|when|path" lines
  local f=$1 mails rge
  echo "root|enron|before|Converted Data"
  echo "store|enron|before|$E"
  if [ "$f" = entourage ]; then
    rge="Converted Entourage Archive.rge"
    echo "mails-folder|enron|during|$E/$rge"
    echo "package-contents|enron|during|$E/$rge/Contents"
    echo "mail-subfolder|enron|during|$E/$rge/Mail/lokay-m/MLOKAY (Non-Privileged)"
    echo "mailbox|enron|during|$E/$rge/Mail/lokay-m/MLOKAY (Non-Privileged)/Sent Items/Sent Items.mbox"
    echo "calendar-subfolder|mtn|during|$M/$rge/Calendar"
    return
  fi
  mails="$E/Mails/lokay-m/MLOKAY (Non-Privileged)"
  echo "mails-folder|enron|during|$E/Mails"
  echo "mail-subfolder|enron|during|$mails"
  case $f in
    eml) echo "mailbox|enron|during|$mails/Sent Items" ;;
    *) echo "mailbox|enron|during|$mails/Sent Items.mbox" ;;
  esac
  # The file inside an Apple Mail package, whose folder the run has just made.
  [ "$f" = apple ] && echo "mailbox-file|enron|during|$mails/Sent Items.mbox/mbox"
  if [ "$f" = apple ]; then
    echo "merged-calendar|mtn|during|$M/Calendar/Calendar.ics"
    echo "merged-contacts|mtn|during|$M/Contacts/Contacts.vcf"
    echo "calendar-subfolder|mtn|during|$M/Calendar"
  else
    echo "merged-calendar|mtn|during|$M/Calendar/Root - Mailbox/IPM_SUBTREE/Calendar/United States holidays/United States holidays.ics"
    echo "merged-contacts|mtn|during|$M/Contacts/Root - Mailbox/IPM_SUBTREE/Contacts/Contacts.vcf"
    echo "calendar-subfolder|mtn|during|$M/Calendar/Root - Mailbox"
  fi
}
removals() {  # format -> "name|fixture-key|min-bytes|path" lines
  local f=$1
  case $f in
    eml | mbox)
      echo "calendar-ics|mtn|3000|$M/Calendar/Root - Mailbox/IPM_SUBTREE/Calendar/United States holidays/United States holidays.ics" ;;
    apple) echo "calendar-ics|mtn|3000|$M/Calendar/Calendar.ics" ;;
  esac
  case $f in
    mbox) echo "mailbox-file|enron|1|$E/Mails/lokay-m/MLOKAY (Non-Privileged)/Personal.mbox" ;;
    apple) echo "mailbox-file|enron|1|$E/Mails/lokay-m/MLOKAY (Non-Privileged)/Personal.mbox/mbox" ;;
    entourage)
      echo "mailbox-file|enron|1|$E/Converted Entourage Archive.rge/Mail/lokay-m/MLOKAY (Non-Privileged)/Personal/Personal.mbox" ;;
  esac
}
moves() {  # format -> "name|fixture-key|dir-or-file|path" lines; moved once they hold an item
  local f=$1 mails="$E/Mails/lokay-m/MLOKAY (Non-Privileged)"
  [ "$f" = entourage ] && mails="$E/Converted Entourage Archive.rge/Mail/lokay-m/MLOKAY (Non-Privileged)"
  echo "mail-subfolder|enron|dir|$mails"
  case $f in
    eml) echo "mailbox-folder|enron|dir|$mails/Personal" ;;
    apple) echo "mailbox-package|enron|dir|$mails/Personal.mbox" ;;
    entourage) echo "mailbox-folder|enron|dir|$mails/Personal" ;;
  esac
  case $f in
    eml | mbox)
      echo "calendar-folder|mtn|dir|$M/Calendar/Root - Mailbox/IPM_SUBTREE/Calendar/United States holidays"
      echo "merged-calendar|mtn|file|$M/Calendar/Root - Mailbox/IPM_SUBTREE/Calendar/United States holidays/United States holidays.ics"
      echo "merged-contacts|c72m|file|Converted Data/72-contacts.pst/Contacts/myInbox/myInbox.vcf" ;;
    apple)
      echo "calendar-folder|mtn|dir|$M/Calendar"
      echo "merged-calendar|mtn|file|$M/Calendar/Calendar.ics"
      echo "merged-contacts|c72m|file|Converted Data/72-contacts.pst/Contacts/Contacts.vcf" ;;
  esac
  removals "$f" | grep '^mailbox-file|' | cut -d'|' -f1,2,4 | sed 's/|/|file|/2'
}
# Removed and made again between two contacts, never once the file holds all
# its contacts: a file per contact name while the run has it closed (it reopens
# it for the next contact of that name), a merged file while it is held open.
recreates() {  # format -> "name|fixture-key|closed-or-open|contacts|path" lines
  case $1 in
    eml | mbox)
      echo "contact-file|c72|closed|12|Converted Data/72-contacts.pst/Contacts/myInbox/Margaret J. Tolle.vcf"
      echo "merged-contacts|c72m|open|72|Converted Data/72-contacts.pst/Contacts/myInbox/myInbox.vcf" ;;
    apple)
      echo "merged-contacts|c72|open|72|Converted Data/72-contacts.pst/Contacts/Contacts.vcf" ;;
  esac
}
perms() {  # format -> "name|fixture-key|path" lines: folders whose permission goes mid-run
  local f=$1 mails="$E/Mails/lokay-m/MLOKAY (Non-Privileged)"
  [ "$f" = entourage ] && mails="$E/Converted Entourage Archive.rge/Mail/lokay-m/MLOKAY (Non-Privileged)"
  echo "store|enronc|$E"
  echo "mail-subfolder|enronc|$mails"
}

# ---------------------------------------------------------------- the runs
RESULTS=$WORK/results.tsv
: >"$RESULTS"
n=0
launch() {  # group case-name fixture-key format action args...
  local group=$1 name=$2 key=$3 format=$4 action=$5
  shift 5
  n=$((n + 1))
  local dir=$WORK/runs/$n merge=()
  mkdir -p "$dir"
  [ "${MERGED[$key]}" = 1 ] && merge=(--merge)
  printf '%s\n' "$name" >"$dir/case"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  local pin=()
  [ "$PIN" = 1 ] && pin=(--pin $((n % JOBS)))
  (
    line=$(python3 "$helper" "$action" --case "$name" --bin "$BIN" --fixture "${FIX[$key]}" --format "$format" \
      "${merge[@]}" --work "$dir" --healthy "${HEALTHY[$key-$format]}" --timeout "$TIMEOUT" "${pin[@]}" "$@" \
      2>"$dir/helper.err") ||
      line="$name	error	no	no	no	helper-failed	n/a	n/a	n/a	n/a	n/a	$(tail -1 "$dir/helper.err")"
    printf '%s\t%s\truns/%s\n' "$group" "$line" "$n" >>"$RESULTS"
    # What a run left is only looked at when it went wrong.
    if [ "${KEEP:-0}" != 1 ] && printf '%s\n' "$line" | awk -F'\t' '{ exit !($3 == "no" && $4 == "no" && $5 == "no" &&
        $8 != "yes" && $9 != "yes" && $10 == "no" && $11 == "no") }'; then
      chmod -R u+rwx "$dir" 2>/dev/null
      rm -rf "$dir/OUT" "$dir/moved"
    fi
  ) &
}
# The healthy run of the key has the entry (of that type).
has() {  # key format type path
  local p="${HEALTHY_OUT[$1-$2]:-/nonexistent}/$4"
  case $3 in dir) [ -d "$p" ] ;; file) [ -f "$p" ] ;; *) [ -e "$p" ] ;; esac
}

for f in $FORMATS; do
  in_cases plant && while IFS='|' read -r site key when path; do
    if [ "$site" != root ] && ! has "$key" "$f" any "$path"; then
      echo "skip: $f $site: the healthy run has no $path" >&2
      continue
    fi
    reps=$REPEATS
    [ "$when" = before ] && reps=1  # nothing races there
    for kind in $KINDS; do
      for r in $(seq 1 "$reps"); do
        launch "plant-$when" "$f/$site/$kind/$when#$r" "$key" "$f" plant --site "$path" --kind "$kind" --when "$when"
      done
    done
  done < <(sites "$f")
  in_cases remove && while IFS='|' read -r what key min path; do
    if ! has "$key" "$f" file "$path"; then
      echo "skip: $f $what: the healthy run has no $path" >&2
      continue
    fi
    for mode in unlink replace; do
      for r in $(seq 1 "$REPEATS"); do
        launch remove "$f/$what/$mode#$r" "$key" "$f" remove --site "$path" --mode "$mode" --min-bytes "$min"
      done
    done
  done < <(removals "$f")
  in_cases move && while IFS='|' read -r what key type path; do
    if ! has "$key" "$f" "$type" "$path"; then
      echo "skip: $f move $what: the healthy run has no $path" >&2
      continue
    fi
    modes=rename
    [ "$type" = file ] && modes="rename linkaway"
    all=$(python3 "$helper" items "${HEALTHY_OUT[$key-$f]}/$path")  # moved before it holds them all
    for mode in $modes; do
      for r in $(seq 1 "$REPEATS"); do
        launch "move-$type" "$f/$what/$mode#$r" "$key" "$f" move --site "$path" --mode "$mode" --min-items 1 \
          --max-items "$all"
      done
    done
  done < <(moves "$f")
  # Every folder a site lies in, swapped as soon as the run has made it.
  in_cases swap && while IFS='|' read -r site key when path; do
    if [ "$site" != root ] && ! has "$key" "$f" dir "$path"; then continue; fi
    for with in $SWAPS; do
      for r in $(seq 1 "$REPEATS"); do
        launch swap "$f/$site/swap-$with#$r" "$key" "$f" swap --site "$path" --swap-with "$with"
      done
    done
  done < <(sites "$f")
  # Another user's watcher takes the root's name as it appears; the converter runs as root.
  if in_cases race; then
    for r in $(seq 1 "$REPEATS"); do
      launch race "$f/root/their-watcher#$r" enron "$f" race --site "Converted Data"
    done
  fi
  in_cases recreate && while IFS='|' read -r what key when all path; do
    if ! has "$key" "$f" file "$path"; then
      echo "skip: $f recreate $what: the healthy run has no $path" >&2
      continue
    fi
    closed=()
    [ "$when" = closed ] && closed=(--closed)
    for r in $(seq 1 "$REPEATS"); do
      launch recreate "$f/$what/recreate-$when#$r" "$key" "$f" remove --site "$path" --mode replace --min-items 1 \
        --max-items "$all" "${closed[@]}"
    done
  done < <(recreates "$f")
  in_cases perm && while IFS='|' read -r what key path; do
    has "$key" "$f" dir "$path" || continue
    for mode in 000 555; do
      for r in $(seq 1 "$REPEATS"); do
        launch perm "$f/$what/chmod-$mode#$r" "$key" "$f" perm --site "$path" --mode "$mode" --min-items 1
      done
    done
  done < <(perms "$f")
done
wait

# ---------------------------------------------------------------- the table
echo
head='group	case	landed	adopted	converted-with-loss	outside-OUT	exit	next-free	written-after-move	re-made	error-exit-0	uncounted	note	run'
{ echo "$head"; sort -t$'\t' -k1,1 -k2,2V "$RESULTS"; } >"$WORK/table.tsv"
if command -v column >/dev/null; then column -t -s $'\t' "$WORK/table.tsv"; else cat "$WORK/table.tsv"; fi
echo
# Per case (the runs of one format, site and action), then per group.
awk -F'\t' '
  function add(k) { runs[k]++; if ($3 ~ /^yes/) landed[k]++; if ($4 != "no") adopted[k]++
    if ($9 == "yes") moved[k]++; if ($10 == "yes") remade[k]++; if ($5 == "yes") loss[k]++
    if ($11 == "yes") errok[k]++; if ($12 != "no" && $12 != "n/a") uncounted[k]++; if ($6 == "yes") outside[k]++ }
  { c = $2; sub(/#[0-9]+$/, "", c); key = $1 "\t" c; add(key); add($1 "\t(all)"); add("(all)\t") ; keys[key] = 1 }
  END {
    for (k in runs) { split(k, p, "\t")
      printf "%-12s %-50s %5d %6d %7d %6d %7d %9d %8d %9d %7d\n", p[1], p[2], runs[k], landed[k], adopted[k],
        moved[k], remade[k], loss[k], errok[k], uncounted[k], outside[k] }
  }' "$RESULTS" | sort -k1,1 -k2,2V >"$WORK/cases.txt"
printf '%-12s %-50s %5s %6s %7s %6s %7s %9s %8s %9s %7s\n' group case runs landed adopted moved re-made \
  conv-loss err-ex0 uncounted outside
cat "$WORK/cases.txt"
echo
awk -F'\t' '
  { runs++; exits[$7]++
    if ($1 ~ /^plant/) { plant++; if ($3 == "yes") landed++; else if ($3 == "lost race") lost++; else unreached++
                         if ($3 == "yes") nf[$8]++ }
    else if ($3 ~ /^(yes|late)/) acted++
    if ($4 != "no") adopted++
    if ($5 == "yes") loss++
    if ($6 == "yes") outside++
    if ($9 == "yes") moved++
    if ($10 == "yes") remade++
    if ($11 == "yes") errok++
    if ($12 != "no" && $12 != "n/a") uncounted++ }
  END {
    printf "runs: %d (%d plants, %d other)\n", runs, plant, runs - plant
    printf "plants landed first: %d, lost race: %d, site not reached: %d\n", landed, lost, unreached
    printf "next free name used with the items (of the landed): yes %d, made but empty %d, not made %d\n", nf["yes"], nf["empty"], nf["no"]
    printf "removals, moves, swaps, re-creations and permission changes done mid-run: %d of %d\n", acted, runs - plant
    printf "adopted: %d\n", adopted
    printf "items begun after a move written to the moved entry: %d\n", moved
    printf "moved or removed entry made again at its old name: %d\n", remade
    printf "\"converted\" or exit 0 with items lost: %d\n", loss
    printf "ERROR in the log with exit 0 or \"completed successfully\": %d\n", errok
    printf "items lost that the log does not count: %d\n", uncounted
    printf "bytes outside OUT: %d\n", outside
    printf "exits:"; for (e in exits) printf " %s=%d", e, exits[e]; printf "\n"
    exit (adopted + moved + loss + errok + outside > 0) ? 1 : 0
  }' "$RESULTS"
status=$?
[ "${KEEP:-0}" = 1 ] && echo "runs kept in $WORK"
exit $status
