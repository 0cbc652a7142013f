#!/usr/bin/env python3
"""Runs every benchmark program of a build and prints one table of ratios.

Each program (every executable bench_* in the given directory) measures our
code and a peer in the same run and prints, per row of the table,

  RATIO name=<id> ours=<seconds> peer=<seconds> ratio=<x> peer_name=<text>

and, when it uses bench/RunTimes.h's rows, a DETAIL line with the goal and
the spread (min-max over the rounds) of each side. A program may instead
print "MISSING name=<id> reason=<text>" for a row it could not measure.

  report.py [--quick | --smoke] [--only TEXT] BENCH_DIR

--quick: fewer rounds, shorter runs; --smoke: one very short round (for
./test, where only the rows are checked, never the times). The exit status
is 1 when a program fails, a row is missing or a program prints no row; a
goal that is not met is shown in the table, not as a failure.
"""
import argparse
import os
import re
import subprocess
import sys
import time

SETTINGS = {
    # mode: (rounds, --benchmark_min_time in seconds)
    "full": (7, 0.2),
    "quick": (3, 0.02),
    "smoke": (1, 0.001),
}
ANSI = re.compile(r"\x1b\[[0-9;]*m")
KEY = re.compile(r"(\w+)=(\S*)")


def parse_fields(text, free_key):
    """key=value tokens; the value of `free_key` runs to the end of the line."""
    fields = {}
    free = None
    marker = " " + free_key + "="
    if marker in " " + text:
        head, free = (" " + text).split(marker, 1)
        text = head
    for key, value in KEY.findall(text):
        fields[key] = value
    if free is not None:
        fields[free_key] = free.strip()
    return fields


def seconds_text(value):
    try:
        s = float(value)
    except (TypeError, ValueError):
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if s >= scale or unit == "ns":
            return "%.3g %s" % (s / scale, unit)
    return "-"


def spread_text(low, high):
    if low is None or high is None:
        return "-"
    return "%s-%s" % (seconds_text(low), seconds_text(high))


def run_program(path, rounds, min_time, log_dir):
    env = dict(os.environ, FW_BENCH_ROUNDS=str(rounds))
    command = [path, "--benchmark_min_time=%g" % min_time, "--benchmark_color=false"]
    started = time.monotonic()
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    elapsed = time.monotonic() - started
    output = result.stdout.decode("utf-8", "replace")
    log = os.path.join(log_dir, os.path.basename(path) + ".log")
    with open(log, "w") as f:
        f.write(output)
    return result.returncode, output, elapsed, log


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--quick", action="store_true")
    mode.add_argument("--smoke", action="store_true")
    parser.add_argument("--only", help="run only programs whose name contains this text")
    parser.add_argument("bench_dir")
    args = parser.parse_args()
    rounds, min_time = SETTINGS["smoke" if args.smoke else "quick" if args.quick else "full"]

    if not os.path.isdir(args.bench_dir):
        print("bench: no directory %s; build the benchmarks first (./bench does)" % args.bench_dir, file=sys.stderr)
        return 2
    programs = sorted(
        os.path.join(args.bench_dir, name)
        for name in os.listdir(args.bench_dir)
        if name.startswith("bench_") and os.access(os.path.join(args.bench_dir, name), os.X_OK)
        and os.path.isfile(os.path.join(args.bench_dir, name))
        and (args.only is None or args.only in name))
    if not programs:
        print("bench: no bench_* programs in %s" % args.bench_dir, file=sys.stderr)
        return 2
    log_dir = os.path.join(args.bench_dir, "logs")
    os.makedirs(log_dir, exist_ok=True)

    rows = []  # (program, ratio fields, detail fields)
    problems = []
    for path in programs:
        name = os.path.basename(path)
        print("bench: running %s (%d rounds)" % (name, rounds), file=sys.stderr, flush=True)
        code, output, elapsed, log = run_program(path, rounds, min_time, log_dir)
        details = {}
        ratios = []
        for line in output.splitlines():
            line = ANSI.sub("", line).strip()
            if line.startswith("RATIO "):
                ratios.append(parse_fields(line[6:], "peer_name"))
            elif line.startswith("DETAIL "):
                fields = parse_fields(line[7:], "work")
                details[fields.get("name")] = fields
            elif line.startswith("MISSING "):
                problems.append("%s: row not measured: %s (log: %s)" % (name, line[8:], log))
        if code != 0:
            problems.append("%s exited with status %d after %.1f s (log: %s)" % (name, code, elapsed, log))
        if not ratios and code == 0:
            problems.append("%s printed no RATIO line (log: %s)" % (name, log))
        for ratio in ratios:
            if not all(k in ratio for k in ("name", "ours", "peer", "ratio")):
                problems.append("%s: malformed RATIO line %r" % (name, ratio))
                continue
            rows.append((name, ratio, details.get(ratio["name"], {})))

    header = ["row", "work", "ours", "peer", "peer is", "ratio", "goal", "met", "ours min-max", "peer min-max"]
    table = []
    for program, ratio, detail in rows:
        goal = detail.get("goal", "-")
        met = "-"
        try:
            if goal != "-":
                met = "yes" if float(ratio["ratio"]) <= float(goal) else "NO"
        except ValueError:
            met = "?"
        table.append([
            ratio["name"], detail.get("work", program), seconds_text(ratio["ours"]), seconds_text(ratio["peer"]),
            ratio.get("peer_name", "-"), "%.3g" % float(ratio["ratio"]), "<= " + goal if goal != "-" else "-", met,
            spread_text(detail.get("ours_min"), detail.get("ours_max")),
            spread_text(detail.get("peer_min"), detail.get("peer_max"))
        ])
    widths = [max(len(str(r[i])) for r in [header] + table) for i in range(len(header))]
    line = lambda cells: "  ".join(str(c).ljust(w) for c, w in zip(cells, widths)).rstrip()
    print(line(header))
    print(line(["-" * w for w in widths]))
    for cells in table:
        print(line(cells))
    print()
    for _, ratio, _ in rows:
        print("RATIO name=%s ours=%s peer=%s ratio=%s peer_name=%s" %
              (ratio["name"], ratio["ours"], ratio["peer"], ratio["ratio"], ratio.get("peer_name", "-")))
    for problem in problems:
        print("bench: " + problem, file=sys.stderr)
    if problems:
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
