#!/usr/bin/env python3
"""Boots firmware.fd on QEMU q35 (TCG) and checks the serial console: the
pre-DXE phase's lines, the q35 drivers' lines, the foundation's start-up
steps 1 to 26 in order, each once, every architectural protocol present at
step 24, status codes on the console, the hand-over to the BDS, which finds no
boot option in the volume and powers the machine off (QEMU exits), and that
QEMU loaded no firmware but ours (asked before the processor starts)."""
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
                   "calibrated on the PM timer",
                   "q35 CPU: interrupt vectors 32-255",
                   "q35 timer: 8254 channel 0 through the 8259",
                   "q35 metronome: 1 us ticks on the PM timer at 0x1808: Success",
                   "q35 reset: port 0xCF9, power off through 0x1804: Success",
                   "q35 RTC: CMOS clock reads",
                   "q35 console: text in and out on the UART at 0x3F8, 80 x 25: Success",
                   "q35 runtime: image and event lists, SetVirtualAddressMap and ConvertPointer: Success",
                   "q35 status codes: a line each on the serial console at 0x3F8: Success",
                   "q35 watchdog: a timer event; on expiry the handler, a status code, a cold reset: Success",
                   "q35 variables: in memory, 4096 KiB, at most 65536 bytes a variable: Success",
                   "q35 monotonic counter: high half from 1, CalculateCrc32: Success",
                   "q35 security: no signatures checked, every file allowed: Success",
                   "q35 capsules: none taken, UpdateCapsule answers Unsupported: Success",
                   "status code: progress 0x03041001 (hand-off to boot device selection) instance 0",
                   # the dispatcher's report on qemu-variables, naming its file
                   "status code: progress 0x03040002 (driver start begins) instance 0, "
                   "file 2A6F0C43-91D7-4E2B-8B5A-3F1E7C9D0B04"]:
        if wanted not in text:
            failures.append(f"missing on the serial console: {wanted!r}")
    steps = [int(m.group(1)) for m in (re.match(r"DXE start-up +(\d+)/27 ", l) for l in lines) if m]
    if steps != list(range(1, 27)):
        failures.append(f"start-up steps seen {steps}, expected 1 to 26 in order (the BDS does not return)")
    if "DXE start-up 24/27 architectural protocol check: done" not in lines:
        failures.append("not every architectural protocol was present at start-up step 24")
    missing = [l for l in lines if "did not arrive" in l]
    if missing:
        failures.append(f"architectural protocols missing: {missing}")
    if "DXE start-up 26/27 boot device selection: done" not in lines:
        failures.append("the foundation did not hand over to the BDS")
    if "q35 BDS: 0 application(s) ran; no boot option left, powering off" not in lines:
        failures.append("the BDS did not report the empty volume and power off")
    failures += qemu_machine.rom_problems(roms, firmware)
    return failures


def main():
    firmware, status = qemu_machine.firmware_argument("boot_log_test.py", qemu_machine.BUILT_BY_TARGET)
    if firmware is None:
        return status
    folder = tempfile.mkdtemp(prefix="qemu-boot-")
    try:
        machine = qemu_machine.Machine(firmware, monitor_path=os.path.join(folder, "monitor"), paused=True)
        deadline = time.monotonic() + TIME_LIMIT_SECONDS
        roms = machine.monitor_when_ready("info roms", deadline)
        machine.monitor("cont")
        exited = machine.wait_for_exit(deadline)
        stderr = machine.stop()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("\n".join(machine.lines))
    failures = check(machine.lines, roms, firmware)
    failures = qemu_machine.power_off_problems(exited) + failures
    return qemu_machine.report(failures, stderr, "qemu boot log: pre-DXE lines, drivers, start-up steps 1-26 in order, every architectural protocol, BDS, power-off; only our firmware loaded")


if __name__ == "__main__":
    sys.exit(main())
