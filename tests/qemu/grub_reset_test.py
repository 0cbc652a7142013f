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
    if len(sys.argv) != 2:
        print("usage: grub_reset_test.py FIRMWARE-GRUB-RESET.fd", file=sys.stderr)
        return 2
    firmware = sys.argv[1]
    if not os.path.exists(firmware):
        print(f"{firmware} is missing; it is built by the qemu-firmware target when grub-mkstandalone and "
              "the x86_64-efi modules are installed (Debian grub-common, grub-efi-amd64-bin; ./test installs them)",
              file=sys.stderr)
        return 1
    if shutil.which(qemu_machine.QEMU) is None:
        print(f"{qemu_machine.QEMU} not found; install the Debian package qemu-system-x86 (./test does)",
              file=sys.stderr)
        return 1
    machine = qemu_machine.Machine(firmware, reboot=True)
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    if machine.read_until(MARKER + "$", deadline):
        machine.read_until("^" + HANDOVER + "$", deadline)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = check(machine.lines)
    if failures:
        if stderr.strip():
            print("qemu stderr:\n" + stderr, file=sys.stderr)
        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        return 1
    print("qemu GRUB reset: GRUB's reboot brought the machine back into the firmware")
    return 0


if __name__ == "__main__":
    sys.exit(main())
