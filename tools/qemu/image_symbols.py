"""Names the function of an address in an image the q35 machine loaded,
from the image's debug file (the full copy the firmware build keeps in
its debug/ folders), as the host's fault report does
(platform/host/ImageSymbols.cpp); and follows the foundation's exception
dump on the serial console to say where the fault is."""
import os
import re
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def debug_folders():
    """Where images' debug files are: FW_IMAGE_SYMBOLS (':'-separated) or
    the firmware build's debug folders, as the host's fault report."""
    listed = os.environ.get("FW_IMAGE_SYMBOLS")
    if listed:
        return [f for f in listed.split(":") if f]
    return [os.path.join(REPO, "build", "firmware", folder, "debug") for folder in ("images", "test-images", "qemu")]


def pe_headers(data):
    """{image_base, size, entry, stamp} of a PE32+ image's headers, or None."""
    import struct
    try:
        if data[:2] != b"MZ":
            return None
        nt = struct.unpack_from("<I", data, 0x3C)[0]
        if data[nt:nt + 4] != b"PE\0\0" or struct.unpack_from("<H", data, nt + 24)[0] != 0x20B:
            return None
        stamp = struct.unpack_from("<I", data, nt + 8)[0]
        entry = struct.unpack_from("<I", data, nt + 24 + 16)[0]
        image_base = struct.unpack_from("<Q", data, nt + 24 + 24)[0]
        size = struct.unpack_from("<I", data, nt + 24 + 56)[0]
        alignment = struct.unpack_from("<I", data, nt + 24 + 32)[0]
        count = struct.unpack_from("<H", data, nt + 6)[0]
        table = nt + 24 + struct.unpack_from("<H", data, nt + 20)[0]
        loaded = 0
        for i in range(count):
            name, vsize, rva = struct.unpack_from("<8sII", data, table + i * 40)
            # DWARF sections (long names, "/N") are not in the stripped copy.
            if not name.startswith(b"/") and not name.startswith(b".debug"):
                loaded = max(loaded, rva + vsize)
    except struct.error:
        return None
    loaded = (loaded + alignment - 1) // alignment * alignment if alignment else loaded
    # size: the image as the volume's stripped copy loads (without DWARF).
    return {"image_base": image_base, "size": min(size, loaded), "entry": entry, "stamp": stamp}


def debug_file_headers(path):
    try:
        with open(path, "rb") as f:
            return pe_headers(f.read(4096))
    except OSError:
        return None


def debug_files():
    for folder in debug_folders():
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                if name.lower().endswith(".efi"):
                    yield os.path.join(folder, name)


def symbolize(path, address):
    """"Function (file:line)" for `address` (a link-time address) of the
    debug file `path`: llvm-symbolizer, then llvm-dwarfdump --lookup, as the
    host's fault report (platform/host/ImageSymbols.cpp); "" when unknown."""
    try:
        out = subprocess.run(["llvm-symbolizer", "--inlining", "--relativenames", "--obj=" + path, "0x%x" % address],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/",
                             timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        out = ""
    lines = [l for l in out.splitlines() if l.strip()]
    # With inlining the last pair is the function the code belongs to.
    if len(lines) >= 2 and lines[-2] != "??":
        where = re.sub(r":\d+$", "", lines[-1]) if lines[-1].count(":") >= 2 else lines[-1]
        return "%s (%s)" % (lines[-2], where) if not where.startswith("??") else lines[-2]
    try:
        out = subprocess.run(["llvm-dwarfdump", "--lookup=0x%x" % address, path], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return ""
    names = re.findall(r'DW_AT_name\s+\("([^"]+)"\)', out)
    line = re.search(r"Line info: file '([^']+)', line (\d+)", out)
    if not names:
        return ""
    return "%s (%s:%s)" % (names[-1], line.group(1), line.group(2)) if line else names[-1]


class FaultAnnotator:
    """Follows the foundation's exception dump on the serial console and,
    after its image lines, says which function of which image the RIP is in
    (the image's debug file found by its size and entry point)."""
    RIP_LINE = re.compile(r"^!!!! RIP is at offset ([0-9A-F]+) of the image at ([0-9A-F]+) "
                          r"\(size ([0-9A-F]+), entry point ([0-9A-F]+)\) !!!!$")

    def __init__(self):
        self.pending = None

    def feed(self, line):
        """The lines to put before `line`."""
        m = self.RIP_LINE.match(line)
        if m:
            before = self.flush()
            self.pending = {"offset": int(m.group(1), 16), "base": int(m.group(2), 16), "size": int(m.group(3), 16),
                            "entry": int(m.group(4), 16), "name": None}
            return before
        if self.pending is not None and line.startswith("!!!! Image"):
            named = re.match(r"^!!!! Image: (.*) !!!!$", line)
            if named:
                self.pending["name"] = os.path.splitext(os.path.basename(named.group(1).replace("\\", "/")))[0]
            return []
        return self.flush()

    def flush(self):
        """The annotation of the dump seen, once its lines are over (or the
        console went quiet after it)."""
        fault, self.pending = self.pending, None
        if fault is None:
            return []
        return [self.describe(fault)]

    @staticmethod
    def describe(fault):
        entry_rva = fault["entry"] - fault["base"]
        matches = [p for p in debug_files()
                   if (lambda h: h is not None and h["size"] == fault["size"] and h["entry"] == entry_rva)(
                       debug_file_headers(p))]
        if fault["name"]:
            named = [p for p in matches if os.path.splitext(os.path.basename(p))[0] == fault["name"]]
            matches = named or matches
        if not matches:
            return ("qemu_machine: the fault is at offset 0x%x of an image with no debug file in %s"
                    % (fault["offset"], ":".join(debug_folders())))
        path = matches[0]
        where = symbolize(path, debug_file_headers(path)["image_base"] + fault["offset"])
        return "qemu_machine: the fault is at offset 0x%x of %s%s" % (
            fault["offset"], os.path.basename(path), ", in " + where if where else " (no symbol there)")
