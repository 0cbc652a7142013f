#!/usr/bin/env python3
"""Boots firmware-probes.fd on QEMU q35 (TCG) and checks the serial console.

The CPU and timer drivers start; the timer probe's 50 ms timer event must be
signalled by the ticks of the 8254 interrupt (so the interrupt path from the
8259 through the CPU driver's vector to the foundation's timer list works),
and not before 50 ms less one timer period of 10 ms (a tick-driven timer
counts the tick in progress whole). The console probe writes through the
system table's ConOut (box-drawing characters shown as - and |) and reads
the key this test types on the serial line through ConIn. Then the ud2 probe loads every general
register with a value of its own and executes ud2: the foundation's
exception entry must print the dump line by line in the host tests' format,
with the probe's registers, the address of its ud2 instruction and the
machine's selectors, page tables and descriptor tables."""
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement
EARLIEST_TIMER_US = 50000 - 10000
H = "[0-9A-F]{16}"


def dump_patterns(rip):
    """One pattern per dump line: the probe's values where it sets them, the
    reset block's tables (FlashLayout.h), any 16 hex digits elsewhere."""
    lines = [
        r"!!!! X64 Exception Type - 06\(#UD - Invalid Opcode\)  CPU Apic ID - 00000000 !!!!",
        rf"RIP  - {rip}, CS  - 0000000000000018, RFLAGS - {H}",
        r"RAX  - 1111111111111111, RCX - 2222222222222222, RDX - 3333333333333333",
        rf"RBX  - 4444444444444444, RSP - {H}, RBP - {H}",
        r"RSI  - 5555555555555555, RDI - 6666666666666666",
        r"R8   - 0808080808080808, R9  - 0909090909090909, R10 - 1010101010101010",
        r"R11  - 1111111111111110, R12 - 1212121212121212, R13 - 1313131313131313",
        r"R14  - 1414141414141414, R15 - 1515151515151515",
        r"DS   - 0000000000000010, ES  - 0000000000000010, FS  - 0000000000000010",
        r"GS   - 0000000000000010, SS  - 0000000000000010",
        rf"CR0  - {H}, CR2 - {H}, CR3 - 0000000000001000",
        rf"CR4  - {H}, CR8 - {H}",
        rf"DR0  - {H}, DR1 - {H}, DR2 - {H}",
        rf"DR3  - {H}, DR6 - {H}, DR7 - {H}",
        rf"GDTR - 0000000000007000 000000000000001F, LDTR - {H}",
        rf"IDTR - 0000000000008000 0000000000000FFF,   TR - {H}",
        rf"FXSAVE_STATE - {H}",
        # The image the fault lies in, found through the debug image table.
        rf"!!!! RIP is at offset [0-9A-F]+ of the image at {H} \(size [0-9A-F]+, entry point {H}\) !!!!",
        r"!!!! Image file: [0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} !!!!",
    ]
    return [re.compile(p + "$") for p in lines]


def check_drivers(lines):
    failures = []
    for wanted in [r"^q35 CPU: interrupt vectors 32-255, page attributes.*: Success$",
                   r"^q35 timer: 8254 channel 0 through the 8259 at vector 0x20, period .*: Success$"]:
        if not any(re.match(wanted, l) for l in lines):
            failures.append(f"no line matching {wanted!r}")
    for wanted in ["q35 console: text in and out on the UART at 0x3F8, 80 x 25: Success",
                   "console probe: ConOut says hello -|",
                   "console probe: ConIn read scan 0x0, character 0x78"]:
        if wanted not in lines:
            failures.append(f"missing on the serial console: {wanted!r}")
    fired = [int(m.group(1)) for m in (re.match(r"timer probe: 50 ms timer event signalled after (\d+) us", l)
                                       for l in lines) if m]
    if len(fired) != 1:
        failures.append(f"expected the timer probe's line once, found {len(fired)}")
    elif fired[0] < EARLIEST_TIMER_US:
        failures.append(f"the 50 ms timer event was signalled after {fired[0]} us")
    return failures


def check(lines):
    probe = [m.group(1) for m in (re.match(r"ud2 probe: executing ud2 at ([0-9A-F]{16})$", l) for l in lines) if m]
    if len(probe) != 1:
        return [f"expected the probe's line once, found {len(probe)}"]
    heads = [i for i, l in enumerate(lines) if l.startswith("!!!! X64 Exception Type")]
    if len(heads) != 1:
        return [f"expected one exception dump, found {len(heads)}"]
    dump = lines[heads[0]:]
    failures = []
    patterns = dump_patterns(probe[0])
    if len(dump) < len(patterns):
        failures.append(f"the dump has {len(dump)} lines, expected {len(patterns)}")
    for pattern, line in zip(patterns, dump):
        if not pattern.match(line):
            failures.append(f"dump line {line!r} does not match {pattern.pattern!r}")
    named = [re.match(rf"!!!! RIP is at offset ([0-9A-F]+) of the image at ({H}) ", l) for l in dump]
    named = [m for m in named if m]
    if named and int(named[0].group(1), 16) + int(named[0].group(2), 16) != int(probe[0], 16):
        failures.append("the offset and image base do not add up to the faulting RIP")
    return failures


def main():
    firmware, status = qemu_machine.firmware_argument("probes_boot_test.py", qemu_machine.BUILT_BY_TARGET)
    if firmware is None:
        return status
    machine = qemu_machine.Machine(firmware)
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    last = None
    if machine.read_until(r"^console probe: press a key$", deadline):
        machine.send("x")
        last = machine.read_until(r"^!!!! Image file: .* !!!!$", deadline)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = check_drivers(machine.lines) + check(machine.lines)
    if last is None:
        failures.insert(0, "no complete exception dump (QEMU exited or the time limit passed)")
    return qemu_machine.report(failures, stderr, "qemu probes: CPU and timer drivers, timer event from the 8254 ticks, "
          "#UD dump at the probe's ud2 with its registers in the host format")


if __name__ == "__main__":
    sys.exit(main())
