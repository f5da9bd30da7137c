#!/usr/bin/env python3
"""Runs the families of the pages' history and of damage inside items
(tails ... attachdata, see damage_pages.py and damage_items.py) with one
build or several, keeps each build's results on disk, and prints per family
and build the figures a build is held to, against the older builds' kept
results:

  python3 scripts/damage_camp.py [--fixtures DIR] [--results DIR] [--jobs 3]
      [--families tails,...] [--against 77f7db7,7225f1e] [--show LABEL,...]
      [--rerun] LABEL=BIN ...

A build's results stand in RESULTS/LABEL/FAMILY.tsv (default RESULTS:
../camp-results beside the repository); a family is run again only when its
cases or the binary (its size and time) changed, or with --rerun. With no
build given, the kept results of the --against and --show builds are shown.

Per family and build: copies; files lost whole; items written as in the
clean file (of the clean files' items); items not as in the clean file and
counted whole (all copies, and among the copies marked inconsistent); runs
whose counts pass the file's items; runs that exit 0 with anything lost;
crashes and hangs; and the copies where the build writes fewer items as in
the clean file than either of the --against builds (each named below the
tables)."""

import argparse
import collections
import contextlib
import hashlib
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import damage_campaign as dc  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def signature(cases, binary):
    h = hashlib.sha256()
    st = os.stat(binary)
    h.update(("%d %d\n" % (st.st_size, int(st.st_mtime))).encode())
    for c in cases:
        h.update(("%s\t%s\t%s\t%r\n" % (c.id, c.fixture, c.recipe, c.ops)).encode())
    return h.hexdigest()


def cached(folder, family, sig):
    path = os.path.join(folder, family + ".tsv")
    try:
        with open(os.path.join(folder, family + ".sig")) as f:
            return f.read().strip() == sig and os.path.exists(path)
    except OSError:
        return False


def run_builds(args, builds, families):
    cases, layouts = dc.plan(args.fixtures, args.seed, 0, 0, families)
    by_family = collections.defaultdict(list)
    for c in cases:
        by_family[c.family].append(c)
    for label, binary in builds:
        folder = os.path.join(args.results, label)
        os.makedirs(folder, exist_ok=True)
        sigs = {f: signature(by_family[f], binary) for f in families}
        todo = [f for f in families if args.rerun or not cached(folder, f, sigs[f])]
        if not todo:
            print("%s: every family kept" % label, file=sys.stderr)
            continue
        run = [c for c in cases if c.family in todo]
        print("%s: %d copies in %s" % (label, len(run), ",".join(todo)), file=sys.stderr)
        work = tempfile.mkdtemp(prefix="damage-camp.")
        ns = argparse.Namespace(binary=binary, fixtures=args.fixtures, work=work, timeout=args.timeout,
                                jobs=args.jobs, progress=True)
        try:
            with open(os.path.join(folder, "run.log"), "w") as log, contextlib.redirect_stdout(log):
                records, _ = dc.run_build(ns, label, run, layouts, todo)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        for f in todo:
            dc.write_records(os.path.join(folder, f + ".tsv"), [r for r in records if r["family"] == f])
            with open(os.path.join(folder, f + ".sig"), "w") as out:
                out.write(sigs[f] + "\n")


def load(results, label, families):
    out = []
    for f in families:
        path = os.path.join(results, label, f + ".tsv")
        if os.path.exists(path):
            out += dc.read_records(path)
    return out


def as_clean(r):
    return max(r["clean units"] - r["units missing"], 0)


def inconsistent(r):
    return r["recipe"].startswith("[inconsistent]")


def table(records, builds, against, families):
    same = lambda r: (r["family"], r["case"], r["fixture"], r["recipe"])
    by_build = {b: {same(r): r for r in records if r["build"] == b} for b in builds}
    worse = {}
    for b in builds:
        refs = [a for a in against if a != b and a in by_build]
        if b in against or not refs:
            continue
        worse[b] = []
        for key, r in by_build[b].items():
            older = [by_build[a][key] for a in refs if key in by_build[a]]
            if older and as_clean(r) < max(as_clean(o) for o in older):
                worse[b].append((r, older))
    heads = ("copies", "lost", "as clean", "of", "whole", "whole inc", "above", "exit0 loss", "crash", "worse")
    for b in builds:
        rows = collections.OrderedDict((f, collections.Counter()) for f in families)
        for r in by_build[b].values():
            row = rows.setdefault(r["family"], collections.Counter())
            row["copies"] += 1
            row["lost"] += r["lost whole"]
            row["as clean"] += as_clean(r)
            row["of"] += r["clean units"]
            row["whole"] += r["units wrong whole"]
            row["whole inc"] += r["units wrong whole"] if inconsistent(r) else 0
            row["above"] += dc.exceeds(r)
            row["exit0 loss"] += r["exit 0 loss"]
            row["crash"] += r["crash"] or r["hang"]
        for r, _ in worse.get(b, []):
            rows[r["family"]]["worse"] += 1
        print()
        print("== %s%s" % (b, "" if b not in worse else " (worse: than %s)" % " or ".join(
            a for a in against if a != b and a in by_build)))
        print("%-11s" % "family" + "".join("%11s" % h for h in heads))
        total = collections.Counter()
        for f, row in rows.items():
            if not row["copies"]:
                continue
            total.update(row)
            print("%-11s" % f + "".join("%11s" % (row[h] if h != "worse" or b in worse else "-") for h in heads))
        print("%-11s" % "total" + "".join("%11s" % (total[h] if h != "worse" or b in worse else "-") for h in heads))
    print()
    print("lost: files lost whole; as clean: items written as in the clean file, of the clean files' items; "
          "whole: items not as in the clean file counted whole (whole inc: among the copies marked "
          "inconsistent); above: runs whose written+failed+skipped pass the file's items; exit0 loss: exit 0 "
          "with any item not as it is; worse: copies with fewer items as in the clean file than either older "
          "build")
    for b, found in worse.items():
        print()
        print("copies where %s writes fewer items as in the clean file than %s: %d" % (
            b, " or ".join(a for a in against if a != b and a in by_build), len(found)))
        for f in families:
            for r, older in sorted((x for x in found if x[0]["family"] == f), key=lambda x: x[0]["case"]):
                print("  %s %s: %s -- %d of %d as in the clean file (%s)%s" % (
                    r["case"], r["fixture"], r["recipe"], as_clean(r), r["clean units"],
                    ", ".join("%s: %d" % (o["build"], as_clean(o)) for o in older),
                    ", lost whole" if r["lost whole"] else ""))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("builds", nargs="*", help="LABEL=BIN")
    p.add_argument("--fixtures", default=os.environ.get("ORV_FIXTURES_DIR",
                                                        os.path.join(REPO, "..", "shared", "fixtures")))
    p.add_argument("--results", default=os.path.join(REPO, "..", "camp-results"))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--timeout", type=int, default=120)
    p.add_argument("--seed", default="1")
    p.add_argument("--families", default=dc.CAMP_FAMILIES)
    p.add_argument("--against", default="77f7db7,7225f1e")
    p.add_argument("--show", default="", help="other kept builds to show")
    p.add_argument("--rerun", action="store_true")
    args = p.parse_args()
    args.fixtures = os.path.realpath(args.fixtures)
    args.results = os.path.realpath(args.results)
    families = args.families.split(",")
    builds = []
    for text in args.builds:
        label, sep, path = text.partition("=")
        if not sep or not os.access(path, os.X_OK):
            print("not LABEL=BIN with an executable: %s" % text, file=sys.stderr)
            return 2
        builds.append((label, os.path.realpath(path)))
    os.nice(10)
    run_builds(args, builds, families)
    against = [a for a in args.against.split(",") if a]
    shown = list(collections.OrderedDict.fromkeys(
        against + [s for s in args.show.split(",") if s] + [b for b, _ in builds]))
    records = []
    for b in shown:
        records += load(args.results, b, families)
    shown = [b for b in shown if any(r["build"] == b for r in records)]
    table(records, shown, against, families)
    return 0


if __name__ == "__main__":
    sys.exit(main())
