#!/usr/bin/env python3
"""The q35 machine our flash image runs on, for ./run --qemu and the tests.

Only our own firmware.fd runs: -nodefaults (no default devices, no option
ROMs of network or display cards), an explicit -bios, and QEMU's own
TPR-patching option ROM (kvmvapic) turned off. `rom_problems` checks what
QEMU really loaded through its monitor ("info roms").

  qemu_machine.py run FIRMWARE [QEMU ARGS...]   serial console on the terminal
"""
import os
import re
import select
import socket
import subprocess
import sys
import time

QEMU = "qemu-system-x86_64"


def qemu_command(firmware, extra=()):
    return [QEMU, "-machine", "q35", "-m", "256M", "-nodefaults", "-nographic",
            "-bios", firmware, "-global", "apic-common.vapic=off", *extra]


class Machine:
    """A running machine whose serial console is read line by line."""

    def __init__(self, firmware, monitor_path=None, extra=()):
        args = ["-serial", "stdio", "-no-reboot"]
        if monitor_path:
            args += ["-monitor", f"unix:{monitor_path},server=on,wait=off"]
        self.monitor_path = monitor_path
        self.process = subprocess.Popen(qemu_command(firmware, [*args, *extra]), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._pending = b""

    def read_until(self, pattern, deadline):
        """Collects serial lines until one matches `pattern`, the machine exits
        or the deadline (time.monotonic()) passes; returns the matching line or None."""
        wanted = re.compile(pattern)
        stdout = self.process.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([stdout], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
            if not ready:
                continue
            chunk = os.read(stdout, 65536)
            if not chunk:
                return None
            self._pending += chunk
            *complete, self._pending = self._pending.split(b"\n")
            for raw in complete:
                line = raw.decode("ascii", "replace").rstrip("\r")
                self.lines.append(line)
                if wanted.search(line):
                    return line
        return None

    def monitor(self, command):
        """One human-monitor command; returns its output."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.monitor_path)
            s.settimeout(10)
            reply = b""
            def read_prompt():
                nonlocal reply
                while not reply.endswith(b"(qemu) "):
                    data = s.recv(4096)
                    if not data:
                        break
                    reply += data
            read_prompt()
            reply = b""
            s.sendall(command.encode() + b"\n")
            read_prompt()
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", reply.decode("ascii", "replace"))
        return text.replace("\r", "")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        return self.process.stderr.read().decode("utf-8", "replace")


def rom_problems(info_roms, firmware):
    """What in QEMU's "info roms" is not our firmware or QEMU's generated tables."""
    problems = []
    flash = [l for l in info_roms.splitlines() if "mem=rom" in l]
    if len(flash) != 1 or os.path.basename(firmware) not in flash[0]:
        problems.append(f"expected exactly our {firmware} as ROM, found: {flash}")
    for line in info_roms.splitlines():
        if "genroms/" in line or line.startswith("fw=") and "etc/" not in line:
            problems.append(f"an option ROM is loaded: {line.strip()}")
    return problems


def main(argv):
    if len(argv) < 3 or argv[1] != "run":
        print(__doc__, file=sys.stderr)
        return 2
    firmware = argv[2]
    command = qemu_command(firmware, ["-serial", "mon:stdio", *argv[3:]])
    print("qemu:", " ".join(command), "(Ctrl-A X quits)", file=sys.stderr)
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
