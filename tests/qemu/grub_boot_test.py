#!/usr/bin/env python3
"""Boots firmware-grub.fd on QEMU q35 (TCG): Debian's GRUB (grub-mkstandalone
with platform/qemu/grub/grub.cfg embedded) as the BDS's boot option. GRUB
must greet on the firmware's console, run its configuration (the marker
line) and power the machine off with `halt` through the firmware's
ResetSystem, so QEMU exits by itself."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 180  # a bound on a hung boot, not a measurement
# In order; GRUB's lines carry terminal colour sequences in front.
EXPECTED = [
    f"q35 BDS: starting application {qemu_machine.APP_FILE_GUID.upper()}",
    "Welcome to GRUB!",
    "grub on q35: the embedded configuration runs",
]


def check(lines):
    failures = []
    at = 0
    for wanted in EXPECTED:
        found = next((i for i in range(at, len(lines)) if lines[i].endswith(wanted)), None)
        if found is None:
            failures.append(f"missing on the serial console (after line {at}): {wanted!r}")
            break
        at = found + 1
    if any(l.startswith("q35 BDS: application") for l in lines):
        failures.append("GRUB returned to the BDS instead of powering off")
    return failures


def main():
    return qemu_machine.boot_to_power_off_test("grub_boot_test.py",
                                                check,
                                                TIME_LIMIT_SECONDS,
                                                "qemu GRUB: greeted, ran its configuration and powered the machine off",
                                                built_by='it is built by the qemu-firmware target when grub-mkstandalone and the x86_64-efi modules are installed (Debian grub-common, grub-efi-amd64-bin; ./test installs them)')


if __name__ == "__main__":
    sys.exit(main())
