"""The boot profile of a QEMU boot (./run --profile --qemu, through
`qemu_machine.py profile`).

The foundation keeps its profile records in its own BootProfile
(foundation/start/BootProfile.h); nothing is printed during the boot. The
machine runs with -no-shutdown, so at power-off QEMU stops it with memory
intact; the records are then saved through the monitor (pmemsave) at the
foundation's load address (the pre-DXE's serial line) plus the symbol's
offset in the foundation's debug file, whose headers must be the ones in
memory. The counter's frequency is the foundation's own calibration line.
qemu-profile-report (platform/qemu/profile-report) turns the records into
the host's table and chart.

  qemu_machine.py profile --report TOOL --svg OUT.svg [--raw] [--time-limit S] FIRMWARE [QEMU ARGS...]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import image_symbols
import qemu_machine

FOUNDATION_LINE = re.compile(r"^q35 pre-DXE: foundation \S+ at ([0-9A-Fa-f]+) \(([0-9A-Fa-f]+) bytes\)")
FREQUENCY_LINE = re.compile(r"^library start-up: TSC frequency (\d+) Hz")
RECORDS_SYMBOL = re.compile(r"^([0-9a-f]+) \S \?BootProfile@@3UBootProfileRecords@@A$", re.M)


class ProfileError(Exception):
    pass


def boot_until_power_off(machine, deadline):
    """Shows the serial console until the machine powered off (QEMU keeps it
    stopped), QEMU exited or the deadline passed; True on power-off."""
    shown = 0
    while time.monotonic() < deadline:
        machine.read_until(r"^(?!)", min(deadline, time.monotonic() + 0.5))
        for line in machine.lines[shown:]:
            print(line, flush=True)
        shown = len(machine.lines)
        if machine.process.poll() is not None:
            return False
        if "shutdown" in machine.monitor("info status"):
            return True
    return False


def save_memory(machine, address, size, path):
    machine.monitor('pmemsave 0x%x %d "%s"' % (address, size, path))
    with open(path, "rb") as f:
        data = f.read()
    if len(data) != size:
        raise ProfileError("QEMU saved %d bytes at 0x%x, not %d" % (len(data), address, size))
    return data


def foundation_debug_file(headers):
    for path in image_symbols.debug_files():
        theirs = image_symbols.debug_file_headers(path)
        if theirs is not None and all(theirs[k] == headers[k] for k in ("size", "entry", "stamp")):
            return path, theirs
    raise ProfileError("no debug file in %s has the headers of the foundation in memory (stamp 0x%08x); "
                       "rebuild the firmware preset" % (":".join(image_symbols.debug_folders()), headers["stamp"]))


def volume_names(fvbuild, firmware, path):
    """GUID NAME lines of the volume's files with a user-interface name."""
    dump = subprocess.run([fvbuild, "dump", firmware], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout
    names, current = [], None
    for line in dump.splitlines():
        file = re.match(r"^  file 0x[0-9a-f]+ \S+ ([0-9a-fA-F-]{36}),", line)
        if file:
            current = file.group(1)
            continue
        ui = re.match(r'^    section 0x[0-9a-f]+ ui, 0x[0-9a-f]+ bytes: "(.*)"$', line)
        if ui and current:
            names.append("%s %s" % (current.upper(), ui.group(1)))
            current = None
    with open(path, "w") as f:
        f.write("\n".join(names) + "\n")


def read_records(machine, work, report):
    lines = machine.lines
    placed = [m for m in map(FOUNDATION_LINE.match, lines) if m]
    hz = [m for m in map(FREQUENCY_LINE.match, lines) if m]
    if not placed or not hz:
        raise ProfileError("the serial console has no %s line" % ("foundation placement" if not placed else
                                                                  "TSC frequency"))
    base = int(placed[-1].group(1), 16)
    headers = image_symbols.pe_headers(save_memory(machine, base, 4096, os.path.join(work, "headers.bin")))
    if headers is None:
        raise ProfileError("no PE image at the foundation's address 0x%x" % base)
    path, theirs = foundation_debug_file(headers)
    symbols = subprocess.run(["llvm-nm", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    symbol = RECORDS_SYMBOL.search(symbols)
    if symbol is None:
        raise ProfileError("%s has no BootProfile symbol" % path)
    size = int(subprocess.run([report, "--record-size"], stdout=subprocess.PIPE, text=True, check=True).stdout)
    records = os.path.join(work, "records.bin")
    save_memory(machine, base + int(symbol.group(1), 16) - theirs["image_base"], size, records)
    return records, int(hz[-1].group(1))


def main(argv):
    parser = argparse.ArgumentParser(prog="qemu_machine.py profile")
    parser.add_argument("--report", required=True, help="qemu-profile-report")
    parser.add_argument("--svg", required=True)
    parser.add_argument("--fvbuild", default=os.path.join(image_symbols.REPO, "build", "host", "tools", "fvbuild",
                                                          "fvbuild"))
    parser.add_argument("--raw", action="store_true", help="then the records as tab-separated lines (tests)")
    parser.add_argument("--time-limit", type=float, default=600, help="seconds to wait for the power-off")
    parser.add_argument("firmware")
    parser.add_argument("qemu_args", nargs=argparse.REMAINDER)
    a = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="qemu-profile-") as work:
        monitor = os.path.join(work, "monitor.sock")
        machine = qemu_machine.Machine(a.firmware, monitor_path=monitor, extra=["-no-shutdown", *a.qemu_args])
        try:
            machine.monitor_when_ready("info status", time.monotonic() + 30)
            if not boot_until_power_off(machine, time.monotonic() + a.time_limit):
                raise ProfileError("the machine did not power off (QEMU exited or %d s passed); the profile is read "
                                   "after the power-off" % a.time_limit)
            records, hz = read_records(machine, work, a.report)
        except ProfileError as error:
            stderr = machine.stop()
            print("qemu profile: %s" % error, file=sys.stderr)
            if stderr.strip():
                print("qemu stderr:\n" + stderr, file=sys.stderr)
            return 1
        machine.stop()
        names = os.path.join(work, "names.txt")
        volume_names(a.fvbuild, a.firmware, names)
        command = [a.report, records, "--hz", str(hz), "--names", names]
        status = subprocess.run(command + ["--svg", a.svg]).returncode
        if status == 0 and a.raw:
            sys.stdout.flush()
            status = subprocess.run(command + ["--raw"]).returncode
        return status
