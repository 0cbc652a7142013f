#!/usr/bin/env python3
"""Boots firmware-app.fd on QEMU q35 (TCG): firmware.fd's volume with the
hello application added as an application file, the image ./run --qemu
--app builds. The BDS must start it as the boot option, the application's
ConOut lines and its own status (Aborted) must appear, and the BDS must then
power the machine off (QEMU exits)."""
import os
import shutil
import sys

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
    return qemu_machine.boot_to_power_off_test("bds_boot_test.py",
                                                check,
                                                TIME_LIMIT_SECONDS,
                                                "qemu BDS: the application in the volume ran as the boot option, then power-off")


if __name__ == "__main__":
    sys.exit(main())
