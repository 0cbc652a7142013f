#!/usr/bin/env python3
"""Boots firmware-recovery.fd (firmware.fd's volume with recovery-demo-steps.efi
as the boot option) on QEMU q35 (TCG) with the standard VGA, and checks the
recovery notice's screens on the real framebuffer through QEMU's screendump:

- the graphics driver comes before the notice driver, so the notice starts
  on the 1440x900 screen (a layout class) and both stay loaded;
- the download screen at 50 % is not blank, and its dialog box is the host
  emulator's, pixel for pixel (the host renders the same screen at 1366x768:
  the box is cut out of both frames and compared);
- the help page's QR code, read by zbarimg off the whole q35 screen, is the
  en-US support link, as it is off the host's help page.

The host's frames come from foundation-boot --recovery-demo --screens over
the platform volume packed at test time. The q35 screens are saved beside
the image (recovery-download.png, recovery-help.png) for people to look at.

  recovery_boot_test.py FIRMWARE.fd FOUNDATION-BOOT FVBUILD PLATFORM.fvm SUPPORT-SITE
"""
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402
import screendump  # noqa: E402

TIME_LIMIT_SECONDS = 180  # a bound on a hung boot, not a measurement
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
APP = qemu_machine.APP_FILE_GUID.upper()
# The host demo's frames of en-US: the download screen, then 0, 5, ... 100 %
# (50 % is the 12th), two messages, the help page (the 25th).
HOST_DOWNLOAD_FRAME = 12
HOST_HELP_FRAME = 25
ZBAR = ["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", "-Sbinary"]  # as the host tests read QR


def support_link(site):
    """en-US's link: the site and the article path of SupportLink.h (en-US
    adds no locale part)."""
    with open(os.path.join(ROOT, "drivers", "recovery-notice", "SupportLink.h")) as f:
        path = re.search(r'kSupportArticlePath\[\] = "([^"]+)"', f.read()).group(1)
    return site + path


def zbar(png):
    result = subprocess.run([*ZBAR, png], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=60)
    return result.stdout.rstrip("\n")


def box_of(screen):
    """The smallest rectangle holding every pixel not of the corner's colour."""
    background = screen.pixel(0, 0)
    stride = 3 * screen.width
    rows = [y for y in range(screen.height) if screen.rgb[y * stride:(y + 1) * stride] != bytes(background) * screen.width]
    if not rows:
        return None
    columns = [x for x in range(screen.width)
               if any(screen.pixel(x, y) != background for y in range(rows[0], rows[-1] + 1, 4))]
    return columns[0], rows[0], columns[-1] + 1 - columns[0], rows[-1] + 1 - rows[0]


def crop(screen, box):
    x, y, w, h = box
    stride = 3 * screen.width
    return b"".join(screen.rgb[(y + r) * stride + 3 * x:(y + r) * stride + 3 * (x + w)] for r in range(h))


def host_frames(foundation_boot, fvbuild, manifest, folder):
    volume = os.path.join(folder, "platform.fv")
    subprocess.run([fvbuild, "build", manifest, "-o", volume], check=True, stdout=subprocess.DEVNULL, timeout=120)
    keys = os.path.join(folder, "two.keys")
    with open(keys, "w") as f:
        f.write("enter enter\n")  # the two messages
    screens = os.path.join(folder, "host")
    run = subprocess.run([foundation_boot, "--quiet", "--fv", volume, "--recovery-demo", "--screens", screens,
                          "--keys", keys], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    if run.returncode != 0:
        return None, [f"the host emulator's demo failed ({run.returncode}): {run.stdout[-2000:]}"]
    return screens, []


def take(machine, ppm, png):
    machine.monitor(f"screendump {ppm}")
    screen = screendump.read_ppm(ppm)
    screendump.write_png(screen, png)
    return screen


def q35_screens(firmware, folder):
    failures = []
    monitor = os.path.join(folder, "monitor.sock")
    machine = qemu_machine.Machine(firmware, monitor_path=monitor, extra=["-device", "VGA"])
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    out = os.path.dirname(os.path.abspath(firmware))
    pngs = {"download": os.path.join(out, "recovery-download.png"), "help": os.path.join(out, "recovery-help.png")}
    screens = {}
    for name, line in [("download", "recovery-demo: download screen at 50 %; press a key"),
                       ("help", "recovery-demo: help page; press a key")]:
        seen = machine.read_until(r"^recovery-demo: ", deadline)
        if seen != line:
            failures.append(f"expected {line!r} on the serial console, got {seen!r}")
            break
        screens[name] = take(machine, os.path.join(folder, name + ".ppm"), pngs[name])
        machine.send("x")
    exited = machine.wait_for_exit(deadline)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    lines = machine.lines
    failures += [f"a driver failed: {l!r}" for l in lines if re.match(r"^dispatcher: driver .* returned", l)
                 and "8D3B6E21" not in l]
    order = [m.group(1) for m in (re.match(r"^q35 BDS: driver \d+: ([\w-]+) ", l) for l in lines) if m]
    if "qemu-graphics" not in order or "recovery-notice" not in order or \
            order.index("qemu-graphics") > order.index("recovery-notice"):
        failures.append(f"qemu-graphics and recovery-notice not both running, in that order: {order}")
    if f"q35 BDS: application {APP} returned Success" not in lines:
        failures.append("the demo did not return Success")
    return screens, pngs, qemu_machine.power_off_problems(exited) + failures, stderr


def compare(screens, pngs, host_dir, link):
    failures = []
    host_download = screendump.read_png(os.path.join(host_dir, f"frame-{HOST_DOWNLOAD_FRAME:04}.png"))
    download = screens.get("download")
    if download is not None:
        if (download.width, download.height) != (1440, 900):
            failures.append(f"the q35 screen is {download.width}x{download.height}, not 1440x900")
        box, host_box = box_of(download), box_of(host_download)
        print(f"download dialog: q35 {box}, host {host_box}")
        if box is None:
            failures.append("the q35 download screen is blank")
        elif host_box is None or box[2:] != host_box[2:]:
            failures.append(f"the dialog box is {box[2:]} on q35, {host_box and host_box[2:]} on the host")
        elif box[2] < 200 or box[3] < 100:
            failures.append(f"the dialog box {box} is too small to be the dialog")
        elif crop(download, box) != crop(host_download, host_box):
            failures.append("the q35 download dialog differs from the host's pixel for pixel")
        elif download.pixel(0, 0) != host_download.pixel(0, 0):
            failures.append(f"the page behind the dialog is {download.pixel(0, 0)}, {host_download.pixel(0, 0)} on the host")
    help_page = screens.get("help")
    if help_page is not None:
        host_help = screendump.read_png(os.path.join(host_dir, f"frame-{HOST_HELP_FRAME:04}.png"))
        marked = box_of(help_page)
        if marked is None or marked[2] < 400 or marked[3] < 400:
            failures.append(f"the help page's drawn area {marked} is nearly blank")
        if help_page.pixel(0, 0) != host_help.pixel(0, 0):
            failures.append(f"the help page's background is {help_page.pixel(0, 0)}, {host_help.pixel(0, 0)} on the host")
        for where, png in [("q35", pngs["help"]), ("host", os.path.join(host_dir, f"frame-{HOST_HELP_FRAME:04}.png"))]:
            read = zbar(png)
            print(f"{where} help page QR: {read!r}")
            if read != link:
                failures.append(f"the {where} help page's QR code reads {read!r}, not {link!r}")
    return failures


def main():
    if len(sys.argv) != 6:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    firmware, foundation_boot, fvbuild, manifest, site = sys.argv[1:]
    if not os.path.exists(firmware):
        print(f"recovery_boot_test.py: {firmware} missing; build it with "
              f"cmake --build --preset host --target qemu-firmware", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="qemu-recovery-") as folder:
        host_dir, failures = host_frames(foundation_boot, fvbuild, manifest, folder)
        screens, pngs, q35_failures, stderr = q35_screens(firmware, folder)
        failures += q35_failures
        if host_dir is not None:
            failures += compare(screens, pngs, host_dir, support_link(site))
    print(f"q35 screens: {pngs['download']}, {pngs['help']}")
    return qemu_machine.report(failures, stderr, "qemu recovery screens: the download dialog is the host's pixel for "
                               "pixel, the help page's QR reads as the support link")


if __name__ == "__main__":
    sys.exit(main())
