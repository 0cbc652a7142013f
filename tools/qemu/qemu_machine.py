#!/usr/bin/env python3
"""The q35 machine our flash image runs on, for ./run --qemu and the tests.

Only our own firmware.fd runs: -nodefaults (no default devices, no option
ROMs of network or display cards), an explicit -bios, and QEMU's own
TPR-patching option ROM (kvmvapic) turned off. `rom_problems` checks what
QEMU really loaded through its monitor ("info roms").

  qemu_machine.py run [--gdb] FIRMWARE [QEMU ARGS...]
      serial console on the terminal; a fault's exception dump is followed by
      the function and source line of its RIP, from the image's debug file.
      (-device VGA adds QEMU's standard VGA, without its option ROM.)
      --gdb: halted at reset with the GDB stub on a free local port; prints
      the one command line that attaches GDB with tools/gdb/efi_images.py
  qemu_machine.py profile --report TOOL --svg OUT.svg FIRMWARE [QEMU ARGS...]
      boots until the machine powers off, reads the foundation's boot profile
      records from its memory and prints them with qemu-profile-report
  qemu_machine.py app-flash --fvbuild FVBUILD --mkflash MKFLASH --pre-dxe IMAGE --reset-block BLOCK
                  MANIFEST APP.efi OUT.fd
      the volume of MANIFEST with APP.efi added as an application file (the
      BDS's boot option), laid out as a flash image
"""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import time

from image_symbols import REPO, FaultAnnotator  # noqa: E402  (beside this file)

QEMU = "qemu-system-x86_64"
# platform/qemu/FlashLayout.h: QEMU_PREDXE_RAM_BASE, where the reset block
# copies the pre-DXE image (mkflash relocates it for there).
PREDXE_RAM_BASE = 0x100000


# Display cards whose option ROM QEMU would load by default.
DISPLAY_DEVICES = ("VGA", "secondary-vga", "bochs-display", "cirrus-vga", "virtio-vga", "qxl-vga")


def without_option_roms(args):
    """The QEMU arguments with `romfile=` added to each display card's
    -device (e.g. `-device VGA` from ./run --qemu): only our firmware runs."""
    out = list(args)
    for i in range(1, len(out)):
        driver = re.sub(r"^driver=", "", out[i].split(",")[0])
        if out[i - 1] == "-device" and driver in DISPLAY_DEVICES and "romfile=" not in out[i]:
            out[i] += ",romfile="
    return out


def qemu_command(firmware, extra=()):
    return [QEMU, "-machine", "q35", "-m", "256M", "-nodefaults", "-nographic",
            "-bios", firmware, "-global", "apic-common.vapic=off", *without_option_roms(extra)]


class Machine:
    """A running machine whose serial console is read line by line."""

    def __init__(self, firmware, monitor_path=None, extra=(), reboot=False, paused=False):
        """paused: the processor waits for the monitor's "cont" (needs monitor_path)."""
        args = ["-serial", "stdio"] + ([] if reboot else ["-no-reboot"]) + (["-S"] if paused else [])
        if monitor_path:
            args += ["-monitor", f"unix:{monitor_path},server=on,wait=off"]
        self.monitor_path = monitor_path
        # The serial line's input is ours to type on (send()).
        self.process = subprocess.Popen(qemu_command(firmware, [*args, *extra]), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = []
        self._searched = 0  # lines read_until has looked at
        self._pending = b""
        self._faults = FaultAnnotator()

    def read_until(self, pattern, deadline):
        """Collects serial lines until one matches `pattern`, the machine exits
        or the deadline (time.monotonic()) passes; returns the matching line or None.
        Lines already collected but not yet searched (after an earlier match)
        are searched first."""
        wanted = re.compile(pattern)
        while self._searched < len(self.lines):
            line = self.lines[self._searched]
            self._searched += 1
            if wanted.search(line):
                return line
        stdout = self.process.stdout.fileno()
        while time.monotonic() < deadline:
            ready, _, _ = select.select([stdout], [], [], max(0.0, min(1.0, deadline - time.monotonic())))
            chunk = os.read(stdout, 65536) if ready else None
            ended = chunk == b""
            if ended:
                self.lines += self._faults.flush()
            elif chunk:
                self._pending += chunk
                *complete, self._pending = self._pending.split(b"\n")
                for raw in complete:
                    line = raw.decode("ascii", "replace").rstrip("\r")
                    self.lines += self._faults.feed(line) + [line]
            else:
                # A quiet console ends an exception dump (the foundation stops after it).
                self.lines += self._faults.flush()
            while self._searched < len(self.lines):
                line = self.lines[self._searched]
                self._searched += 1
                if wanted.search(line):
                    return line
            if ended:
                return None
        return None

    def send(self, text):
        """Types `text` on the serial line."""
        self.process.stdin.write(text.encode())
        self.process.stdin.flush()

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

    def wait_for_exit(self, deadline):
        """Reads the rest of the output until QEMU exits; its exit status, or
        None when it still runs at the deadline."""
        self.read_until(r"^(?!)", deadline)
        try:
            return self.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return None

    def monitor_when_ready(self, command, deadline):
        """A monitor command as soon as QEMU's monitor socket answers."""
        while True:
            try:
                return self.monitor(command)
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        return self.process.stderr.read().decode("utf-8", "replace")


def firmware_argument(script, built_by):
    """The flash image named on the command line of a test script, and 0;
    or None and the exit status, after saying what is missing."""
    if len(sys.argv) != 2:
        print(f"usage: {script} FIRMWARE.fd", file=sys.stderr)
        return None, 2
    firmware = sys.argv[1]
    if not os.path.exists(firmware):
        print(f"{firmware} is missing; {built_by}", file=sys.stderr)
        return None, 1
    if shutil.which(QEMU) is None:
        print(f"{QEMU} not found; install the Debian package qemu-system-x86 (./test does)", file=sys.stderr)
        return None, 1
    return firmware, 0


BUILT_BY_TARGET = "build it with: cmake --build --preset host --target qemu-firmware (after the firmware preset)"


def power_off_problems(exited):
    """What is wrong with how QEMU ended, when the test expects a power-off."""
    if exited is None:
        return ["QEMU did not power off (still running at the time limit)"]
    if exited != 0:
        return [f"QEMU exited with status {exited}"]
    return []


def report(failures, stderr, success):
    """A test script's result: the failures (with QEMU's error output) and 1,
    or the success line and 0."""
    if failures:
        if stderr.strip():
            print("qemu stderr:\n" + stderr, file=sys.stderr)
        for failure in failures:
            print("FAIL:", failure, file=sys.stderr)
        return 1
    print(success)
    return 0


def boot_to_power_off_test(script, check, time_limit, success, reboot=False, built_by=BUILT_BY_TARGET):
    """The main of a test that boots its firmware argument until the machine
    powers off and checks the serial log with check(lines)."""
    firmware, status = firmware_argument(script, built_by)
    if firmware is None:
        return status
    machine = Machine(firmware, reboot=reboot)
    exited = machine.wait_for_exit(time.monotonic() + time_limit)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = power_off_problems(exited) + check(machine.lines)
    return report(failures, stderr, success)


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


APP_FILE_GUID = "c4a1d3e5-7b29-4f6a-8e0d-5b3c9a1f2e47"


def app_manifest(manifest_path, app_path):
    """The manifest's text with its `file PATH` sources made absolute and the
    application appended."""
    base = os.path.dirname(os.path.abspath(manifest_path))
    lines = []
    with open(manifest_path) as manifest:
        for line in manifest:
            m = re.match(r"^(\s*section \S+ file )(\S+)(.*)$", line.rstrip("\n"))
            if m and not os.path.isabs(m.group(2)):
                line = m.group(1) + os.path.normpath(os.path.join(base, m.group(2))) + m.group(3)
            lines.append(line.rstrip("\n"))
    # Compressed (the EFI 1.1 format every build of the foundation decodes):
    # a GRUB image takes most of the flash volume otherwise.
    lines += ["", f"file application {APP_FILE_GUID}",
              "  section compress standard",
              f"    section pe32 file {os.path.abspath(app_path)}",
              "  end",
              f'  section ui "{os.path.basename(app_path)}"', ""]
    return "\n".join(lines)


def app_flash(args):
    import argparse
    import tempfile
    parser = argparse.ArgumentParser(prog="qemu_machine.py app-flash")
    for option in ("--fvbuild", "--mkflash", "--pre-dxe", "--reset-block"):
        parser.add_argument(option, required=True)
    parser.add_argument("manifest")
    parser.add_argument("app")
    parser.add_argument("out")
    a = parser.parse_args(args)
    if not os.path.isfile(a.app):
        print(f"qemu_machine.py: {a.app} is not a file; give the path of a UEFI application (.efi)", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="qemu-app-") as folder:
        manifest = os.path.join(folder, "app.fvm")
        volume = os.path.join(folder, "app.fv")
        with open(manifest, "w") as out:
            out.write(app_manifest(a.manifest, a.app))
        for command in ([a.fvbuild, "build", manifest, "-o", volume],
                        [a.mkflash, "--fv", volume, "--pre-dxe", a.pre_dxe, "--reset-block", a.reset_block,
                         "-o", a.out]):
            if subprocess.run(command).returncode != 0:
                print(f"qemu_machine.py: {' '.join(command)} failed", file=sys.stderr)
                return 1
    return 0


def free_port():
    """A TCP port on the loopback address nobody listens on (QEMU binds it
    a moment later)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gdb_attach_command(port):
    """The one command line that attaches GDB to QEMU's stub with the image
    script: the pre-DXE's symbols first, so the foundation's follow the
    moment it is placed and breakpoints in drivers resolve as they load."""
    import shlex
    script = os.path.join(REPO, "tools", "gdb", "efi_images.py")
    words = ["gdb", "-q", "-x", script, "-ex", "set breakpoint pending on",
             "-ex", "target remote 127.0.0.1:%d" % port, "-ex", "efi-pre-dxe 0x%x" % PREDXE_RAM_BASE]
    return " ".join(shlex.quote(w) for w in words)


def pass_serial_through(command):
    """Runs QEMU with its serial console on the terminal (QEMU reads the
    terminal itself), copying its output and adding the fault annotation
    after an exception dump; QEMU's exit status."""
    process = subprocess.Popen(command, stdout=subprocess.PIPE)
    faults = FaultAnnotator()
    pending = b""
    out = sys.stdout.fileno()
    stdout = process.stdout.fileno()

    def say(lines):
        for line in lines:
            # The terminal may be raw (QEMU's stdio console): say \r\n.
            os.write(out, (line + "\r\n").encode())

    try:
        while True:
            ready, _, _ = select.select([stdout], [], [], 0.5)
            if not ready:
                say(faults.flush())
                continue
            chunk = os.read(stdout, 65536)
            if not chunk:
                break
            os.write(out, chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                say(faults.feed(raw.decode("ascii", "replace").rstrip("\r")))
        say(faults.flush())
    except KeyboardInterrupt:
        process.terminate()
    return process.wait()


def run(argv):
    gdb = bool(argv) and argv[0] == "--gdb"
    if gdb:
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    firmware, extra = argv[0], argv[1:]
    if gdb:
        port = free_port()
        extra = ["-S", "-gdb", "tcp:127.0.0.1:%d" % port, *extra]
    command = qemu_command(firmware, ["-serial", "mon:stdio", *extra])
    print("qemu:", " ".join(command), "(Ctrl-A X quits)", file=sys.stderr)
    if gdb:
        print("qemu: halted at reset; attach GDB from another terminal with:", file=sys.stderr)
        print(gdb_attach_command(port), file=sys.stderr)
        print("qemu: (then e.g. 'break MediaSanitizeEntry', 'continue', 'bt'; 'efi-images list' shows the images "
              "with symbols)", file=sys.stderr)
    sys.stderr.flush()
    return pass_serial_through(command)


def main(argv):
    if len(argv) >= 2 and argv[1] == "app-flash":
        return app_flash(argv[2:])
    if len(argv) >= 2 and argv[1] == "profile":
        import qemu_profile
        return qemu_profile.main(argv[2:])
    if len(argv) < 3 or argv[1] != "run":
        print(__doc__, file=sys.stderr)
        return 2
    return run(argv[2:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
