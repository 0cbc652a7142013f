# GDB support for the PE images the DXE foundation loads: finds the loaded
# images the way an external debugger must, loads each image's symbols from
# its debug file at the address it really runs at, keeps them current as
# images come and go, and unwinds through image frames with the images' x64
# unwind tables (.pdata/.xdata).
#
#   gdb -x tools/gdb/efi_images.py --args build/host/platform/foundation-boot --fv build/host/platform.fv
#
# How the images are found:
#   1. EFI_SYSTEM_TABLE_POINTER: scan every 4 MiB boundary of the readable
#      memory for its signature "IBI SYST" with a correct CRC32 over its 24
#      bytes (a CRC of 0 is accepted when the system table it names carries
#      its own signature: the foundation computes the CRC only once a driver
#      has supplied CalculateCrc32).
#   2. The system table's configuration tables: the entry named
#      EFI_DEBUG_IMAGE_INFO_TABLE_GUID is the debug image information table.
#   3. Every normal entry names a loaded-image protocol: ImageBase and
#      ImageSize. The PE headers in memory (time stamp, entry point, code
#      size, section table, CodeView name when there is one) pick the debug
#      file among the files of the search path.
#   4. add-symbol-file <file> -o <ImageBase - the file's link base>: every
#      section at its real load address.
#
# Commands:
#   efi-images [reload]   re-read the table; load new images, drop gone ones
#   efi-images list       what is loaded, where, and from which file
#   efi-symbol-path DIR.. the folders searched for debug files (replaces)
#   efi-pre-dxe ADDRESS [FILE]
#                         on QEMU q35, attached at reset: the pre-DXE image's
#                         symbols at ADDRESS (where the reset block copies
#                         it), and a breakpoint on its PreDxeFoundationPlaced
#                         that loads the foundation's symbols where the
#                         pre-DXE placed it, before the foundation runs (so
#                         DebugImageTableChanged and breakpoints in drivers
#                         resolve from the start)
# A breakpoint on the foundation's DebugImageTableChanged (called after each
# change of the table, with the image placed and relocated) re-reads the
# table without stopping, so pending breakpoints in images resolve as the
# images load.
import os
import re
import struct

import gdb
from gdb.unwinder import Unwinder, register_unwinder

SYSTEM_TABLE_SIGNATURE = b"IBI SYST"
BOUNDARY = 0x400000
DEBUG_IMAGE_INFO_TABLE_GUID = struct.pack("<IHH8B", 0x49152E77, 0x1ADA, 0x4764, 0xB7, 0xA2, 0x7A, 0xFE, 0xFE, 0xD9,
                                          0x5E, 0x8B)
UPDATE_IN_PROGRESS = 1
IMAGE_INFO_TYPE_NORMAL = 1
MAX_SLOTS = 1 << 16
MAX_SCANNED_MAPPING = 1 << 36

_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
search_path = [os.path.join(_root, "build", "firmware", folder, "debug") for folder in ("images", "test-images", "qemu")]


def _read(address, size):
    return bytes(gdb.selected_inferior().read_memory(address, size))


def _try_read(address, size):
    try:
        return _read(address, size)
    except gdb.MemoryError:
        return None


def _u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def _u64(data, offset):
    return struct.unpack_from("<Q", data, offset)[0]


def crc32(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0xEDB88320 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


# ---- PE headers, from a file or from memory --------------------------------

class PeHeaders:
    """What identifies a PE image: the file header, optional header fields and
    section table, plus the directories a debugger needs."""

    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ signature")
        nt = _u32(data, 0x3C)
        if data[nt:nt + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.machine, count, self.timestamp = struct.unpack_from("<HHI", data, nt + 4)
        optional_size = struct.unpack_from("<H", data, nt + 20)[0]
        opt = nt + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic != 0x20B:
            raise ValueError("not PE32+")
        self.size_of_code = _u32(data, opt + 4)
        self.entry = _u32(data, opt + 16)
        self.image_base = _u64(data, opt + 24)
        self.size_of_image = _u32(data, opt + 56)
        directories = opt + 112
        self.exception_rva, self.exception_size = struct.unpack_from("<II", data, directories + 3 * 8)
        self.debug_rva, self.debug_size = struct.unpack_from("<II", data, directories + 6 * 8)
        self.sections = []
        table = opt + optional_size
        for i in range(count):
            name, vsize, rva = struct.unpack_from("<8sII", data, table + i * 40)
            self.sections.append((name.rstrip(b"\0"), rva, vsize))

    def identity(self):
        return (self.machine, self.timestamp, self.entry, self.size_of_code)

    def matches(self, other):
        """True when `other` (the debug file) is this image's: same identity,
        and this image's sections are the first sections of the file."""
        if self.identity() != other.identity() or len(self.sections) > len(other.sections):
            return False
        return all(mine[1:] == theirs[1:] for mine, theirs in zip(self.sections, other.sections))


def _codeview_name(base, headers):
    """The file name in the CodeView record of the image at `base`, or None."""
    if headers.debug_rva == 0:
        return None
    directory = _try_read(base + headers.debug_rva, headers.debug_size)
    if directory is None:
        return None
    for offset in range(0, len(directory) - 27, 28):
        kind, size, rva = struct.unpack_from("<III", directory, offset + 12)
        if kind != 2 or rva == 0 or size < 25:
            continue
        record = _try_read(base + rva, size)
        if record is None or record[:4] != b"RSDS":
            continue
        name = record[24:].split(b"\0")[0].decode("latin-1")
        return os.path.basename(name.replace("\\", "/")) or None
    return None


class DebugFiles:
    """The debug files of the search path, read once each."""

    def __init__(self):
        self.headers = {}

    def candidates(self):
        for folder in search_path:
            if not os.path.isdir(folder):
                continue
            for name in sorted(os.listdir(folder)):
                if name.lower().endswith(".efi"):
                    yield os.path.join(folder, name)

    def headers_of(self, path):
        stamp = os.stat(path).st_mtime
        cached = self.headers.get(path)
        if cached is None or cached[0] != stamp:
            try:
                with open(path, "rb") as f:
                    cached = (stamp, PeHeaders(f.read(4096)))
            except (OSError, ValueError, struct.error):
                cached = (stamp, None)
            self.headers[path] = cached
        return cached[1]

    def find(self, loaded, codeview_name):
        matches = [path for path in self.candidates()
                   if self.headers_of(path) is not None and loaded.matches(self.headers_of(path))]
        if codeview_name:
            stem = os.path.splitext(codeview_name)[0]
            named = [p for p in matches if os.path.splitext(os.path.basename(p))[0] == stem]
            if named:
                return named[0]
        return matches[0] if matches else None


# ---- The tables the foundation publishes ------------------------------------

def _readable_ranges():
    """Where to scan: the process's mappings on a host inferior; the low
    64 GiB of physical memory on a remote target."""
    # A remote target (QEMU's stub) is physical memory; asking it for a
    # process's mappings from within a breakpoint's stop() leaves GDB
    # believing the target runs.
    connection = getattr(gdb.selected_inferior(), "connection", None)
    if connection is not None and connection.type in ("remote", "extended-remote"):
        return [(0, 1 << 36)]
    try:
        text = gdb.execute("info proc mappings", to_string=True)
    except gdb.error:
        return [(0, 1 << 36)]
    ranges = []
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].startswith("0x"):
            try:
                start, end = int(fields[0], 16), int(fields[1], 16)
            except ValueError:
                continue
            # Sanitizer shadow and other reservations of terabytes hold no
            # firmware memory; scanning them would take for ever.
            if end - start <= MAX_SCANNED_MAPPING:
                ranges.append((start, end))
    return ranges or [(0, 1 << 36)]


def find_system_table_pointer():
    """(address of EFI_SYSTEM_TABLE_POINTER, system table address, crc note)
    or None."""
    for start, end in _readable_ranges():
        address = (start + BOUNDARY - 1) & ~(BOUNDARY - 1)
        while address + 24 <= end:
            data = _try_read(address, 24)
            if data is not None and data[:8] == SYSTEM_TABLE_SIGNATURE:
                table = _u64(data, 8)
                stored = _u32(data, 16)
                computed = crc32(data[:16] + b"\0\0\0\0" + data[20:])
                if stored == computed and stored != 0:
                    return address, table, "CRC32 0x%08x correct" % stored
                header = _try_read(table, 8) if table else None
                if stored == 0 and header == SYSTEM_TABLE_SIGNATURE:
                    return address, table, "CRC32 not computed yet (no CalculateCrc32 service)"
            address += BOUNDARY
    return None


def find_debug_image_table(system_table):
    header = _read(system_table, 120)
    if header[:8] != SYSTEM_TABLE_SIGNATURE:
        raise gdb.GdbError("efi-images: no system table at 0x%x" % system_table)
    count, entries = _u64(header, 104), _u64(header, 112)
    if count > 4096:
        raise gdb.GdbError("efi-images: %d configuration tables: not a system table" % count)
    table = _read(entries, count * 24) if count else b""
    for i in range(count):
        if table[i * 24:i * 24 + 16] == DEBUG_IMAGE_INFO_TABLE_GUID:
            return _u64(table, i * 24 + 16)
    return None


def read_loaded_images(info_header_address):
    """[(image handle, ImageBase, ImageSize)] from the debug image table."""
    header = _read(info_header_address, 16)
    status, size, slots = _u32(header, 0), _u32(header, 4), _u64(header, 8)
    if status & UPDATE_IN_PROGRESS:
        gdb.write("efi-images: the foundation is changing the table; read again after it\n")
    images = []
    index = 0
    while len(images) < size and index < MAX_SLOTS and slots:
        entry = _u64(_read(slots + index * 8, 8), 0)
        index += 1
        if entry == 0:
            continue
        normal = _read(entry, 24)
        if _u32(normal, 0) != IMAGE_INFO_TYPE_NORMAL:
            continue
        loaded = _read(_u64(normal, 8), 96)
        images.append((_u64(normal, 16), _u64(loaded, 64), _u64(loaded, 72)))
    return images


# ---- Symbols at the load addresses ------------------------------------------

class LoadedImage:
    def __init__(self, handle, base, size, path, headers, pinned=False):
        self.handle, self.base, self.size, self.path, self.headers = handle, base, size, path, headers
        self.unwind = None  # sorted [(begin, end, unwind info rva)], read on first use
        # Loaded before the table existed (the pre-DXE image, the foundation
        # it placed): kept whatever the table says.
        self.pinned = pinned


class ImageTracker:
    def __init__(self):
        self.files = DebugFiles()
        self.images = {}  # base -> LoadedImage
        self.table = None  # address of EFI_DEBUG_IMAGE_INFO_TABLE_HEADER
        self.quiet_unmatched = set()

    def locate(self):
        found = find_system_table_pointer()
        if found is None:
            return False
        pointer, system_table, note = found
        table = find_debug_image_table(system_table)
        if table is None:
            return False
        if self.table != table:
            gdb.write("efi-images: EFI_SYSTEM_TABLE_POINTER at 0x%x (%s), system table 0x%x, debug image table 0x%x\n"
                      % (pointer, note, system_table, table))
        self.table = table
        return True

    def reload(self, verbose=True):
        if self.table is None and not self.locate():
            if verbose:
                gdb.write("efi-images: no EFI_SYSTEM_TABLE_POINTER yet (the foundation places it at start-up)\n")
            return
        current = {}
        for handle, base, size in read_loaded_images(self.table):
            current[base] = (handle, size)
        for base in [b for b in self.images if b not in current and not self.images[b].pinned]:
            gone = self.images.pop(base)
            self.quiet_unmatched.discard(base)
            if gone.path is None:
                continue
            gdb.execute("remove-symbol-file -a 0x%x" % (base + gone.headers.sections[0][1]), to_string=True)
            if verbose:
                gdb.write("efi-images: unloaded %s from 0x%x\n" % (os.path.basename(gone.path), base))
        for base, (handle, size) in sorted(current.items()):
            if base in self.images:
                continue
            self.add(handle, base, size, verbose)

    def add(self, handle, base, size, verbose):
        data = _try_read(base, 4096)
        try:
            headers = PeHeaders(data) if data else None
        except (ValueError, struct.error):
            headers = None
        if headers is None:
            # The host-built foundation: its symbols are the program's own.
            return
        path = self.files.find(headers, _codeview_name(base, headers))
        if path is None:
            if base not in self.quiet_unmatched:
                self.quiet_unmatched.add(base)
                gdb.write("efi-images: image at 0x%x (stamp 0x%08x, entry +0x%x): no debug file in %s\n"
                          % (base, headers.timestamp, headers.entry, ":".join(search_path)))
            # No symbols, but its frames still unwind through its tables.
            self.images[base] = LoadedImage(handle, base, size, None, headers)
            return
        offset = base - self.files.headers_of(path).image_base
        gdb.execute("add-symbol-file %s -o 0x%x" % (path, offset & 0xFFFFFFFFFFFFFFFF), to_string=True)
        self.images[base] = LoadedImage(handle, base, size, path, headers)
        if verbose:
            gdb.write("efi-images: %s at 0x%x (entry 0x%x)\n" % (os.path.basename(path), base, base + headers.entry))

    def add_file(self, path, base, verbose=True):
        """Symbols of the debug file `path` for an image at `base`, known
        before any table names it (the image need not be in memory yet)."""
        headers = self.files.headers_of(path)
        if headers is None:
            raise gdb.GdbError("efi-images: %s is not a PE32+ image" % path)
        if base in self.images:
            return
        offset = base - headers.image_base
        gdb.execute("add-symbol-file %s -o 0x%x" % (path, offset & 0xFFFFFFFFFFFFFFFF), to_string=True)
        self.images[base] = LoadedImage(None, base, headers.size_of_image, path, headers, pinned=True)
        if verbose:
            gdb.write("efi-images: %s at 0x%x (entry 0x%x)\n" % (os.path.basename(path), base, base + headers.entry))

    def add_placed(self, base, size):
        """The image at `base`, in memory but in no table yet: its debug file
        from its headers."""
        data = _try_read(base, 4096)
        try:
            headers = PeHeaders(data) if data else None
        except (ValueError, struct.error):
            headers = None
        path = self.files.find(headers, _codeview_name(base, headers)) if headers else None
        if path is None:
            gdb.write("efi-images: the image placed at 0x%x has no debug file in %s\n" % (base, ":".join(search_path)))
            return
        self.add_file(path, base)

    def image_at(self, pc):
        for image in self.images.values():
            if image.base <= pc < image.base + image.size:
                return image
        return None

    def forget(self):
        self.images.clear()
        self.table = None


tracker = ImageTracker()


# ---- Unwinding through image frames with .pdata/.xdata ----------------------

UWOP_PUSH_NONVOL, UWOP_ALLOC_LARGE, UWOP_ALLOC_SMALL, UWOP_SET_FPREG = 0, 1, 2, 3
UWOP_SAVE_NONVOL, UWOP_SAVE_NONVOL_FAR, UWOP_EPILOG = 4, 5, 6
UWOP_SAVE_XMM128, UWOP_SAVE_XMM128_FAR, UWOP_PUSH_MACHFRAME = 8, 9, 10
UNW_FLAG_CHAININFO = 4
REGISTERS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
             "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]


def _runtime_functions(image):
    if image.unwind is None:
        entries = []
        h = image.headers
        if h.exception_rva and h.exception_size:
            data = _try_read(image.base + h.exception_rva, h.exception_size) or b""
            for offset in range(0, len(data) - 11, 12):
                entries.append(struct.unpack_from("<III", data, offset))
        image.unwind = sorted(entries)
    return image.unwind


def _function_of(image, rva):
    entries = _runtime_functions(image)
    low, high = 0, len(entries)
    while low < high:
        mid = (low + high) // 2
        begin, end, info = entries[mid]
        if rva < begin:
            high = mid
        elif rva >= end:
            low = mid + 1
        else:
            return entries[mid]
    return None


def unwind_image_frame(image, pc, read_register):
    """(caller registers {name: value}, frame id sp, function start) for a
    frame in `image`, from its unwind table."""
    regs = {name: read_register(name) for name in REGISTERS}
    rva = pc - image.base
    function = _function_of(image, rva)
    if function is None:
        # A leaf without a table entry: the return address is on top.
        rsp = regs["rsp"]
        caller = dict(regs)
        caller["rip"], caller["rsp"] = _u64(_read(rsp, 8), 0), rsp + 8
        return caller, rsp + 8, pc
    begin = function[0]
    saved = {}
    in_prolog_offset = rva - begin
    rsp = regs["rsp"]
    info_rva = function[2]
    machine_frame = None
    first = True
    while True:
        info = _read(image.base + info_rva, 4)
        flags, prolog, count, frame = info[0] >> 3, info[1], info[2], info[3]
        frame_register, frame_offset = frame & 0xF, (frame >> 4) * 16
        codes = _read(image.base + info_rva + 4, count * 2) if count else b""
        # Offsets of saved registers are from the frame's fixed stack base.
        if frame_register != 0 and (not first or in_prolog_offset >= prolog or _fpreg_set(codes, count, in_prolog_offset)):
            base = regs[REGISTERS[frame_register]] - frame_offset
        else:
            base = rsp
        i = 0
        while i < count:
            code_offset, op = codes[i * 2], codes[i * 2 + 1]
            kind, op_info = op & 0xF, op >> 4
            executed = not first or code_offset <= in_prolog_offset
            slots = 1
            if kind == UWOP_PUSH_NONVOL:
                if executed:
                    saved[REGISTERS[op_info]] = _u64(_read(rsp, 8), 0)
                    rsp += 8
            elif kind == UWOP_ALLOC_LARGE:
                if op_info == 0:
                    size, slots = struct.unpack_from("<H", codes, (i + 1) * 2)[0] * 8, 2
                else:
                    size, slots = _u32(codes, (i + 1) * 2), 3
                if executed:
                    rsp += size
            elif kind == UWOP_ALLOC_SMALL:
                if executed:
                    rsp += op_info * 8 + 8
            elif kind == UWOP_SET_FPREG:
                # What the prolog allocated after this point is undone by
                # taking the stack pointer back from the frame register.
                if executed:
                    rsp = regs[REGISTERS[frame_register]] - frame_offset
            elif kind == UWOP_SAVE_NONVOL:
                slots = 2
                if executed:
                    where = base + struct.unpack_from("<H", codes, (i + 1) * 2)[0] * 8
                    saved[REGISTERS[op_info]] = _u64(_read(where, 8), 0)
            elif kind == UWOP_SAVE_NONVOL_FAR:
                slots = 3
                if executed:
                    saved[REGISTERS[op_info]] = _u64(_read(base + _u32(codes, (i + 1) * 2), 8), 0)
            elif kind == UWOP_EPILOG:
                slots = 2
            elif kind == UWOP_SAVE_XMM128:
                slots = 2
            elif kind == UWOP_SAVE_XMM128_FAR:
                slots = 3
            elif kind == UWOP_PUSH_MACHFRAME:
                if executed:
                    machine_frame = rsp + (8 if op_info else 0)
            i += slots
        if machine_frame is not None:
            rip, caller_rsp = _u64(_read(machine_frame, 8), 0), _u64(_read(machine_frame + 24, 8), 0)
            break
        if not flags & UNW_FLAG_CHAININFO:
            rip, caller_rsp = _u64(_read(rsp, 8), 0), rsp + 8
            break
        chained = image.base + info_rva + 4 + ((count + 1) & ~1) * 2
        info_rva = _u32(_read(chained, 12), 8)
        first = False
    # The registers the image did not save are the caller's as they are
    # (a debugger cannot know what it did with the volatile ones).
    caller = dict(regs)
    caller.update(saved)
    caller["rip"], caller["rsp"] = rip, caller_rsp
    return caller, caller_rsp, image.base + begin


def _fpreg_set(codes, count, offset):
    i = 0
    while i < count:
        code_offset, op = codes[i * 2], codes[i * 2 + 1]
        if op & 0xF == UWOP_SET_FPREG:
            return code_offset <= offset
        i += {UWOP_ALLOC_LARGE: 2 if op >> 4 == 0 else 3, UWOP_SAVE_NONVOL: 2, UWOP_SAVE_NONVOL_FAR: 3,
              UWOP_EPILOG: 2, UWOP_SAVE_XMM128: 2, UWOP_SAVE_XMM128_FAR: 3}.get(op & 0xF, 1)
    return False


# The foundation's exception entry (support/cpu/firmware/ExceptionEntry.cpp)
# calls the dispatcher as `mov rdx, rsp; sub rsp, 40; call
# ExceptionDispatcher; add rsp, 40`, with the saved EFI_SYSTEM_CONTEXT_X64
# at rdx. A frame returning there is that entry: its caller is the
# interrupted code, whose registers are in the context.
EXCEPTION_CALL_BEFORE = bytes([0x48, 0x89, 0xE2, 0x48, 0x83, 0xEC, 0x28, 0xE8])
EXCEPTION_CALL_AFTER = bytes([0x48, 0x83, 0xC4, 0x28])
CONTEXT_OFFSETS = {"rip": 672, "rsp": 752, "rbp": 744, "rdi": 728, "rsi": 736, "rbx": 760, "rdx": 768,
                   "rcx": 776, "rax": 784, "r8": 792, "r9": 800, "r10": 808, "r11": 816, "r12": 824,
                   "r13": 832, "r14": 840, "r15": 848}


def unwind_exception_entry(pc, read_register):
    """The interrupted registers when `pc` is the exception entry's return
    from the dispatcher, else None."""
    code = _try_read(pc - 12, 16)
    if code is None or code[:8] != EXCEPTION_CALL_BEFORE or code[12:16] != EXCEPTION_CALL_AFTER:
        return None
    context = read_register("rsp") + 40
    saved = _read(context, 856)
    caller = {name: _u64(saved, offset) for name, offset in CONTEXT_OFFSETS.items()}
    return caller, context, pc


class FrameId:
    def __init__(self, sp, pc):
        self.sp = sp
        self.pc = pc


class PeImageUnwinder(Unwinder):
    def __init__(self):
        super().__init__("efi-pe-x64")

    def __call__(self, pending_frame):
        pc = int(pending_frame.read_register("rip"))
        image = tracker.image_at(pc)
        if image is None:
            return None

        def read_register(name):
            return int(pending_frame.read_register(name)) & 0xFFFFFFFFFFFFFFFF

        try:
            found = unwind_exception_entry(pc, read_register)
            saved, frame_sp, start = found if found else unwind_image_frame(image, pc, read_register)
        except (gdb.MemoryError, struct.error):
            return None
        types = {}
        info = pending_frame.create_unwind_info(FrameId(gdb.Value(frame_sp), gdb.Value(start)))
        for name, value in saved.items():
            if name not in types:
                types[name] = pending_frame.read_register(name).type
            info.add_saved_register(name, gdb.Value(value).cast(types[name]))
        return info


register_unwinder(None, PeImageUnwinder(), replace=True)


# The firmware build's debug files name C++ functions by their linkage
# (Microsoft-mangled) names, which GDB does not demangle: backtraces show
# the plain qualified name instead ("?StartImage@@YA_K..." -> "StartImage"),
# and without a parameter list, as GDB prints the host's frames.
_MS_NAME = re.compile(r"\?([A-Za-z_$][\w$]*)@((?:[^@]+@)*)@")
_PARAMETERS = re.compile(r"^(.*?[\w>~])\(.*\)( const)?$")


def plain_function_name(name):
    if not name:
        return name
    if name.startswith("?"):
        match = _MS_NAME.match(name)
        if not match:
            return name
        scopes = [s for s in match.group(2).split("@") if s]
        scopes = ["(anonymous namespace)" if s.startswith("?A0x") else s for s in reversed(scopes)]
        return "::".join(scopes + [match.group(1)])
    match = _PARAMETERS.match(name)
    return match.group(1) if match else name


def _register_plain_names():
    try:
        from gdb.FrameDecorator import FrameDecorator
    except ImportError:  # a GDB without frame filters keeps its own names
        return

    class PlainNameDecorator(FrameDecorator):
        def function(self):
            name = super().function()
            return plain_function_name(name) if isinstance(name, str) else name

    class PlainNameFilter:
        def __init__(self):
            self.name = "efi-plain-names"
            self.priority = 100
            self.enabled = True

        def filter(self, frames):
            return map(PlainNameDecorator, frames)

    gdb.frame_filters["efi-plain-names"] = PlainNameFilter()


_register_plain_names()


# ---- Commands and the automatic refresh -------------------------------------

class EfiImagesCommand(gdb.Command):
    """efi-images [reload|list]: load the symbols of every image in the debug
    image information table at its load address (reload, the default), or
    list the images loaded so far."""

    def __init__(self):
        super().__init__("efi-images", gdb.COMMAND_FILES)

    def invoke(self, argument, from_tty):
        argument = argument.strip() or "reload"
        if argument == "reload":
            tracker.reload()
        elif argument == "list":
            for base, image in sorted(tracker.images.items()):
                gdb.write("0x%016x 0x%08x %s\n" % (base, image.size, image.path or "(no debug file: unwinds only)"))
        else:
            raise gdb.GdbError("efi-images: say reload or list, not '%s'" % argument)


class EfiSymbolPathCommand(gdb.Command):
    """efi-symbol-path DIR...: the folders searched for images' debug files."""

    def __init__(self):
        super().__init__("efi-symbol-path", gdb.COMMAND_FILES, gdb.COMPLETE_FILENAME)

    def invoke(self, argument, from_tty):
        folders = gdb.string_to_argv(argument)
        if folders:
            search_path[:] = [os.path.abspath(f) for f in folders]
        gdb.write("efi-symbol-path: %s\n" % ":".join(search_path))


class TableChangedBreakpoint(gdb.Breakpoint):
    """Re-reads the debug image table each time the foundation changes it,
    without stopping."""

    def __init__(self):
        super().__init__("DebugImageTableChanged", internal=True)
        self.silent = True

    def stop(self):
        try:
            tracker.reload(verbose=False)
        except gdb.error as error:
            gdb.write("efi-images: %s\n" % error)
        return False


class FoundationPlacedBreakpoint(gdb.Breakpoint):
    """On the pre-DXE's PreDxeFoundationPlaced(base, length): loads the
    foundation's symbols without stopping. Set on the function's first
    instruction, where the arguments are still in rcx and rdx."""

    def __init__(self, address):
        super().__init__("*0x%x" % address, internal=True)
        self.silent = True

    def stop(self):
        try:
            base = int(gdb.parse_and_eval("$rcx")) & 0xFFFFFFFFFFFFFFFF
            size = int(gdb.parse_and_eval("$rdx")) & 0xFFFFFFFFFFFFFFFF
            tracker.add_placed(base, size)
        except gdb.error as error:
            gdb.write("efi-images: %s\n" % error)
        return False


class EfiPreDxeCommand(gdb.Command):
    """efi-pre-dxe ADDRESS [FILE]: the q35 pre-DXE image's symbols at ADDRESS
    (FILE: its debug file, by default qemu-pre-dxe.efi of the search path);
    the foundation's symbols follow when the pre-DXE has placed it."""

    def __init__(self):
        super().__init__("efi-pre-dxe", gdb.COMMAND_FILES)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        if not 1 <= len(words) <= 2:
            raise gdb.GdbError("efi-pre-dxe: say the pre-DXE's load address and, optionally, its debug file")
        base = int(words[0], 0)
        if len(words) == 2:
            path = os.path.abspath(words[1])
        else:
            found = [os.path.join(folder, "qemu-pre-dxe.efi") for folder in search_path]
            found = [p for p in found if os.path.isfile(p)]
            if not found:
                raise gdb.GdbError("efi-pre-dxe: no qemu-pre-dxe.efi in %s; build the firmware preset"
                                   % ":".join(search_path))
            path = found[0]
        tracker.add_file(path, base)
        symbol = gdb.lookup_global_symbol("PreDxeFoundationPlaced")
        address = None
        if symbol is not None:
            address = int(symbol.value().address)
        else:
            minimal = gdb.execute("info address PreDxeFoundationPlaced", to_string=True)
            match = re.search(r"at address (0x[0-9a-f]+)", minimal)
            address = int(match.group(1), 16) if match else None
        if address is None:
            raise gdb.GdbError("efi-pre-dxe: %s has no PreDxeFoundationPlaced" % path)
        FoundationPlacedBreakpoint(address)


def _on_exit(event):
    tracker.forget()


EfiImagesCommand()
EfiSymbolPathCommand()
EfiPreDxeCommand()
# The host emulator carries out the images' port I/O and privileged
# instructions from their faults, and ticks its timer with SIGALRM: let
# those signals through to it without stopping. (A fault it does not
# handle still ends in the foundation's exception dump.)
gdb.execute("handle SIGSEGV SIGILL SIGFPE SIGBUS SIGALRM nostop noprint pass", to_string=True)
gdb.events.exited.connect(_on_exit)
_bp_state = gdb.parameter("breakpoint pending")
gdb.execute("set breakpoint pending on")
TableChangedBreakpoint()
if _bp_state is not None:
    gdb.execute("set breakpoint pending %s" % ("on" if _bp_state else "auto"))
