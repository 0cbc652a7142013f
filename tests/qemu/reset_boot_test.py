#!/usr/bin/env python3
"""Boots firmware-reset.fd on QEMU q35 (TCG), rebooting allowed. The reset
probe checks Stall through the metronome, asks the reset driver for a cold
reset (port 0xCF9), and on the second boot for power-off (ACPI PM1 control):
the serial console must show two boots of the pre-DXE phase and the
drivers, the probe's lines in order, and QEMU must then exit by itself."""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement


def check(lines):
    failures = []
    boots = [l for l in lines if l == "q35 pre-DXE: long mode, first 4 GiB identity-mapped"]
    if len(boots) != 2:
        failures.append(f"expected two boots, saw {len(boots)}")
    for wanted in [r"^q35 metronome: 1 us ticks on the PM timer at 0x1808: Success$",
                   r"^q35 reset: port 0xCF9, power off through 0x1804: Success$",
                   r"^q35 RTC: CMOS clock reads (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d): Success$"]:
        found = [m for m in (re.match(wanted, l) for l in lines) if m]
        if len(found) != 2:
            failures.append(f"expected {wanted!r} once per boot, found {len(found)}")
        elif found[0].groups():
            year, month, day, hour, minute, second = map(int, found[0].groups())
            if not (2000 <= year <= 2099 and 1 <= month <= 12 and 1 <= day <= 31 and hour < 24 and minute < 60
                    and second < 60):
                failures.append(f"implausible clock reading {found[0].group(0)!r}")
    order = [l for l in lines if l.startswith("reset probe:")]
    expected = [r"^reset probe: Stall\(20000\) took (\d+) us on the PM timer$",
                r"^reset probe: first boot; cold reset$", r"^reset probe: second boot; powering off$"]
    if len(order) != 3 or not all(re.match(p, l) for p, l in zip(expected, order)):
        failures.append(f"the probe's lines are {order}")
    else:
        stalled = int(re.match(expected[0], order[0]).group(1))
        if stalled < 20000:
            failures.append(f"Stall(20000) returned after {stalled} us")
    return failures


def main():
    return qemu_machine.boot_to_power_off_test("reset_boot_test.py",
                                                check,
                                                TIME_LIMIT_SECONDS,
                                                "qemu reset: cold reset into a second boot, then power-off; Stall and the CMOS clock answer",
                                                reboot=True)


if __name__ == "__main__":
    sys.exit(main())
