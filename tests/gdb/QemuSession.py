#!/usr/bin/env python3
"""GDB on the foundation running on QEMU q35 (TCG), through QEMU's GDB stub:
the ud2 probe driver faults, the foundation dumps and stops; GDB attaches
with tools/gdb/efi_images.py, which must find the system table pointer in
the machine's memory, load the symbols of the foundation and of the probe
at their load addresses, name the faulting instruction's function and
show the foundation's frames with source lines and arguments.

usage: QemuSession.py SOURCE_DIR FIRMWARE-UD2.fd
"""
import os
import re
import socket
import subprocess
import sys
import time

source_dir, firmware = sys.argv[1:3]
sys.path.insert(0, os.path.join(source_dir, "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    port = free_port()
    machine = qemu_machine.Machine(firmware, extra=["-gdb", "tcp:127.0.0.1:%d" % port])
    try:
        last = machine.read_until(r"^!!!! (Image file: .*|Can't find image information\.) !!!!$",
                                  time.monotonic() + TIME_LIMIT_SECONDS)
        if last is None:
            print("\n".join(machine.lines))
            print("FAIL: the probe's exception dump did not come", file=sys.stderr)
            return 1
        rip = [m.group(1) for m in (re.match(r"RIP  - ([0-9A-F]{16})", l) for l in machine.lines) if m][0]
        commands = ["set pagination off", "set width 0", "target remote 127.0.0.1:%d" % port, "efi-images",
                    "echo ==list\\n", "efi-images list", "echo ==symbol\\n", "info symbol 0x%s" % rip,
                    "echo ==bt\\n", "bt 12", "echo ==end\\n", "detach"]
        argv = ["gdb", "-nx", "-batch", "-x", os.path.join(source_dir, "tools", "gdb", "efi_images.py")]
        for command in commands:
            argv += ["-ex", command]
        output = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=120).stdout
    finally:
        machine.stop()
    print(output)
    sections = dict(re.findall(r"==(\w+)\n(.*?)(?===\w+\n|\Z)", output, re.S))
    failures = []
    if not re.search(r"EFI_SYSTEM_TABLE_POINTER at 0x[0-9a-f]+ \(CRC32", output):
        failures.append("the system table pointer was not found in the machine's memory")
    for image in ("dxe-foundation.efi", "qemu-ud2-probe.efi"):
        if not re.search(r"^0x[0-9a-f]+ 0x[0-9a-f]+ \S+/debug/%s$" % re.escape(image), sections.get("list", ""), re.M):
            failures.append("%s has no symbols at its load address" % image)
    if not re.match(r"Ud2ProbeInstruction in section \.text of \S+/qemu-ud2-probe\.efi", sections.get("symbol", "")):
        failures.append("the faulting RIP 0x%s is not named Ud2ProbeInstruction" % rip)
    bt = sections.get("bt", "")
    if not re.search(r"^#0 .*CpuDeadLoop.* at \S+Cpu\.cpp:\d+", bt, re.M):
        failures.append("frame 0 is not the foundation's dead loop with its source line")
    if not re.search(r"^#1 .*ExceptionDispatcher \(vector=6, context=0x[0-9a-f]+\) at \S+Exceptions\.cpp:\d+", bt, re.M):
        failures.append("frame 1 is not ExceptionDispatcher with its arguments and source line")
    # Through the exception entry to the interrupted probe and on down
    # through the foundation that started it.
    names = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(", bt, re.M)
    plain = [re.sub(r"^\?([A-Za-z0-9_]+)@.*", r"\1", name) for name in names]
    for needed in ["ExceptionCommonEntryWithCode", "Ud2ProbeRaise", "Ud2ProbeEntry", "StartImage", "Dispatch",
                   "FoundationMain", "FoundationEntry"]:
        if needed not in plain:
            failures.append("the backtrace does not pass through %s: %s" % (needed, plain))
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print("gdb qemu session: all checks passed")
    return 0


sys.exit(main())
