#!/usr/bin/env python3
"""Boots firmware-grub-reset.fd on QEMU q35 (TCG), rebooting allowed: GRUB's
`reboot` goes through the firmware's ResetSystem (port 0xCF9), and the
machine must come back into the firmware: a second boot log of the pre-DXE
phase and the foundation after GRUB's marker. The test stops the machine
once the second boot reached the BDS again."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 180  # a bound on a hung boot, not a measurement
BOOT = "q35 pre-DXE: long mode, first 4 GiB identity-mapped"
MARKER = "grub on q35: rebooting"
HANDOVER = "DXE start-up 26/27 boot device selection: done"


def check(lines):
    marker = next((i for i, l in enumerate(lines) if l.endswith(MARKER)), None)
    if marker is None:
        return [f"GRUB's marker {MARKER!r} is missing"]
    # GRUB's last colour sequence may stand in front of the next boot's first line.
    if sum(l.endswith(BOOT) for l in lines[:marker]) != 1:
        return ["expected exactly one boot before GRUB's reboot"]
    after = lines[marker + 1:]
    second = next((i for i, l in enumerate(after) if l.endswith(BOOT)), None)
    if second is None:
        return ["no second boot after GRUB's reboot"]
    if HANDOVER not in after[second:]:
        return ["the second boot did not reach the BDS"]
    return []


def main():
    firmware, status = qemu_machine.firmware_argument("grub_reset_test.py", 'it is built by the qemu-firmware target when grub-mkstandalone and the x86_64-efi modules are installed (Debian grub-common, grub-efi-amd64-bin; ./test installs them)')
    if firmware is None:
        return status
    machine = qemu_machine.Machine(firmware, reboot=True)
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    if machine.read_until(MARKER + "$", deadline):
        machine.read_until("^" + HANDOVER + "$", deadline)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = check(machine.lines)
    return qemu_machine.report(failures, stderr, "qemu GRUB reset: GRUB's reboot brought the machine back into the firmware")


if __name__ == "__main__":
    sys.exit(main())
