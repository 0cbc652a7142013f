#!/usr/bin/env python3
"""The platform services of the two drivers on QEMU q35 (TCG):

- firmware.fd: no driver's entry point fails (the graphics driver's Not Found
  without a card aside), and the BDS finds the HII, form browser, pop-up and
  UI engine stand-ins and both drivers running, each after what it needs;
- firmware-setup.fd (sanitize-setup.efi as the boot option): the Media
  Sanitization page through the form browser on the serial console — its
  title, its heading and no device under it (q35 has no storage driver),
  as the host's --setup shows it with no disk — then Esc leaves the browser,
  the application returns Success and the machine powers off.

  services_boot_test.py FIRMWARE.fd FIRMWARE-SETUP.fd
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement
APP = qemu_machine.APP_FILE_GUID.upper()
NO_CARD = "8D3B6E21-4F7A-4C19-B2E5-6A1F0D9C7E38"  # qemu-graphics, which unloads without a VGA

# Each service before the drivers that look it up at their entry.
ORDER = [("hii-services", "media-sanitize"), ("hii-services", "recovery-notice"), ("ui-engine", "recovery-notice")]
RUNNING = ["hii-services", "form-browser", "popup-services", "ui-engine", "media-sanitize", "recovery-notice"]

# The page with no disk, as the browser draws it (the host's --setup with no
# --disk shows the same): title, the heading, an empty line where the
# devices would be listed, the key help.
SETUP_PAGE = ["\x1b[2J\x1b[H== Media Sanitization Configuration ==",
              "  Media Sanitization",
              "  ",
              "Up/Down: select  Enter: choose  +/-: change  F9: defaults  F10: save  Esc: back"]


def failed_drivers(lines):
    return [f"a driver failed: {l!r}" for l in lines
            if re.match(r"^dispatcher: driver .* (returned|not loaded)", l) and NO_CARD not in l]


def running(lines):
    return [m.group(1) for m in (re.match(r"^q35 BDS: driver \d+: ([\w-]+) \(", l) for l in lines) if m]


def boot_log(firmware):
    machine = qemu_machine.Machine(firmware)
    exited = machine.wait_for_exit(time.monotonic() + TIME_LIMIT_SECONDS)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = failed_drivers(machine.lines)
    names = running(machine.lines)
    failures += [f"{name} is not running when the BDS starts (running: {names})" for name in RUNNING if name not in names]
    for first, then in ORDER:
        if first in names and then in names and names.index(first) > names.index(then):
            failures.append(f"{then} started before {first}")
    count = f"q35 BDS: {len(names)} driver(s) running"
    if count not in machine.lines:
        failures.append(f"missing on the serial console: {count!r}")
    return qemu_machine.power_off_problems(exited) + failures, stderr


def setup_page(firmware):
    failures = []
    machine = qemu_machine.Machine(firmware)
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    first = machine.read_until(r"^Up/Down: select|^sanitize-setup: no", deadline)
    if first is None or not first.startswith("Up/Down"):
        failures.append(f"the browser did not show a page (last line {first!r})")
    else:
        machine.send("\x1b")  # Esc on the first page leaves the browser
    exited = machine.wait_for_exit(deadline)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    lines = machine.lines
    failures += failed_drivers(lines)
    if "sanitize-setup: the Media Sanitization page follows" not in lines:
        failures.append("the application did not find the setup front end")
    else:
        at = lines.index("sanitize-setup: the Media Sanitization page follows") + 1
        shown = lines[at:at + len(SETUP_PAGE)]
        if shown != SETUP_PAGE:
            failures.append(f"the page is {shown!r}, not {SETUP_PAGE!r}")
    for wanted in ["sanitize-setup: left the form browser", f"q35 BDS: application {APP} returned Success"]:
        if wanted not in lines:
            failures.append(f"missing on the serial console: {wanted!r}")
    return qemu_machine.power_off_problems(exited) + failures, stderr


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    for image in sys.argv[1:]:
        if not os.path.exists(image):
            print(f"services_boot_test.py: {image} missing; build it with "
                  f"cmake --build --preset host --target qemu-firmware", file=sys.stderr)
            return 1
    failures, stderr = boot_log(sys.argv[1])
    setup_failures, setup_stderr = setup_page(sys.argv[2])
    failures += [f"setup: {f}" for f in setup_failures]
    return qemu_machine.report(failures, stderr + setup_stderr,
                               "qemu services: the stand-ins and both drivers running; the Media Sanitization "
                               "page with no device on the serial console")


if __name__ == "__main__":
    sys.exit(main())
