#!/usr/bin/env python3
"""GDB in batch mode against `./run --qemu --gdb` (TCG): the machine is
started the way ./run starts it (qemu_machine.py run --gdb), halted at
reset; the test takes the one attach line it prints, runs GDB with it, sets
a breakpoint by name in media-sanitize (loaded long after GDB attached,
found through the pre-DXE's placing of the foundation and the foundation's
table), continues, and checks the stop, the backtrace of named frames
through the foundation with source lines, and arguments and locals with
values.

usage: QemuBreakpointSession.py SOURCE_DIR FIRMWARE.fd
"""
import os
import re
import shlex
import subprocess
import sys
import threading
import time

source_dir, firmware = sys.argv[1:3]
TIME_LIMIT_SECONDS = 180  # a bound on a hung boot or session, not a measurement


def main():
    runner = subprocess.Popen([sys.executable, os.path.join(source_dir, "tools", "qemu", "qemu_machine.py"), "run",
                               "--gdb", firmware], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, start_new_session=True)
    serial = []
    # The console must be drained, or QEMU blocks on a full pipe.
    drain = threading.Thread(target=lambda: serial.extend(runner.stdout), daemon=True)
    drain.start()
    said = []
    attach = None
    try:
        for line in runner.stderr:
            said.append(line)
            if line.startswith("gdb "):
                attach = line.strip()
                break
        if attach is None:
            print("".join(said))
            print("FAIL: qemu_machine.py run --gdb printed no attach line", file=sys.stderr)
            return 1
        argv = shlex.split(attach)
        # The printed line as it is, in batch mode, with the session's commands after it.
        argv[1:1] = ["-nx", "-batch"]
        for command in ["set pagination off", "set width 0", "break MediaSanitizeEntry", "continue",
                        "echo ==bt\\n", "bt", "echo ==args\\n", "info args", "echo ==locals\\n", "up 2",
                        "info locals", "echo ==list\\n", "efi-images list", "echo ==end\\n", "kill"]:
            argv += ["-ex", command]
        started = time.monotonic()
        output = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=TIME_LIMIT_SECONDS).stdout
    finally:
        if runner.poll() is None:
            runner.kill()
        runner.wait()
    print(output)
    sections = dict(re.findall(r"==(\w+)\n(.*?)(?===\w+\n|\Z)", output, re.S))
    failures = []
    if attach.count("\n") or not re.match(r"^gdb .*-x \S+efi_images\.py .*target remote 127\.0\.0\.1:\d+", attach):
        failures.append("the attach line is not one gdb command with the script and the stub's port: %r" % attach)
    if not re.search(r"efi-images: dxe-foundation\.efi at 0x[0-9a-f]+", output):
        failures.append("the foundation's symbols were not loaded when the pre-DXE placed it")
    stop = re.search(r"Breakpoint 1, MediaSanitizeEntry \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at "
                     r"\S+drivers/media-sanitize/Entry\.cpp:(\d+)\n(\d+)\t\s*\S", output)
    if stop is None or stop.group(1) != stop.group(2):
        failures.append("GDB did not stop at media-sanitize's entry point with its arguments and source line")
    bt = sections.get("bt", "")
    frames = re.findall(r"^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*\) at (\S+):(\d+)$", bt, re.M)
    names = [re.sub(r"^\?([A-Za-z0-9_]+)@.*", r"\1", name) for _, name, _, _ in frames]
    for needed in ["MediaSanitizeEntry", "StartImage", "Dispatch", "FoundationMain", "FoundationEntry", "PreDxeEntry"]:
        if needed not in names:
            failures.append("the backtrace does not pass through %s with a source line: %s" % (needed, names))
    # Below PreDxeEntry is only the reset block (assembly in flash, no debug file).
    above_reset = bt.split("in PreDxeEntry")[0]
    if "??" in above_reset or "in PreDxeEntry" not in bt:
        failures.append("a frame down to PreDxeEntry has no name")
    for address in re.findall(r"^#\d+\s+(0x[0-9a-f]+) in \?\? ", bt, re.M):
        if not 0xFFFFF000 <= int(address, 16) < 0x100000000 and int(address, 16) != 0:
            failures.append("an unnamed frame outside the reset block: %s" % address)
    if not re.search(r"^ImageHandle = 0x[0-9a-f]+$", sections.get("args", ""), re.M) or \
            not re.search(r"^SystemTable = 0x[0-9a-f]+$", sections.get("args", ""), re.M):
        failures.append("info args does not print media-sanitize's arguments with values")
    if not re.search(r"^\w+ = \S+", sections.get("locals", ""), re.M):
        failures.append("the foundation's frame prints no locals with values")
    for image in ("dxe-foundation.efi", "media-sanitize.efi", "qemu-pre-dxe.efi"):
        if not re.search(r"^0x[0-9a-f]+ 0x[0-9a-f]+ \S+/debug/%s$" % re.escape(image), sections.get("list", ""), re.M):
            failures.append("%s has no symbols at its load address" % image)
    for bad in ["can't compute CFA", "Python Exception", "previous frame identical"]:
        if bad in output:
            failures.append("GDB said '%s'" % bad)
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        print("serial console:\n" + "".join(serial), file=sys.stderr)
        return 1
    print("gdb qemu breakpoint session: all checks passed (%.0f s)" % (time.monotonic() - started))
    return 0


sys.exit(main())
