#!/usr/bin/env python3
"""./run --profile --qemu's path (qemu_machine.py profile) on firmware.fd
(TCG): the foundation's records, read from the guest after power-off, must
list every driver file of the volume once as dispatched, each load's phases
inside the load, the load before the entry point, the start-up steps tiling
the boot and the images inside the dispatcher's step; the table names each
driver once and the chart has a bar pair per image.

usage: profile_boot_test.py FIRMWARE.fd REPORT_TOOL FVBUILD
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MACHINE = os.path.join(HERE, "..", "..", "tools", "qemu", "qemu_machine.py")
DISPATCHER_STEP = 23


def volume_drivers(fvbuild, firmware):
    """{driver file GUID: whether the file has a compression section}."""
    dump = subprocess.run([fvbuild, "dump", firmware], stdout=subprocess.PIPE, text=True, check=True).stdout
    drivers = {}
    for file in re.split(r"^(?=  \S)", dump, flags=re.M):
        m = re.match(r"^  file 0x[0-9a-f]+ driver ([0-9a-fA-F-]{36}),", file)
        if m:
            drivers[m.group(1).upper()] = re.search(r"^\s+section 0x[0-9a-f]+ compress,", file, re.M) is not None
    return drivers


def check_records(raw, drivers):
    failures = []
    boot = [l.split("\t") for l in raw if l.startswith("boot\t")]
    if len(boot) != 1:
        return ["no boot line in the records"]
    start, end = int(boot[0][1]), int(boot[0][2])
    steps = {int(f[1]): (int(f[2]), int(f[3])) for f in (l.split("\t") for l in raw if l.startswith("step\t"))}
    images = [l.split("\t") for l in raw if l.startswith("image\t")]
    dispatched = [f for f in images if f[9] == "1"]
    guids = [f[10] for f in dispatched]
    for guid in sorted(drivers):
        if guids.count(guid) != 1:
            failures.append("driver %s is profiled %d times, not once" % (guid, guids.count(guid)))
    for guid in set(guids) - set(drivers):
        failures.append("%s is profiled as dispatched but is no driver of the volume" % guid)
    image_sum = 0
    for f in dispatched:
        load_start, load_end, read, decompress, place, relocate, entry_start, entry_end = map(int, f[1:9])
        name = f[11] or f[10]
        if not start <= load_start < load_end <= entry_start < entry_end <= end:
            failures.append("%s: load [%d, %d) and entry [%d, %d) not in order inside the boot [%d, %d)"
                            % (name, load_start, load_end, entry_start, entry_end, start, end))
        if read + decompress + place + relocate > load_end - load_start:
            failures.append("%s: its phases take longer than its load" % name)
        if read == 0 or place == 0:
            failures.append("%s: reading or placing took no time" % name)
        if (decompress > 0) != drivers.get(f[10], False):
            failures.append("%s: %d ticks decompressing, but the file is %s" % (
                name, decompress, "compressed" if drivers.get(f[10]) else "stored"))
        image_sum += (load_end - load_start) + (entry_end - entry_start)
    finished = sorted(n for n, (s, e) in steps.items() if e != 0)
    previous, total = start, 0
    for n in range(1, finished[-1] + 1 if finished else 1):
        s, e = steps.get(n, (0, 0))
        if e == 0 or s != previous or e < s:
            failures.append("step %d [%d, %d) does not follow the step before it (ending %d)" % (n, s, e, previous))
            break
        previous, total = e, total + e - s
    if total != end - start:
        failures.append("the steps add up to %d ticks, the boot took %d" % (total, end - start))
    s, e = steps.get(DISPATCHER_STEP, (0, 0))
    if image_sum > e - s:
        failures.append("the dispatched images took %d ticks, more than the dispatcher's step (%d)" % (image_sum, e - s))
    return failures


def check_report(lines, svg_path, names):
    failures = []
    rows = [l for l in lines if re.match(r"^  \S+\s+\d+\.\d{3}\s+\d+\.\d{3}\s", l) and not l.startswith("  all images")]
    for name in names:
        if sum(1 for l in rows if l.split()[0] == name) != 1:
            failures.append("the table does not list %s once" % name)
    if len(rows) != len(names):
        failures.append("the table has %d image rows, the volume %d drivers" % (len(rows), len(names)))
    if not any(re.match(r"^boot profile: \d+\.\d{3} ms from FoundationMain", l) for l in lines):
        failures.append("no boot profile headline")
    with open(svg_path) as f:
        svg = f.read()
    if not svg.startswith("<?xml") or not svg.endswith("</svg>\n"):
        failures.append("the chart is not a whole SVG document")
    # One bar each per image, and the legend's.
    for kind in ("load", "entry"):
        if svg.count('class="%s"' % kind) != len(names) + 1:
            failures.append("the chart has %d %s bars for %d images" % (svg.count('class="%s"' % kind) - 1, kind,
                                                                         len(names)))
    return failures


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    firmware, report, fvbuild = sys.argv[1:4]
    drivers = volume_drivers(fvbuild, firmware)
    with tempfile.TemporaryDirectory(prefix="qemu-profile-test-") as work:
        svg = os.path.join(work, "profile.svg")
        result = subprocess.run([sys.executable, MACHINE, "profile", "--report", report, "--fvbuild", fvbuild,
                                 "--svg", svg, "--raw", "--time-limit", "200", firmware],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=280)
        print(result.stdout)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            print("FAIL: qemu_machine.py profile exited with %d" % result.returncode, file=sys.stderr)
            return 1
        lines = result.stdout.splitlines()
        raw = [l for l in lines if re.match(r"^(boot|step|image)\t", l)]
        names = [f.split("\t")[11] for f in raw if f.startswith("image\t") and f.split("\t")[9] == "1"]
        failures = check_records(raw, drivers)
        failures += check_report(lines, svg, names)
    if not drivers:
        failures.append("the volume has no driver files")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print("qemu profile: %d drivers once each, phases inside loads, steps tiling the boot" % len(drivers))
    return 0


if __name__ == "__main__":
    sys.exit(main())
