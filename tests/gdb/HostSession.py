#!/usr/bin/env python3
"""A GDB session on the host foundation, in batch mode: a volume of fixture
drivers is booted by foundation-boot under GDB with tools/gdb/efi_images.py;
a breakpoint set by function name in a driver that is not loaded yet must
resolve when the image loads, stop there with a backtrace of named frames
down through the foundation to main, a source line, and arguments and
locals printed with values, in the image's frame and the foundation's.

Then the same on the platform volume (platform/host/platform.fvm: the
stand-ins, the boot manager and the two drivers): media-sanitize's entry
point by name, with port I/O and the timer running under GDB.

usage: HostSession.py SOURCE_DIR FOUNDATION_BOOT FVBUILD IMAGE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

source_dir, foundation_boot, fvbuild, image_dir = sys.argv[1:5]

MANIFEST = """
name 1d5a0000-0000-4000-8000-0000000000e0
file driver 1d5a0000-0000-4000-4600-0000000000a0
  section depex TRUE
  section pe32 file {images}/dispatch-arch.efi
file driver 1d5a0000-0000-4000-4600-000000000002
  section depex TRUE
  section compress standard
    section pe32 file {images}/dispatch-driver.efi
  end
"""

failures = []


def check(condition, what, output):
    if not condition:
        failures.append(what)
        sys.stderr.write("FAILED: %s\n" % what)


def gdb_session(commands, volume):
    argv = ["gdb", "-nx", "-batch", "-x", os.path.join(source_dir, "tools", "gdb", "efi_images.py")]
    for command in commands:
        argv += ["-ex", command]
    argv += ["--args", foundation_boot, "--quiet", "--fv", volume]
    result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
    sys.stdout.write(result.stdout)
    return result.stdout


def check_platform(work):
    volume = os.path.join(work, "platform.fv")
    subprocess.run([fvbuild, "build", os.path.join(source_dir, "platform", "host", "platform.fvm"), "-o", volume],
                   check=True)
    output = gdb_session(["set pagination off", "set width 0", "break MediaSanitizeEntry", "run",
                          "echo ==stop\\n", "bt", "echo ==args\\n", "info args", "kill"], volume)
    sections = dict(re.findall(r"==(\w+)\n(.*?)(?===\w+\n|\Z)", output, re.S))
    stop = re.search(r"Breakpoint 1, MediaSanitizeEntry \(ImageHandle=0x[0-9a-f]+, SystemTable=0x[0-9a-f]+\) at "
                     r"\S+drivers/media-sanitize/Entry\.cpp:(\d+)\n(\d+)\t\s*\S", output)
    check(stop is not None and stop.group(1) == stop.group(2),
          "stops at media-sanitize's entry point with its arguments and source line", output)
    names = re.findall(r"^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+) \(", sections.get("stop", ""), re.M)
    for needed in ["MediaSanitizeEntry", "StartImage", "Dispatch", "FoundationMain", "main"]:
        check(needed in names, "the platform backtrace passes through %s: %s" % (needed, names), output)
    check("??" not in sections.get("stop", ""), "every platform frame is named", output)
    check(re.search(r"^ImageHandle = 0x[0-9a-f]+$", sections.get("args", ""), re.M) is not None,
          "media-sanitize's arguments have values", output)


def main():
    work = tempfile.mkdtemp(prefix="gdb-session-")
    try:
        manifest = os.path.join(work, "fixture.fvm")
        with open(manifest, "w") as f:
            f.write(MANIFEST.format(images=image_dir))
        volume = os.path.join(work, "fixture.fv")
        subprocess.run([fvbuild, "build", manifest, "-o", volume], check=True)
        commands = [
            "set pagination off",
            "set width 0",
            "break FixtureEntry",
            "run",
            "echo ==stop1\\n",
            "bt",
            "echo ==args1\\n",
            "info args",
            "echo ==continue\\n",
            "continue",
            "break InstallMultipleProtocolInterfaces",
            "continue",
            "echo ==full\\n",
            "bt full 4",
            "echo ==list\\n",
            "efi-images list",
            "kill",
        ]
        argv = ["gdb", "-nx", "-batch", "-x", os.path.join(source_dir, "tools", "gdb", "efi_images.py")]
        for command in commands:
            argv += ["-ex", command]
        argv += ["--args", foundation_boot, "--quiet", "--fv", volume]
        result = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
        output = result.stdout
        sys.stdout.write(output)
        check_platform(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    sections = dict(re.findall(r"==(\w+)\n(.*?)(?===\w+\n|\Z)", output, re.S))
    stop = re.search(r"Breakpoint 1, FixtureEntry \(image=0x[0-9a-f]+, system=0x[0-9a-f]+\) at (\S+DispatchFixture\.cpp):(\d+)\n(\d+)\t(.+)", output)
    check(stop is not None, "stops at FixtureEntry with its arguments, file and line", output)
    if stop:
        check(stop.group(2) == stop.group(3) and stop.group(4).strip(), "the source line is shown", output)
    frames = re.findall(r"^#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(", sections.get("stop1", ""), re.M)
    names = [name for _, name in frames]
    check(names[:1] == ["FixtureEntry"], "frame 0 is FixtureEntry: %s" % names, output)
    for needed in ["StartImage", "Dispatch", "FoundationMain", "FoundationEntry", "main"]:
        check(needed in names, "the backtrace passes through %s: %s" % (needed, names), output)
    check(names and names[-1] == "main", "the backtrace ends at main: %s" % names, output)
    check("??" not in sections.get("stop1", ""), "every frame is named", output)
    check(re.search(r"^image = 0x[0-9a-f]+$", sections.get("args1", ""), re.M) is not None
          and re.search(r"^system = 0x[0-9a-f]+$", sections.get("args1", ""), re.M) is not None,
          "info args prints both arguments with values", output)
    full = sections.get("full", "")
    in_image = re.search(r"^#1\s+0x[0-9a-f]+ in FixtureEntry \(image=0x[0-9a-f]+.*?\n(.*?)^#2", full, re.M | re.S)
    check(in_image is not None, "the foundation's service was called from FixtureEntry (frame 1)", output)
    if in_image:
        check(re.search(r"record = 0x[0-9a-f]+", in_image.group(1)) is not None, "the image frame's local record has a value", output)
        check(re.search(r"product = \{Data1 = \d+", in_image.group(1)) is not None, "the image frame's local product has a value", output)
    check(re.search(r"in StartImage \(imageHandle=0x[0-9a-f]+.*\n(?:\s+\w+ = .+\n)+", full) is not None,
          "the foundation's StartImage frame prints its locals", output)
    listing = sections.get("list", "")
    for image in ["dispatch-driver.efi", "dispatch-arch.efi"]:
        check(re.search(r"^0x[0-9a-f]+ 0x[0-9a-f]+ \S+/debug/%s$" % re.escape(image), listing, re.M) is not None,
              "%s is loaded from its debug copy" % image, output)
    for bad in ["can't compute CFA", "Backtrace stopped", "Python Exception", "previous frame identical"]:
        check(bad not in output, "no '%s'" % bad, output)
    if failures:
        sys.stderr.write("%d checks failed\n" % len(failures))
        return 1
    print("gdb host session: all checks passed")
    return 0


sys.exit(main())
