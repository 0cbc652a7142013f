#!/usr/bin/env python3
"""Boots firmware-linux.fd on QEMU q35 (TCG): Debian's GRUB as the BDS's boot
option, with a Debian kernel (package linux-image-amd64) in its memdisk and
platform/qemu/grub/grub-linux.cfg embedded. GRUB loads the kernel with
console=ttyS0; the kernel's EFI stub ends the boot services and the kernel's
first line, "Linux version ...", must appear on the serial console, and the
kernel must name the firmware from the system table ("efi: EFI v2.90 by
..."), switch the runtime services to its virtual addresses through
SetVirtualAddressMap and register its EFI variable operations (which it
does only with working runtime services). The test stops the machine there."""
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 240  # a bound on a hung boot, not a measurement
EXPECTED = [
    f"q35 BDS: starting application {qemu_machine.APP_FILE_GUID.upper()}",
    "Welcome to GRUB!",
    "grub on q35: loading the kernel from the memdisk",
]
LINUX = r"\[ *0\.000000\] Linux version \d+\.\d+\.\d+"
VIRTUAL_MODE_FAILED = "efi: Unable to switch EFI into virtual mode"
EFIVARS = "Registered efivars operations"


def check(lines):
    failures = []
    at = 0
    for wanted in EXPECTED:
        found = next((i for i in range(at, len(lines)) if lines[i].endswith(wanted)), None)
        if found is None:
            return [f"missing on the serial console (after line {at}): {wanted!r}"]
        at = found + 1
    if not any(re.search(LINUX, l) for l in lines[at:]):
        failures.append("no \"Linux version\" line after GRUB loaded the kernel")
    if not any(l.endswith("efi: EFI v2.90 by DXE foundation (QEMU q35)") for l in lines[at:]):
        failures.append("the kernel did not read the firmware's name and revision from the system table")
    if any(VIRTUAL_MODE_FAILED in l for l in lines[at:]):
        failures.append("the kernel could not switch the runtime services to virtual mode")
    elif not any(l.endswith(EFIVARS) for l in lines[at:]):
        failures.append(f"the kernel did not register its EFI variable operations ({EFIVARS!r})")
    if any(l.startswith("!!!! X64 Exception") for l in lines):
        failures.append("a processor exception was dumped")
    return failures


def main():
    firmware, status = qemu_machine.firmware_argument("linux_boot_test.py", 'it is built by the qemu-firmware target from build/kernel/vmlinuz (./test downloads the Debian kernel: tools/setup/kernel.sh) and grub-mkstandalone')
    if firmware is None:
        return status
    machine = qemu_machine.Machine(firmware, extra=["-m", "512M"])
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    last = machine.read_until(LINUX, deadline)
    if last:
        machine.read_until(r"efi: EFI v", deadline)
        machine.read_until(f"{EFIVARS}|{VIRTUAL_MODE_FAILED}", deadline)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = check(machine.lines)
    if last is None and not failures:
        failures.append("the kernel's first line did not come (QEMU exited or the time limit passed)")
    return qemu_machine.report(failures, stderr, "qemu Linux: GRUB loaded the Debian kernel; its first line is on the serial console; its runtime services switched to virtual mode")


if __name__ == "__main__":
    sys.exit(main())
