#!/usr/bin/env python3
"""Boots firmware.fd on QEMU q35 (TCG) and checks the serial console: the
pre-DXE phase's lines, then the foundation's start-up steps 1 to 27 in
order, each once, and that QEMU ran no firmware but ours."""
import os
import re
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement


def check(lines, roms, firmware):
    failures = []
    text = "\n".join(lines)
    for wanted in ["q35 pre-DXE: ACPI I/O at 0x1800, PM timer at 0x1808",
                   "q35 pre-DXE: hand-off list at",
                   "calibrated on the PM timer"]:
        if wanted not in text:
            failures.append(f"missing on the serial console: {wanted!r}")
    steps = [int(m.group(1)) for m in (re.match(r"DXE start-up +(\d+)/27 ", l) for l in lines) if m]
    if steps != list(range(1, 28)):
        failures.append(f"start-up steps seen {steps}, expected 1 to 27 in order")
    failures += qemu_machine.rom_problems(roms, firmware)
    return failures


def main():
    if len(sys.argv) != 2:
        print("usage: boot_log_test.py FIRMWARE.fd", file=sys.stderr)
        return 2
    firmware = sys.argv[1]
    if not os.path.exists(firmware):
        print(f"{firmware} is missing; build it with: cmake --build --preset host --target qemu-firmware "
              "(after the firmware preset)", file=sys.stderr)
        return 1
    if shutil.which(qemu_machine.QEMU) is None:
        print(f"{qemu_machine.QEMU} not found; install the Debian package qemu-system-x86 (./test does)",
              file=sys.stderr)
        return 1
    folder = tempfile.mkdtemp(prefix="qemu-boot-")
    try:
        machine = qemu_machine.Machine(firmware, monitor_path=os.path.join(folder, "monitor"))
        last = machine.read_until(r"DXE start-up 27/27", time.monotonic() + TIME_LIMIT_SECONDS)
        roms = machine.monitor("info roms") if last and machine.process.poll() is None else ""
        stderr = machine.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("\n".join(machine.lines))
    failures = check(machine.lines, roms, firmware)
    if last is None:
        failures.insert(0, "the foundation did not reach step 27 (QEMU exited or the time limit passed)")
    if failures:
        if stderr.strip():
            print("qemu stderr:\n" + stderr, file=sys.stderr)
        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        return 1
    print("qemu boot log: pre-DXE lines, start-up steps 1-27 in order, only our firmware loaded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
