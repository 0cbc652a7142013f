#!/usr/bin/env python3
"""A fault in an image on QEMU names the image and the function: the ud2
probe (firmware-ud2.fd) faults at once; after the foundation's exception
dump, both the QEMU tests' Machine and `./run --qemu`'s console
(qemu_machine.py run) must add the line naming qemu-ud2-probe.efi, the
function Ud2ProbeInstruction (where its ud2 is) and its source line, at the dump's offset.

usage: fault_symbols_test.py FIRMWARE-UD2.fd
"""
import os
import re
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement
NAMED = re.compile(r"^qemu_machine: the fault is at offset 0x([0-9a-f]+) of qemu-ud2-probe\.efi, in Ud2ProbeInstruction "
                   r"\(\S*platform/qemu/probes/Ud2Probe\.cpp:\d+\)$")
OFFSET = re.compile(r"^!!!! RIP is at offset ([0-9A-F]+) of the image at ")


def check(lines, where):
    offsets = [int(m.group(1), 16) for m in map(OFFSET.match, lines) if m]
    named = [m for m in map(NAMED.match, lines) if m]
    if len(offsets) != 1 or len(named) != 1:
        return ["%s: expected one dump and one line naming Ud2ProbeInstruction, found %d and %d"
                % (where, len(offsets), len(named))]
    failures = []
    if int(named[0].group(1), 16) != offsets[0]:
        failures.append("%s: the named offset 0x%s is not the dump's 0x%x" % (where, named[0].group(1), offsets[0]))
    at = [i for i, l in enumerate(lines) if NAMED.match(l)][0]
    if not lines[at - 1].startswith("!!!! Image"):
        failures.append("%s: the name does not follow the dump's image lines: %r" % (where, lines[at - 1]))
    return failures


def machine_lines(firmware):
    machine = qemu_machine.Machine(firmware)
    machine.read_until(NAMED.pattern, time.monotonic() + TIME_LIMIT_SECONDS)
    stderr = machine.stop()
    return machine.lines, stderr


def runner_lines(firmware):
    """The console of `qemu_machine.py run`, as ./run --qemu shows it."""
    runner = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(qemu_machine.__file__), "qemu_machine.py"),
                               "run", firmware], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              start_new_session=True)
    text = b""
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    try:
        while time.monotonic() < deadline and not re.search(rb"qemu_machine: the fault is[^\n]*\n", text):
            ready, _, _ = select.select([runner.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(runner.stdout.fileno(), 65536)
                if not chunk:
                    break
                text += chunk
    finally:
        os.killpg(runner.pid, 9)
        runner.wait()
    return [l.rstrip("\r") for l in text.decode("ascii", "replace").split("\n")]


def main():
    firmware, status = qemu_machine.firmware_argument("fault_symbols_test.py", qemu_machine.BUILT_BY_TARGET)
    if firmware is None:
        return status
    lines, stderr = machine_lines(firmware)
    print("\n".join(lines))
    failures = check(lines, "Machine")
    console = runner_lines(firmware)
    print("\n".join(console))
    failures += check(console, "qemu_machine.py run")
    return qemu_machine.report(failures, stderr, "qemu fault symbols: the ud2 probe's fault named Ud2ProbeInstruction with "
                               "its source line, in the tests' Machine and on ./run --qemu's console")


if __name__ == "__main__":
    sys.exit(main())
