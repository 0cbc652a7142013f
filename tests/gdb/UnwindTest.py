#!/usr/bin/env python3
"""The x64 unwind-table unwinder of tools/gdb/efi_images.py on hand-made
frames and on the foundation's exception entry, without GDB: a stand-in `gdb` module serves memory from a dict.
Each case lays out a stack as a prolog leaves it and checks the caller's
registers the unwinder rebuilds.

usage: UnwindTest.py SOURCE_DIR
"""
import struct
import sys
import types

MEMORY = {}


class Inferior:
    def read_memory(self, address, size):
        out = bytearray()
        for a in range(address, address + size):
            if a not in MEMORY:
                raise MemoryError_("no memory at 0x%x" % a)
            out.append(MEMORY[a])
        return bytes(out)


class MemoryError_(Exception):
    pass


def install_fake_gdb():
    gdb = types.ModuleType("gdb")
    gdb.MemoryError = MemoryError_
    gdb.error = RuntimeError
    gdb.GdbError = RuntimeError
    gdb.COMMAND_FILES = 0
    gdb.COMPLETE_FILENAME = 0
    gdb.selected_inferior = lambda: Inferior()

    class Command:
        def __init__(self, *args):
            pass

    class Breakpoint:
        def __init__(self, *args, **kwargs):
            pass

    gdb.Command = Command
    gdb.Breakpoint = Breakpoint
    gdb.parameter = lambda name: None
    gdb.execute = lambda *args, **kwargs: ""
    gdb.write = lambda text: None
    gdb.events = types.SimpleNamespace(exited=types.SimpleNamespace(connect=lambda f: None))
    unwinder = types.ModuleType("gdb.unwinder")

    class Unwinder:
        def __init__(self, name):
            self.name = name

    unwinder.Unwinder = Unwinder
    unwinder.register_unwinder = lambda *args, **kwargs: None
    gdb.unwinder = unwinder
    sys.modules["gdb"] = gdb
    sys.modules["gdb.unwinder"] = unwinder


def poke(address, data):
    for i, b in enumerate(data):
        MEMORY[address + i] = b


def q(address, value):
    poke(address, struct.pack("<Q", value))


def unwind_info(prolog, codes, frame_register=0, frame_offset=0, flags=0, chained=None):
    """codes: [(code offset, op, info, [extra u16 slots])], in table order."""
    slots = []
    for offset, op, info, extra in codes:
        slots.append(offset | ((op | (info << 4)) << 8))
        slots.extend(extra)
    data = bytes([1 | (flags << 3), prolog, len(slots), frame_register | (frame_offset << 4)])
    data += struct.pack("<%dH" % len(slots), *slots)
    if len(slots) % 2:
        data += b"\0\0"
    if chained is not None:
        data += struct.pack("<III", *chained)
    return data


failures = []


def expect(name, got, want):
    if got != want:
        failures.append("%s: got 0x%x, want 0x%x" % (name, got, want))
        print("FAIL %s: got 0x%x, want 0x%x" % (name, got, want))


def main():
    sys.path.insert(0, sys.argv[1] + "/tools/gdb")
    install_fake_gdb()
    import efi_images as e

    # Backtrace names: Microsoft-mangled linkage names of the firmware build
    # become plain qualified names; parameter lists go.
    for mangled, plain in [
        ("?StartImage@@YA_KPEAXPEA_KPEAPEA_S@Z", "StartImage"),
        ("?RunEntryPoint@?A0xFDCE41F3@@YAXPEAUImageRecord@@@Z", "(anonymous namespace)::RunEntryPoint"),
        ("?Boot@HostBoot@@QEAAXXZ", "HostBoot::Boot"),
        ("MediaSanitizeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*)", "MediaSanitizeEntry"),
        ("(anonymous namespace)::Walk(int) const", "(anonymous namespace)::Walk"),
        ("PreDxeEntry()", "PreDxeEntry"),
        ("FoundationMain", "FoundationMain"),
        ("??0Foo@@QEAA@XZ", "??0Foo@@QEAA@XZ"),
    ]:
        got = e.plain_function_name(mangled)
        if got != plain:
            failures.append("plain name of %s: got %s, want %s" % (mangled, got, plain))
            print("FAIL plain name of %s: got %s, want %s" % (mangled, got, plain))

    base = 0x100000
    image = e.LoadedImage(None, base, 0x10000, "fake.efi", None)
    stack = 0x7000000  # S: where the return address of each case sits
    ret = 0xCAFE0000

    def regs(values):
        all_regs = {name: 0x1000 + i for i, name in enumerate(e.REGISTERS)}
        all_regs.update(values)
        return lambda name: all_regs[name]

    def run(case, functions, infos, pc_rva, values, want):
        MEMORY.clear()
        for rva, data in infos.items():
            poke(base + rva, data)
        for address, value in values.get("stack", {}).items():
            q(address, value)
        image.unwind = sorted(functions)
        caller, frame_sp, start = e.unwind_image_frame(image, base + pc_rva, regs(values["regs"]))
        for name, value in want.items():
            expect("%s %s" % (case, name), caller[name], value)

    S = stack
    # push rbp; sub rsp, 0x40; lea rbp, [rsp+0x20]: the frame register
    # rebuilds the stack pointer however far the body moved it.
    run("frame pointer", [(0x1000, 0x1100, 0x2000)],
        {0x2000: unwind_info(10, [(10, e.UWOP_SET_FPREG, 0, []), (5, e.UWOP_ALLOC_SMALL, 7, []),
                                  (1, e.UWOP_PUSH_NONVOL, 5, [])], frame_register=5, frame_offset=2)},
        0x1040, {"regs": {"rsp": S - 0x60, "rbp": S - 0x48 + 0x20}, "stack": {S: ret, S - 8: 0xBBBB}},
        {"rip": ret, "rsp": S + 8, "rbp": 0xBBBB})
    # push rsi; sub rsp, 0x30; mov [rsp+0x28], rbx
    run("saved with mov", [(0x1000, 0x1100, 0x2000)],
        {0x2000: unwind_info(9, [(9, e.UWOP_SAVE_NONVOL, 3, [5]), (5, e.UWOP_ALLOC_SMALL, 5, []),
                                 (1, e.UWOP_PUSH_NONVOL, 6, [])])},
        0x1050, {"regs": {"rsp": S - 0x38}, "stack": {S: ret, S - 8: 0x5151, S - 0x10: 0xB0B0}},
        {"rip": ret, "rsp": S + 8, "rsi": 0x5151, "rbx": 0xB0B0})
    # Stopped inside the prolog, after the push and before the allocation.
    run("inside the prolog", [(0x1000, 0x1100, 0x2000)],
        {0x2000: unwind_info(9, [(9, e.UWOP_SAVE_NONVOL, 3, [5]), (5, e.UWOP_ALLOC_SMALL, 5, []),
                                 (1, e.UWOP_PUSH_NONVOL, 6, [])])},
        0x1001, {"regs": {"rsp": S - 8, "rbx": 0x7777}, "stack": {S: ret, S - 8: 0x5151}},
        {"rip": ret, "rsp": S + 8, "rsi": 0x5151, "rbx": 0x7777})
    # A large allocation (0x1000 bytes) whose table chains to the primary
    # entry's: push rdi there.
    run("chained", [(0x1000, 0x1010, 0x2000), (0x1010, 0x1100, 0x2100)],
        {0x2000: unwind_info(1, [(1, e.UWOP_PUSH_NONVOL, 7, [])]),
         0x2100: unwind_info(0, [(0, e.UWOP_ALLOC_LARGE, 0, [0x1000 // 8])], flags=e.UNW_FLAG_CHAININFO,
                             chained=(0x1000, 0x1010, 0x2000))},
        0x1080, {"regs": {"rsp": S - 8 - 0x1000}, "stack": {S: ret, S - 8: 0xD1D1}},
        {"rip": ret, "rsp": S + 8, "rdi": 0xD1D1})
    # A leaf without a table entry: the return address is on top.
    run("leaf", [(0x1000, 0x1100, 0x2000)], {0x2000: unwind_info(0, [])}, 0x3000,
        {"regs": {"rsp": S}, "stack": {S: ret}}, {"rip": ret, "rsp": S + 8})

    # The exception entry's return from the dispatcher: the interrupted
    # registers come from the saved context above the call's 40 bytes.
    MEMORY.clear()
    pc = base + 0x5000
    poke(pc - 12, e.EXCEPTION_CALL_BEFORE + struct.pack("<i", -0x2000) + e.EXCEPTION_CALL_AFTER)
    rsp = 0x6000000
    context = rsp + 40
    poke(context, bytes(856))
    want = {"rip": 0xF00D, "rsp": 0x7100, "rbp": 0x7200, "rbx": 0xB1, "r12": 0xC12, "r15": 0xC15, "rsi": 0x51}
    for name, value in want.items():
        q(context + e.CONTEXT_OFFSETS[name], value)
    caller, frame_sp, _ = e.unwind_exception_entry(pc, regs({"rsp": rsp}))
    for name, value in want.items():
        expect("exception entry %s" % name, caller[name], value)
    expect("exception entry frame", frame_sp, context)
    # Any other return address is not the exception entry.
    poke(pc + 1, b"\x90")
    if e.unwind_exception_entry(pc, regs({"rsp": rsp})) is not None:
        failures.append("a call not followed by the entry's add rsp, 40 was taken for the exception entry")

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("unwinder: every case gives the caller's registers")
    return 0


sys.exit(main())
