#!/usr/bin/env bash
# Converts every fixture in every format with two builds of the converter and
# compares the two output trees file by file, after masking what differs between
# any two runs of one build: UUIDs, MIME boundaries, the temporary folder's path,
# and in the log and console output the run's dates, times and durations.
# Prints "identical" or the differing files per fixture and format; exits 0 when
# all are identical, 1 when any differs, 2 on bad arguments.
#
#   bash scripts/compare-outputs.sh BIN_BEFORE BIN_AFTER
#
# Fixtures come from ../shared/fixtures (or $ORV_FIXTURES_DIR). ORV_COMPARE_JOBS
# sets how many conversions run at once (default: the number of cores);
# ORV_COMPARE_KEEP=1 keeps the temporary folder for a closer look.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "usage: $0 BIN_BEFORE BIN_AFTER" >&2
  exit 2
fi
for bin in "$1" "$2"; do
  if [[ ! -x $bin ]]; then
    echo "$0: not an executable: $bin" >&2
    exit 2
  fi
done
before_bin=$(realpath "$1")
after_bin=$(realpath "$2")
repo=$(cd "$(dirname "$0")/.." && pwd)
fixtures=$(realpath "${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}")
if [[ ! -d $fixtures ]]; then
  echo "$0: no fixtures folder at $fixtures (set ORV_FIXTURES_DIR)" >&2
  exit 2
fi
jobs=${ORV_COMPARE_JOBS:-$(nproc)}
formats=(eml mbox apple entourage)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/compare-outputs.XXXXXX")
if [[ ${ORV_COMPARE_KEEP:-0} == 1 ]]; then
  echo "outputs kept in $tmp"
else
  trap 'rm -rf "$tmp"' EXIT
  trap 'exit 130' INT TERM
fi

mapfile -t fixture_list < <(cd "$fixtures" && find -L . -type f ! -name '*.md' -printf '%P\n' | LC_ALL=C sort)
if [[ ${#fixture_list[@]} -eq 0 ]]; then
  echo "$0: no fixtures in $fixtures" >&2
  exit 2
fi

# One conversion: SIDE FORMAT FIXTURE. The exit status and the console output are
# kept beside the output folder and compared like the files in it. A run that
# hangs is stopped after ten minutes (status 124).
convert_one() {
  local side=$1 format=$2 fixture=$3 bin dir
  if [[ $side == before ]]; then bin=$before_bin; else bin=$after_bin; fi
  dir=$tmp/$side/$fixture/$format
  mkdir -p "$dir"
  local rc=0
  timeout 600 "$bin" --convert "$fixtures/$fixture" --format "$format" --out "$dir/out" \
    >"$dir/console.stdout" 2>"$dir/console.stderr" </dev/null || rc=$?
  echo "$rc" >"$dir/console.status"
}
export -f convert_one
export tmp fixtures before_bin after_bin

for fixture in "${fixture_list[@]}"; do
  for format in "${formats[@]}"; do
    printf '%s\0%s\0%s\0' before "$format" "$fixture" after "$format" "$fixture"
  done
done | xargs -0 -n 3 -P "$jobs" bash -c 'convert_one "$@"' _

# Compares one conversion of both sides and prints one line per differing file
# (nothing when all are the same); progress lines on the console are left out. The masks run on a file only when the two raw
# copies differ. Boundaries are numbered in the order they are declared, so a
# part moved to another place still shows. Dates of the run (today and
# yesterday, local and UTC) and durations are masked in the log and console
# files only: items' own dates are content.
compare_one() {
  perl -e '
    use strict; use warnings; use File::Find;
    my ($a, $b) = @ARGV;
    my $tmp = $ENV{tmp};
    my @run_dates = grep { length } split /\n/, $ENV{ORV_RUN_DATES};
    sub files_below {
      my ($root) = @_; my %f;
      find({ no_chdir => 1, wanted => sub { $f{substr($_, length($root) + 1)} = 1 if -f $_ } }, $root);
      return \%f;
    }
    sub slurp { open my $in, "<:raw", $_[0] or die "$_[0]: $!"; local $/; my $s = <$in>; return $s // "" }
    sub mask {
      my ($text, $is_log) = @_;
      local $_ = $text;
      s/\Q$tmp\E\/(?:before|after)\//<TMP>\//g;
      s/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}/<UUID>/g;
      my (%seen, @bounds);
      while (/boundary=(?:"([^"\r\n]+)"|&quot;(.+?)&quot;|([^\s;"]+))/gi) {
        my $bound = $1 // $2 // $3;
        push @bounds, $bound unless $seen{$bound}++;
      }
      if (@bounds) {
        my %name = map { $bounds[$_] => "<BOUNDARY-" . ($_ + 1) . ">" } 0 .. $#bounds;
        my $any = join "|", map { quotemeta } sort { length $b <=> length $a } @bounds;
        s/($any)/$name{$1}/g;
      }
      if ($is_log) {
        for my $d (@run_dates) {
          s/\Q$d\E(?:[ T]+\d{1,2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:\s?[AP]M)?)?/<RUN-DATE>/g;
        }
        s/\b\d+(?:[.,]\d+)?\s?(?:ms|milliseconds?|s|secs?|seconds?|min|minutes?|h|hours?)\b/<DURATION>/g;
        s/\b\d{1,3}:\d{2}:\d{2}(?:[.,]\d+)?\b/<DURATION>/g;
      }
      return $_;
    }
    my ($fa, $fb) = (files_below($a), files_below($b));
    for my $rel (sort keys %{{ %$fa, %$fb }}) {
      if (!$fb->{$rel}) { print "only before: $rel\n"; next }
      if (!$fa->{$rel}) { print "only after: $rel\n"; next }
      my ($x, $y) = (slurp("$a/$rel"), slurp("$b/$rel"));
      next if $x eq $y;
      my $is_log = $rel =~ m{(?:^|/)(?:console\.[a-z]+|Detailed Conversion Report\.txt)$};
      if ($rel eq "console.stderr") {
        # Progress lines are shown by the clock, so their number varies from run to run.
        s/^Overall: Folders \[.*\n//mg for $x, $y;
        next if $x eq $y;
      }
      print "differs: $rel\n" if mask($x, $is_log) ne mask($y, $is_log);
    }
  ' "$tmp/before/$1/$2" "$tmp/after/$1/$2" >"$tmp/result/$1/$2"
}
export -f compare_one

run_dates=()
for day in today yesterday; do
  for zone in "" "-u"; do
    for fmt in '%Y-%m-%d' '%Y/%m/%d' '%d.%m.%Y' '%m/%d/%Y' '%d/%m/%Y' '%a, %d %b %Y' \
      '%d %b %Y' '%b %d, %Y' '%a %b %e' '%a %b %d'; do
      run_dates+=("$(date $zone -d "$day" +"$fmt")")
    done
  done
done
export ORV_RUN_DATES
ORV_RUN_DATES=$(printf '%s\n' "${run_dates[@]}" | LC_ALL=C sort -u)

for fixture in "${fixture_list[@]}"; do
  mkdir -p "$tmp/result/$fixture"
  for format in "${formats[@]}"; do
    printf '%s\0%s\0' "$fixture" "$format"
  done
done | xargs -0 -n 2 -P "$jobs" bash -c 'compare_one "$@"' _

total=0
same=0
for fixture in "${fixture_list[@]}"; do
  for format in "${formats[@]}"; do
    total=$((total + 1))
    result=$tmp/result/$fixture/$format
    if [[ ! -s $result ]]; then
      same=$((same + 1))
      echo "$fixture [$format]: identical"
    else
      echo "$fixture [$format]: $(wc -l <"$result") differing"
      sed 's/^/    /' "$result"
    fi
  done
done

echo "summary: $same of $total conversions identical ($((total - same)) differing)"
[[ $same -eq $total ]]
