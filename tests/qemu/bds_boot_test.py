#!/usr/bin/env python3
"""Boots firmware-app.fd on QEMU q35 (TCG): firmware.fd's volume with the
hello application added as an application file, the image ./run --qemu
--app builds. The BDS must start it as the boot option, the application's
ConOut lines and its own status (Aborted) must appear, and the BDS must then
power the machine off (QEMU exits)."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement
APP = qemu_machine.APP_FILE_GUID.upper()
EXPECTED = [
    "DXE start-up 26/27 boot device selection: done",
    f"q35 BDS: starting application {APP}",
    "hello app: started by the BDS",
    "hello app: GetTime answers",
    f"q35 BDS: application {APP} returned Aborted",
    "q35 BDS: 1 application(s) ran; no boot option left, powering off",
]


def check(lines):
    positions = []
    for wanted in EXPECTED:
        if wanted not in lines:
            return [f"missing on the serial console: {wanted!r}"]
        positions.append(lines.index(wanted))
    return [] if positions == sorted(positions) else [f"the BDS lines are out of order: {positions}"]


def main():
    if len(sys.argv) != 2:
        print("usage: bds_boot_test.py FIRMWARE-APP.fd", file=sys.stderr)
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
    machine = qemu_machine.Machine(firmware)
    exited = machine.wait_for_exit(time.monotonic() + TIME_LIMIT_SECONDS)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = check(machine.lines)
    if exited is None:
        failures.insert(0, "QEMU did not power off (still running at the time limit)")
    elif exited != 0:
        failures.insert(0, f"QEMU exited with status {exited}")
    if failures:
        if stderr.strip():
            print("qemu stderr:\n" + stderr, file=sys.stderr)
        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        return 1
    print("qemu BDS: the application in the volume ran as the boot option, then power-off")
    return 0


if __name__ == "__main__":
    sys.exit(main())
