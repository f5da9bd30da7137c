#!/usr/bin/env bash
# Plants hostile entries (file, folder, symbolic link, FIFO, hard link) at names
# a conversion is about to make, before and while it runs, and removes or
# replaces mailbox and merged files mid-run; then says for each run whether the
# converter adopted a plant, reported "converted" while items were lost, or
# wrote outside its output folder.
#
#   bash scripts/hostile-matrix.sh [BIN]          (default build/app/pst-converter)
#
# Environment:
#   REPEATS=N      runs of each mid-run case (default 1): races differ run to run
#   FORMATS="..."  formats to cover (default "eml mbox apple entourage")
#   KINDS="..."    plant kinds (default "file dir symlink fifo hardlink")
#   JOBS=N         runs at once (default 2)
#   TIMEOUT=S      seconds before a run counts as hung (default 120)
#   PIN=0          do not put the converter, niced, on its watcher's CPU (it
#                  makes mid-run plants land before the converter's next name)
#   WORK=DIR       scratch folder (default a new one under /tmp; kept with KEEP=1)
#   FIXTURES=DIR   the fixtures folder (default ../shared/fixtures, or $ORV_FIXTURES_DIR)
#
# Prints one line per run and a summary; exits 1 when any run adopted a plant,
# said "converted" while items were lost, or wrote outside OUT; 2 when it could
# not run.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
BIN=${1:-$repo/build/app/pst-converter}
REPEATS=${REPEATS:-1}
FORMATS=${FORMATS:-eml mbox apple entourage}
KINDS=${KINDS:-file dir symlink fifo hardlink}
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
[ -f "$ENRON" ] && [ -f "$MTN" ] || die "fixtures enron.pst and mtnman1965@outlook.com.ost not found in $FIXTURES"

if [ -n "${WORK:-}" ]; then
  mkdir -p "$WORK" || die "cannot make $WORK"
else
  WORK=$(mktemp -d /tmp/hostile-matrix.XXXXXX)
fi
WORK=$(cd "$WORK" && pwd)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$WORK"' EXIT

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
done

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

# ---------------------------------------------------------------- the runs
RESULTS=$WORK/results.tsv
: >"$RESULTS"
n=0
launch() {  # case-name fixture-key format action args...
  local name=$1 key=$2 format=$3 action=$4
  shift 4
  n=$((n + 1))
  local dir=$WORK/runs/$n fixture=$ENRON merge=()
  mkdir -p "$dir"
  if [ "$key" = mtn ]; then fixture=$MTN; merge=(--merge); fi
  printf '%s\n' "$name" >"$dir/case"
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n; done
  local pin=()
  [ "$PIN" = 1 ] && pin=(--pin $((n % JOBS)))
  (
    line=$(python3 "$helper" "$action" --case "$name" --bin "$BIN" --fixture "$fixture" --format "$format" \
      "${merge[@]}" --work "$dir" --healthy "${HEALTHY[$key-$format]}" --timeout "$TIMEOUT" "${pin[@]}" "$@" \
      2>"$dir/helper.err") ||
      line="$name	error	no	no	no	helper-failed	n/a	$(tail -1 "$dir/helper.err")"
    printf '%s\truns/%s\n' "$line" "$n" >>"$RESULTS"
    # What a run left is only looked at when it went wrong.
    case $line in *"	no	no	no	"*) [ "${KEEP:-0}" = 1 ] || rm -rf "$dir/OUT" ;; esac
  ) &
}

for f in $FORMATS; do
  while IFS='|' read -r site key when path; do
    if [ "$site" != root ] && [ ! -e "${HEALTHY_OUT[$key-$f]}/$path" ]; then
      echo "skip: $f $site: the healthy run has no $path" >&2
      continue
    fi
    reps=$REPEATS
    [ "$when" = before ] && reps=1  # nothing races there
    for kind in $KINDS; do
      for r in $(seq 1 "$reps"); do
        launch "$f/$site/$kind/$when#$r" "$key" "$f" plant --site "$path" --kind "$kind" --when "$when"
      done
    done
  done < <(sites "$f")
  while IFS='|' read -r what key min path; do
    if [ ! -f "${HEALTHY_OUT[$key-$f]}/$path" ]; then
      echo "skip: $f $what: the healthy run has no $path" >&2
      continue
    fi
    for mode in unlink replace; do
      for r in $(seq 1 "$REPEATS"); do
        launch "$f/$what/$mode#$r" "$key" "$f" remove --site "$path" --mode "$mode" --min-bytes "$min"
      done
    done
  done < <(removals "$f")
done
wait

# ---------------------------------------------------------------- the table
echo
printf 'case\tlanded\tadopted\tconverted-with-loss\toutside-OUT\texit\tnext-free\tnote\trun\n' >"$WORK/table.tsv"
sort -V "$RESULTS" >>"$WORK/table.tsv"
if command -v column >/dev/null; then column -t -s $'\t' "$WORK/table.tsv"; else cat "$WORK/table.tsv"; fi
echo
awk -F'\t' '
  { runs++; exits[$6]++
    if ($1 ~ /\/(unlink|replace)#/) { removal++; if ($2 ~ /^yes/) removed++; if ($8 ~ /re-created/) recreated++ }
    else { plant++; if ($2 == "yes") landed++; else if ($2 == "lost race") lost++; else unreached++
           if ($2 == "yes") nf[$7]++ }
    if ($3 != "no") adopted++
    if ($4 == "yes") loss++
    if ($5 == "yes") outside++ }
  END {
    printf "runs: %d (%d plants, %d removals)\n", runs, plant, removal
    printf "plants landed first: %d, lost race: %d, site not reached: %d\n", landed, lost, unreached
    printf "next free name used with the items (of the landed): yes %d, made but empty %d, not made %d\n", nf["yes"], nf["empty"], nf["no"]
    printf "removed or replaced mid-run: %d of %d, removed name made anew: %d\n", removed, removal, recreated
    printf "adopted: %d\n", adopted
    printf "\"converted\" with items lost: %d\n", loss
    printf "bytes outside OUT: %d\n", outside
    printf "exits:"; for (e in exits) printf " %s=%d", e, exits[e]; printf "\n"
    exit (adopted + loss + outside > 0) ? 1 : 0
  }' "$RESULTS"
status=$?
[ "${KEEP:-0}" = 1 ] && echo "runs kept in $WORK"
exit $status
