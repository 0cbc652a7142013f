#!/usr/bin/env python3
"""Boots firmware-gop.fd (firmware.fd's volume with the graphics probe as the
boot option) on QEMU q35 (TCG) twice:

- with -device VGA: the graphics driver must find the card and install the
  graphics output with the modes the VRAM allows; the probe's refusals, its
  SetMode to 800x600 and its read-back must come out as expected, and QEMU's
  own screendump of the card, taken while the probe waits for a key, must
  show the probe's picture pixel for pixel (saved as gop-screen.png beside
  the image for people to look at);
- without it: the driver must say there is no card, the probe must find no
  graphics output, and the BDS must still run it and power off.
"""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tools", "qemu"))
import qemu_machine  # noqa: E402
import screendump  # noqa: E402

TIME_LIMIT_SECONDS = 120  # a bound on a hung boot, not a measurement
APP = qemu_machine.APP_FILE_GUID.upper()

# What the probe draws (GraphicsProbe.cpp), as (red, green, blue).
WIDTH, HEIGHT = 800, 600
BACKGROUND = (0x10, 0x20, 0x40)
BOXES = [((50, 40, 200, 100), (0xFF, 0, 0)), ((300, 40, 200, 100), (0, 0xFF, 0)), ((550, 40, 200, 100), (0, 0, 0xFF))]
PATTERN_SOURCE = (20, 30)
PATTERN_TARGET = (50, 200, 256, 150)
COPY_TARGET = (500, 400)  # of the red box
# 16 MiB of VRAM (QEMU's default) holds every mode the driver offers.
MODES = [(640, 480), (800, 600), (1024, 768), (1280, 720), (1280, 1024), (1440, 900), (1920, 1080)]


def inside(x, y, rect):
    rx, ry, rw, rh = rect
    return rx <= x < rx + rw and ry <= y < ry + rh


def expected_pixel(x, y):
    tx, ty, _, _ = PATTERN_TARGET
    if inside(x, y, PATTERN_TARGET):
        # The buffer's pixel (x, y) is blue x, green y, red 0x80.
        return (0x80, (y - ty + PATTERN_SOURCE[1]) & 0xFF, (x - tx + PATTERN_SOURCE[0]) & 0xFF)
    red_rect, red = BOXES[0]
    if inside(x, y, (COPY_TARGET[0], COPY_TARGET[1], red_rect[2], red_rect[3])):
        return red
    for rect, colour in BOXES:
        if inside(x, y, rect):
            return colour
    return BACKGROUND


def screen_problems(screen):
    if (screen.width, screen.height) != (WIDTH, HEIGHT):
        return [f"QEMU shows {screen.width}x{screen.height}, not the {WIDTH}x{HEIGHT} the probe set"]
    wrong = []
    for y in range(HEIGHT):
        for x in range(WIDTH):
            got = screen.pixel(x, y)
            want = expected_pixel(x, y)
            if got != want:
                wrong.append(f"({x},{y}) is {got}, not {want}")
    if wrong:
        return [f"{len(wrong)} of {WIDTH * HEIGHT} screen pixels differ from the probe's picture, e.g. {wrong[:5]}"]
    return []


def expected_lines(device, framebuffer):
    end = framebuffer + (16 << 20) - 1
    framebuffer = f"{framebuffer:X}"
    lines = [
        "graphics probe: 1 handle(s) with a graphics output",
        "graphics probe: device path node Acpi(0xA0341D0,0x0)",
        f"graphics probe: device path node Pci(0x{device},0x0)",
        f"graphics probe: 7 modes, mode 5 is set: 1440x900, framebuffer {framebuffer}, {1440 * 900 * 4} bytes",
    ]
    lines += [f"graphics probe: mode {i}: {w}x{h}, {w} per scan line, format 1, info 36 bytes"
              for i, (w, h) in enumerate(MODES)]
    lines += [
        "graphics probe: refused: QueryMode past the last mode: Invalid Parameter",
        "graphics probe: refused: SetMode past the last mode: Unsupported",
        "graphics probe: refused: fill one pixel past the right edge: Invalid Parameter",
        "graphics probe: refused: fill one pixel past the bottom: Invalid Parameter",
        "graphics probe: refused: read 16 pixels into a Delta of 15: Invalid Parameter",
        "graphics probe: refused: an operation past the last: Invalid Parameter",
        f"graphics probe: SetMode 1 (800x600): Success; now 800x600, 800 per scan line, {800 * 600 * 4} bytes",
        "graphics probe: after SetMode 0 pixels are not black",
        "graphics probe: drawn: Success",
        "graphics probe: read back 280x130 with a Delta of 1200 bytes: Success, 0 wrong, 0 outside touched",
        "graphics probe: framebuffer pixel inside the blue box 0000FF, before it 102040",
        # Memory-mapped I/O (3), uncached (EFI_MEMORY_UC), allocated to the driver.
        f"graphics probe: framebuffer GCD entry {framebuffer}-{end:X}, type 3, attributes 0x1, owned",
        "graphics probe: press a key to finish",
        "graphics probe: done",
        f"q35 BDS: application {APP} returned Success",
        "q35 BDS: 1 application(s) ran; no boot option left, powering off",
    ]
    return lines


def in_order(lines, wanted):
    positions = []
    for line in wanted:
        if line not in lines:
            return [f"missing on the serial console: {line!r}"]
        positions.append(lines.index(line))
    return [] if positions == sorted(positions) else [f"the lines are out of order: {positions}"]


# The debug output prints hexadecimal in capitals.
DRIVER_LINE = (r"^q35 graphics: standard VGA at PCI 0:([0-9A-F]+)\.0 \(dispi 0xB0C[0-5]\), "
               r"framebuffer ([0-9A-F]+) \(16384 KiB\), 7 modes, 1440x900: Success$")


def with_vga(firmware):
    failures = []
    with tempfile.TemporaryDirectory(prefix="qemu-gop-") as folder:
        monitor = os.path.join(folder, "monitor.sock")
        ppm = os.path.join(folder, "screen.ppm")
        machine = qemu_machine.Machine(firmware, monitor_path=monitor, extra=["-device", "VGA"])
        deadline = time.monotonic() + TIME_LIMIT_SECONDS
        ready = machine.read_until(r"^graphics probe: (press a key to finish|no graphics output)", deadline)
        screen = None
        if ready == "graphics probe: press a key to finish":
            failures += qemu_machine.rom_problems(machine.monitor("info roms"), firmware)
            machine.monitor(f"screendump {ppm}")
            screen = screendump.read_ppm(ppm)
            machine.send("q")
        else:
            failures.append(f"the probe did not get to its picture (last line {ready!r})")
        exited = machine.wait_for_exit(deadline)
        stderr = machine.stop()
    print("\n".join(machine.lines))
    driver = [m for m in (re.match(DRIVER_LINE, line) for line in machine.lines) if m]
    if not driver:
        failures.append(f"no line like {DRIVER_LINE!r}")
    else:
        device, framebuffer = driver[0].group(1), int(driver[0].group(2), 16)
        if framebuffer % (16 << 20) or not 0xC0000000 <= framebuffer < 0xFEC00000 - (16 << 20):
            failures.append(f"framebuffer at {framebuffer:x}: not a 16 MiB-aligned place in the PCI hole")
        failures += in_order(machine.lines, expected_lines(device, framebuffer))
    if screen is not None:
        png = os.path.join(os.path.dirname(os.path.abspath(firmware)), "gop-screen.png")
        screendump.write_png(screen, png)
        print(f"QEMU's screen: {png}")
        failures += screen_problems(screen)
    return qemu_machine.power_off_problems(exited) + failures, stderr


def without_vga(firmware):
    machine = qemu_machine.Machine(firmware)
    exited = machine.wait_for_exit(time.monotonic() + TIME_LIMIT_SECONDS)
    stderr = machine.stop()
    print("\n".join(machine.lines))
    failures = in_order(machine.lines, [
        "q35 graphics: no standard VGA (PCI 1234:1111) on bus 0; no graphics output",
        "DXE start-up 26/27 boot device selection: done",
        f"q35 BDS: starting application {APP}",
        "graphics probe: no graphics output: Not Found",
        f"q35 BDS: application {APP} returned Not Found",
        "q35 BDS: 1 application(s) ran; no boot option left, powering off",
    ])
    return qemu_machine.power_off_problems(exited) + failures, stderr


def main():
    firmware, status = qemu_machine.firmware_argument("gop_boot_test.py", qemu_machine.BUILT_BY_TARGET)
    if firmware is None:
        return status
    failures, stderr = with_vga(firmware)
    absent_failures, absent_stderr = without_vga(firmware)
    failures += [f"without VGA: {f}" for f in absent_failures]
    return qemu_machine.report(failures, stderr + absent_stderr,
                               "qemu graphics: the standard VGA's graphics output shows the probe's picture; "
                               "without the card no graphics output and the BDS still runs")


if __name__ == "__main__":
    sys.exit(main())
