#!/usr/bin/env python3
"""Boots firmware-arch.fd on QEMU q35 (TCG), rebooting allowed: firmware.fd's
volume with the architectural-protocol probe (platform/qemu/probes/
ArchProbe.cpp) as the boot option. First boot: the variable services set,
read back and list a variable and refuse bad attributes; the watchdog armed
for 1 s expires, its status code shows on the serial console and the
machine resets. Second boot: the in-memory variable is gone; after
ExitBootServices only runtime variables are seen and SetVariable is
refused; SetVirtualAddressMap moves the runtime services to +4 GiB, a
runtime driver's pointer is relocated, GetVariable answers through the
moved table, a second switch is refused, and the moved ResetSystem powers
the machine off (QEMU exits)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement
BOOT = "q35 pre-DXE: long mode, first 4 GiB identity-mapped"
FIRST_BOOT = [
    "arch probe: variable set and read back: Success",
    "arch probe: GetNextVariableName lists it 1 time(s)",
    "arch probe: attributes 0x4 refused: Invalid Parameter",
    "arch probe: attributes 0x10002 refused: Invalid Parameter",
    "arch probe: QueryVariableInfo: Success",
    "arch probe: watchdog armed for 1 s: Success",
    "status code: error (major) 0x00011003 (watchdog timer expired) instance 0",
]
SECOND_BOOT = [
    "arch probe: second boot; the first boot's variable: Not Found",
    "arch probe: leaving boot services",
    "status code: progress 0x03101019 (ExitBootServices) instance 0",
    "arch probe: at runtime, the runtime variable: Success",
    "arch probe: at runtime, the boot-only variable: Not Found",
    "arch probe: at runtime, SetVariable: Unsupported",
    "arch probe: the runtime services table moved with its services: yes",
    "arch probe: a runtime driver's function pointer relocated by 4 GiB: yes",
    "arch probe: after the switch, the runtime variable: Success",
    "arch probe: a second SetVirtualAddressMap: Unsupported",
    "arch probe: powering off through the moved ResetSystem",
]


def in_order(lines, expected, start):
    """The index after the last of `expected`, found in order from `start`,
    or a failure message."""
    at = start
    for wanted in expected:
        try:
            at = lines.index(wanted, at) + 1
        except ValueError:
            return None, f"missing, or out of order, on the serial console: {wanted!r}"
    return at, None


def check(lines):
    failures = []
    boots = [i for i, l in enumerate(lines) if l == BOOT]
    if len(boots) != 2:
        return [f"expected two boots (the watchdog's reset between them), saw {len(boots)}"]
    for start, end, expected in [(boots[0], boots[1], FIRST_BOOT), (boots[1], len(lines), SECOND_BOOT)]:
        found, problem = in_order(lines[:end], expected, start)
        if problem:
            failures.append(problem)
    if "arch probe: 5 s passed and the watchdog did not reset the machine" in "\n".join(lines):
        failures.append("the watchdog did not fire")
    if not any(l.startswith("arch probe: SetVirtualAddressMap with ") and l.endswith(": Success") for l in lines):
        failures.append("SetVirtualAddressMap did not succeed")
    return failures


def main():
    return qemu_machine.boot_to_power_off_test("arch_boot_test.py",
                                                check,
                                                TIME_LIMIT_SECONDS,
                                                "qemu arch: variables, the watchdog's reset and its status code, "
                                                "runtime variables and the virtual-address switch, power-off",
                                                reboot=True)


if __name__ == "__main__":
    sys.exit(main())
