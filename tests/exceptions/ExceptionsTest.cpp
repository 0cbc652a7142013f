/*
 * Checks the installation of exception gates and the dispatcher behind them on a simulated
 * machine. A test boots the foundation, often with a vector hand-off list and gates left by a
 * previous phase, then looks at the IDT and the vector records or feeds a made-up register frame
 * to the dispatcher. Results come back through the changed frame, the record's lock and saved
 * frame, the serial text, and whether the processor was stopped. The records and the machine are
 * global, so a boot has to come before any dispatch, and serial text is cleared before it is
 * compared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Startup.h"
#include "support/Cpu.h"
#include "support/Exceptions.h"
#include "support/cpu/host/SimMachine.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT64 kOldHandlerBase = 0xFFFF800012340000ull;
constexpr UINT16 kOldSelector = 0x10;

InterruptGate* Idt() { return reinterpret_cast<InterruptGate*>(sim::Current().Regs.Idtr.Base); }

// The gates a previous phase left: handler kOldHandlerBase + 0x100 * n;
// #DF and #MC run on stacks of their own.
UINT8 PreviousStackIndex(UINT64 vector) { return vector == 8 ? 1 : vector == 18 ? 2 : 0; }
void FillPreviousGates() {
  auto* gates = reinterpret_cast<InterruptGate*>(sim::Current().IdtMemory);
  for (UINT64 v = 0; v < 256; ++v) {
    // A gate holds its handler in three pieces. For vector 14 the address is 0xFFFF800012340E00,
    // stored as 0x0E00, 0x1234 and 0xFFFF8000. Type 0x8F is a trap gate, so a gate left alone can
    // be told from the interrupt gates that the installer writes.
    UINT64 handler = kOldHandlerBase + 0x100 * v;
    gates[v] = {static_cast<UINT16>(handler), kOldSelector, PreviousStackIndex(v), 0x8F,
                static_cast<UINT16>(handler >> 16), static_cast<UINT32>(handler >> 32), 0};
  }
}

// The limit is the table size in bytes less one, and a gate takes 16 bytes: 0xFFF covers 256
// gates, 0x1FF covers 32. The entries need no terminator from the caller, as one is added here.
HostBootOptions WithHandoff(std::vector<std::pair<UINT32, UINT32>> entries, UINT16 idtLimit = 0xFFF) {
  HostBootOptions options;
  options.PrepareMachine = [idtLimit] {
    FillPreviousGates();
    sim::Current().Regs.Idtr.Limit = idtLimit;
  };
  options.AddHobs = [entries](HobBuilder& hobs, const HostArena&) {
    std::vector<EFI_VECTOR_HANDOFF_INFO> info;
    for (auto [vector, attribute] : entries) info.push_back({vector, attribute, {}});
    info.push_back({0, EFI_VECTOR_HANDOFF_LAST_ENTRY, {}});
    hobs.AddGuid(EFI_VECTOR_HANDOFF_INFO_PPI_GUID, info.data(), info.size() * sizeof(info[0]));
  };
  return options;
}

// Runs the dispatcher as the common entry would; returns true when it
// stopped the processor instead of returning.
bool Dispatch(UINTN vector, ExceptionFrame& frame) {
  // Works like setjmp and longjmp. SaveStackContext returns 0 at first and the dispatcher runs; if
  // that reaches the dead loop, the hook resumes here with 1 and the else branch notes the stop.
  // The single static context means that calls must not nest or run on two threads.
  static StackContext resume;
  auto& machine = sim::Current();
  machine.OnDeadLoop = [] { ResumeStackContext(&resume, 1); };
  volatile bool stopped = false;
  if (SaveStackContext(&resume) == 0) {
    ExceptionDispatcher(vector, &frame.Context);
  } else {
    stopped = true;
  }
  // The hook must not outlive this call, because a later dead loop would then resume into a stack
  // frame that has already returned.
  machine.OnDeadLoop = nullptr;
  return stopped;
}

// A context with a distinct value in every dumped register.
ExceptionFrame SampleFrame(UINT64 errorCode) {
  // Fields not set below stay zero, among them PreviousHandler and HasErrorCode, so a test can
  // tell whether the dispatcher filled them in.
  ExceptionFrame f{};
  auto& c = f.Context;
  c.ExceptionData = errorCode;
  c.Rip = 0x40012345;
  c.Cs = 0x38;
  c.Rflags = 0x10246;
  c.Rax = 0x1111111111111111;
  c.Rcx = 0x2222;
  c.Rdx = 0x3333;
  c.Rbx = 0x4444;
  c.Rsp = 0x7FFF0000;
  c.Rbp = 0x7FFF0100;
  c.Rsi = 0x5555;
  c.Rdi = 0x6666;
  c.R8 = 8, c.R9 = 9, c.R10 = 10, c.R11 = 11, c.R12 = 12, c.R13 = 13, c.R14 = 14, c.R15 = 15;
  c.Ds = 0x30, c.Es = 0x31, c.Fs = 0x32, c.Gs = 0x33, c.Ss = 0x34;
  c.Cr0 = 0x80000011, c.Cr2 = 0xDEAD000, c.Cr3 = 0x1000, c.Cr4 = 0x628, c.Cr8 = 0xF;
  c.Dr0 = 0xD0, c.Dr1 = 0xD1, c.Dr2 = 0xD2, c.Dr3 = 0xD3, c.Dr6 = 0xFFFF0FF0, c.Dr7 = 0x400;
  c.Gdtr[0] = 0x7F000, c.Gdtr[1] = 0x47, c.Ldtr = 0;
  c.Idtr[0] = 0x7E000, c.Idtr[1] = 0xFFF, c.Tr = 0x40;
  return f;
}

// Only the FXSAVE line is computed, as it shows an address inside the frame; pass the very frame
// that was dispatched, not a copy. The other values are fixed text and have to change together
// with SampleFrame.
std::string RegisterLines(const ExceptionFrame& frame) {
  char fxsave[64];
  std::snprintf(fxsave, sizeof(fxsave), "FXSAVE_STATE - %016lX\r\n",
                static_cast<unsigned long>(reinterpret_cast<UINT64>(&frame.Context.FxSaveState)));
  return "RIP  - 0000000040012345, CS  - 0000000000000038, RFLAGS - 0000000000010246\r\n"
         "RAX  - 1111111111111111, RCX - 0000000000002222, RDX - 0000000000003333\r\n"
         "RBX  - 0000000000004444, RSP - 000000007FFF0000, RBP - 000000007FFF0100\r\n"
         "RSI  - 0000000000005555, RDI - 0000000000006666\r\n"
         "R8   - 0000000000000008, R9  - 0000000000000009, R10 - 000000000000000A\r\n"
         "R11  - 000000000000000B, R12 - 000000000000000C, R13 - 000000000000000D\r\n"
         "R14  - 000000000000000E, R15 - 000000000000000F\r\n"
         "DS   - 0000000000000030, ES  - 0000000000000031, FS  - 0000000000000032\r\n"
         "GS   - 0000000000000033, SS  - 0000000000000034\r\n"
         "CR0  - 0000000080000011, CR2 - 000000000DEAD000, CR3 - 0000000000001000\r\n"
         "CR4  - 0000000000000628, CR8 - 000000000000000F\r\n"
         "DR0  - 00000000000000D0, DR1 - 00000000000000D1, DR2 - 00000000000000D2\r\n"
         "DR3  - 00000000000000D3, DR6 - 00000000FFFF0FF0, DR7 - 0000000000000400\r\n"
         "GDTR - 000000000007F000 0000000000000047, LDTR - 0000000000000000\r\n"
         "IDTR - 000000000007E000 0000000000000FFF,   TR - 0000000000000040\r\n" +
         std::string(fxsave);
}

TEST(ExceptionDump, UnhandledExceptionsPrintTheirDumpThenStop) {
  struct Case {
    UINTN Vector;
    UINT64 ErrorCode;
    const char* Head;  // the lines before the registers
  };
  // Vectors 13, 14 and 29 come with an error code and get an ExceptionData line; 0, 15 and 31 do
  // not. For the page fault, 0x8007 has bits 0, 1, 2 and 15 set, which print as P:1, W:1, U:1 and
  // SGX:1 with the other flags 0.
  const Case cases[] = {
      {13, 0x1234,
       "!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 !!!!\r\n"
       "ExceptionData - 0000000000001234\r\n"},
      {0, 0, "!!!! X64 Exception Type - 00(#DE - Divide Error)  CPU Apic ID - 00000000 !!!!\r\n"},
      {14, 0x8007,
       "!!!! X64 Exception Type - 0E(#PF - Page-Fault)  CPU Apic ID - 00000000 !!!!\r\n"
       "ExceptionData - 0000000000008007  I:0 R:0 U:1 W:1 P:1 PK:0 SS:0 SGX:1\r\n"},
      {15, 0, "!!!! X64 Exception Type - 0F(Reserved)  CPU Apic ID - 00000000 !!!!\r\n"},
      {31, 0, "!!!! X64 Exception Type - 1F(Reserved)  CPU Apic ID - 00000000 !!!!\r\n"},
      {29, 0x5,
       "!!!! X64 Exception Type - 1D(#VC - VMM Communication)  CPU Apic ID - 00000000 !!!!\r\n"
       "ExceptionData - 0000000000000005\r\n"},
  };
  auto boot = BootFoundation();
  for (const Case& c : cases) {
    SCOPED_TRACE("vector " + std::to_string(c.Vector));
    static ExceptionFrame frame;
    frame = SampleFrame(c.ErrorCode);
    sim::Current().LegacyUart->Output.clear();
    EXPECT_TRUE(Dispatch(c.Vector, frame));
    EXPECT_EQ(boot->Serial(),
              std::string(c.Head) + RegisterLines(frame) + "!!!! Can't find image information. !!!!\r\n");
    // The display lock has to be released before the processor stops, or another processor's dump
    // would wait for it forever.
    EXPECT_EQ(DisplayLock, kSpinLockFree);
  }
}

TEST(ExceptionDump, ShowsTheApicIdOfTheProcessor) {
  auto boot = BootFoundation();
  sim::Current().Apic->Id = 0x2A;
  sim::Current().LegacyUart->Output.clear();
  static ExceptionFrame frame;
  frame = SampleFrame(0);
  EXPECT_TRUE(Dispatch(6, frame));
  // A result of 0 from rfind with start position 0 means that the output begins with this line.
  EXPECT_EQ(boot->Serial().rfind("!!!! X64 Exception Type - 06(#UD - Invalid Opcode)  CPU Apic ID - 0000002A !!!!\r\n", 0),
            0u);
}

TEST(ExceptionInstall, GatesFollowTheHandoffAttributes) {
  auto boot = BootFoundation(WithHandoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE},
                                          {14, EFI_VECTOR_HANDOFF_DO_NOT_HOOK},
                                          {5, EFI_VECTOR_HANDOFF_HOOK_AFTER}}));
  EXPECT_EQ(StartupSteps[1], StepState::Done);
  EXPECT_TRUE(FoundationExceptionData.Initialized);
  const ExceptionStubTemplate stubs = ImageExceptionStubs();
  const UINT16 cs = ReadCs();
  for (UINTN v = 0; v < 256; ++v) {
    SCOPED_TRACE("vector " + std::to_string(v));
    const InterruptGate& gate = Idt()[v];
    // Checked before the vector 14 exception below: even a DO_NOT_HOOK gate gets the current code
    // selector, since the old one belongs to the previous phase, while its handler and type stay.
    EXPECT_EQ(gate.Selector, cs);
    EXPECT_EQ(gate.Ist, PreviousStackIndex(v)) << "the stack-table index is not the installer's";
    if (v == 14) {
      EXPECT_EQ(GateHandler(gate), kOldHandlerBase + 0x100 * 14) << "DO_NOT_HOOK keeps the handler";
      EXPECT_EQ(gate.Type, 0x8F);
      continue;
    }
    // Stubs are 18 bytes apart, so vector 3 enters at StubBase + 54.
    EXPECT_EQ(GateHandler(gate), stubs.StubBase + 18 * v);
    EXPECT_EQ(gate.Type, kInterruptGateType);
  }
  EXPECT_EQ(ExceptionVectors[3].PreviousHandler, kOldHandlerBase + 0x300);
  EXPECT_EQ(ExceptionVectors[5].PreviousHandler, kOldHandlerBase + 0x500);
  EXPECT_EQ(ExceptionVectors[5].Lock, kSpinLockFree);
  EXPECT_EQ(ExceptionVectors[3].Lock, 0xFFFFFFFFFFFFFFFFull) << "only HOOK_AFTER records get a lock";
  // Vector 0 has no hand-off entry, so its old handler is not recorded and the field keeps its
  // all-ones pattern.
  EXPECT_EQ(ExceptionVectors[0].PreviousHandler, 0xFFFFFFFFFFFFFFFFull);

  // The hook-after code is the template with the vector patched in.
  UINT8 expected[kHookAfterStubSize];
  std::memcpy(expected, reinterpret_cast<const void*>(stubs.HookAfterStub), sizeof(expected));
  expected[kHookAfterVectorOffset] = 5;
  EXPECT_EQ(std::memcmp(ExceptionVectors[5].HookAfterCode, expected, sizeof(expected)), 0);
}

TEST(ExceptionInstall, OnlyTheGatesTheIdtLimitAllows) {
  auto boot = BootFoundation(WithHandoff({}, 0x1FF));
  // (0x1FF + 1) / 16 gives 32 gates. Gate 31 is the last one replaced; gate 32 lies past the limit
  // and keeps even its old selector.
  EXPECT_EQ(FoundationExceptionData.VectorCount, 32u);
  const ExceptionStubTemplate stubs = ImageExceptionStubs();
  EXPECT_EQ(GateHandler(Idt()[31]), stubs.StubBase + 18 * 31);
  EXPECT_EQ(GateHandler(Idt()[32]), kOldHandlerBase + 0x100 * 32);
  EXPECT_EQ(Idt()[32].Selector, kOldSelector);
}

TEST(ExceptionInstall, NoTableAtAddressZeroIsWritten) {
  HostBootOptions options;
  // The limit alone looks valid here, so the zero base is what has to stop the installer before it
  // writes a gate.
  options.PrepareMachine = [] { sim::Current().Regs.Idtr = {0xFFF, 0}; };
  auto boot = BootFoundation(options);
  EXPECT_NE(StartupSteps[1], StepState::Done);
  EXPECT_FALSE(FoundationExceptionData.Initialized);
  EXPECT_EQ(StartupSteps[27], StepState::Done) << "start-up goes on without exception handlers";
}

TEST(ExceptionDispatch, HookBeforeDumpsAndHandsOverToThePreviousHandler) {
  auto boot = BootFoundation(WithHandoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE}, {13, EFI_VECTOR_HANDOFF_HOOK_BEFORE}}));
  struct Case {
    UINTN Vector;
    UINT64 HasErrorCode;
  };
  for (Case c : {Case{3, 0}, Case{13, 1}}) {
    static ExceptionFrame frame;
    frame = SampleFrame(0);
    sim::Current().LegacyUart->Output.clear();
    EXPECT_FALSE(Dispatch(c.Vector, frame)) << "vector " << c.Vector;
    // The dispatcher returns instead of stopping and leaves in the frame what the entry code needs
    // to jump on: the old handler, 0xFFFF800012340D00 for vector 13, and whether the processor
    // pushed an error code. It does for 13 and not for 3, which changes the stack layout the old
    // handler expects.
    EXPECT_EQ(frame.PreviousHandler, kOldHandlerBase + 0x100 * c.Vector);
    EXPECT_EQ(frame.HasErrorCode, c.HasErrorCode);
    EXPECT_NE(boot->Serial().find("!!!! X64 Exception Type"), std::string::npos);
  }
}

TEST(ExceptionDispatch, HookAfterRunsThePreviousHandlerFirstThenGoesOn) {
  auto boot = BootFoundation(WithHandoff({{5, EFI_VECTOR_HANDOFF_HOOK_AFTER}, {40, EFI_VECTOR_HANDOFF_HOOK_AFTER}}));
  sim::Current().Apic->Id = 3;
  for (UINTN vector : {5u, 40u}) {
    SCOPED_TRACE("vector " + std::to_string(vector));
    VectorRecord& record = ExceptionVectors[vector];
    static ExceptionFrame frame;
    frame = SampleFrame(0x77);
    // The flag is set for certain at the start, so finding it clear after the first entry shows
    // that the dispatcher cleared it, and finding it set at the end shows that it was restored.
    frame.Context.Rflags = 0x10246 | kFlagsInterruptEnable;
    sim::Current().LegacyUart->Output.clear();

    // First entry: straight back into the vector's hook-after stub,
    // interrupts off.
    EXPECT_FALSE(Dispatch(vector, frame));
    EXPECT_EQ(frame.Context.Rip, ImageExceptionStubs().HookAfterStubs + kHookAfterEntryStubSize * vector);
    EXPECT_EQ(frame.Context.Rflags & kFlagsInterruptEnable, 0u);
    // The lock stays taken between the two entries, because the record holds the only copy of the
    // interrupted RIP and RFLAGS until the second entry puts them back.
    EXPECT_EQ(record.Lock, kSpinLockTaken);
    EXPECT_EQ(record.Owner, 3u);
    EXPECT_EQ(record.SavedFrame[kFrameRip], 0x40012345u);
    EXPECT_EQ(record.SavedFrame[kFrameRflags], 0x10246u | kFlagsInterruptEnable);
    EXPECT_EQ(boot->Serial(), "");

    // Re-entry after the previous handler: the interrupted frame comes back.
    frame.Context.Rip = 0x1;
    frame.Context.Rsp = 0x2;
    frame.Context.ExceptionData = 0;
    bool stopped = Dispatch(vector, frame);
    EXPECT_EQ(record.Lock, kSpinLockFree);
    EXPECT_EQ(frame.Context.Rip, 0x40012345u);
    EXPECT_EQ(frame.Context.Rsp, 0x7FFF0000u);
    EXPECT_EQ(frame.Context.ExceptionData, 0x77u);
    EXPECT_EQ(frame.Context.Rflags, 0x10246u | kFlagsInterruptEnable);
    if (vector < 32) {
      EXPECT_TRUE(stopped) << "an exception still ends in the dump";
      EXPECT_NE(boot->Serial().find("05(#BR - BOUND Range Exceeded)"), std::string::npos);
    } else {
      EXPECT_FALSE(stopped) << "an interrupt returns to the interrupted code";
      EXPECT_EQ(boot->Serial(), "");
    }
  }
}

// Permissions ("r-xp", ...) of the host mapping that holds `address`.
std::string MappingOf(UINT64 address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char perms[8] = {};
    // The end address of a mapping is exclusive. An address in no mapping gives an empty string,
    // on which substr(0, 3) is still valid, so the caller's comparison fails instead of throwing.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &start, &end, perms) == 3 && address >= start && address < end) {
      return perms;
    }
  }
  return "";
}

TEST(ExceptionDispatch, HookAfterReturnsIntoCodeThatStaysExecutableWhenDataIsNot) {
  auto boot = BootFoundation(WithHandoff({{5, EFI_VECTOR_HANDOFF_HOOK_AFTER}, {200, EFI_VECTOR_HANDOFF_HOOK_AFTER}}));
  for (UINTN vector : {5u, 200u}) {
    SCOPED_TRACE("vector " + std::to_string(vector));
    static ExceptionFrame frame;
    frame = SampleFrame(0);
    EXPECT_FALSE(Dispatch(vector, frame));
    // The return lands on code that pushes this vector and jumps on, in an
    // executable mapping that is not writable; the record lies in data.
    auto* code = reinterpret_cast<const UINT8*>(frame.Context.Rip);
    // 0x68 is a push with a 32-bit operand and 0xE9 a relative jump, which starts at byte 5.
    // Vector 200 matters here: the short push sign-extends its byte and would turn 200 into a
    // negative number. The operand starts at an odd offset, hence the memcpy.
    EXPECT_EQ(code[0], 0x68);
    UINT32 pushed = 0;
    std::memcpy(&pushed, code + 1, sizeof(pushed));
    EXPECT_EQ(pushed, vector);
    EXPECT_EQ(code[5], 0xE9);
    const std::string perms = MappingOf(frame.Context.Rip);
    EXPECT_EQ(perms.substr(0, 3), "r-x") << perms;
    EXPECT_EQ(MappingOf(reinterpret_cast<UINT64>(ExceptionVectors[vector].HookAfterCode)).substr(0, 3), "rw-");
    // The second entry, after the previous handler, still returns to the
    // interrupted code.
    EXPECT_EQ(Dispatch(vector, frame), vector < 32);
    EXPECT_EQ(frame.Context.Rip, 0x40012345u);
  }
}

TEST(ExceptionDispatch, HookAfterWaitsForALockAnotherProcessorJustTook) {
  auto boot = BootFoundation(WithHandoff({{40, EFI_VECTOR_HANDOFF_HOOK_AFTER}}));
  auto& machine = sim::Current();
  machine.Apic->Id = 3;
  VectorRecord& record = ExceptionVectors[40];
  // Processor 3 runs one full HOOK_AFTER round trip.
  static ExceptionFrame earlier;
  earlier = SampleFrame(0);
  // The first call saves the frame and takes the lock, the second restores it and frees the lock.
  // Vector 40 is an interrupt, so both calls return and the dead-loop hook of Dispatch is not
  // needed.
  ExceptionDispatcher(40, &earlier.Context);
  ExceptionDispatcher(40, &earlier.Context);
  ASSERT_EQ(record.Lock, kSpinLockFree);

  // Processor 7 has just won the lock and not yet named itself owner when
  // processor 3 takes the same interrupt again: 3 must wait, not take the
  // record's frame for its own.
  record.Lock = kSpinLockTaken;
  const UINT64 pausesBefore = machine.Pauses;
  static ExceptionFrame later;
  later = SampleFrame(0);
  later.Context.Rip = 0x50000;
  std::atomic<bool> done{false};
  std::thread processor3([&] {
    ExceptionDispatcher(40, &later.Context);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for the first sign from the other thread: a pause while it spins on the lock, or its
  // completion if it wrongly went on. The deadline keeps the test from hanging when neither comes.
  while (!done && __atomic_load_n(&machine.Pauses, __ATOMIC_RELAXED) == pausesBefore &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const bool waited = !done;
  __atomic_store_n(&record.Lock, kSpinLockFree, __ATOMIC_RELEASE);  // processor 7 is through
  // The checks below read the frame and the record that the thread writes, so they have to come
  // after the join.
  processor3.join();

  EXPECT_TRUE(waited) << "processor 3 went on while processor 7 held the lock";
  EXPECT_EQ(later.Context.Rip, ImageExceptionStubs().HookAfterStubs + kHookAfterEntryStubSize * 40)
      << "a first entry of its own";
  EXPECT_EQ(record.SavedFrame[kFrameRip], 0x50000u);
  EXPECT_EQ(record.Owner, 3u);
}

TEST(ExceptionDispatch, InterruptsAreIgnoredAndDoNotHookVectorsStop) {
  auto boot = BootFoundation(WithHandoff({{7, EFI_VECTOR_HANDOFF_DO_NOT_HOOK}}));
  static ExceptionFrame frame;
  frame = SampleFrame(0);
  sim::Current().LegacyUart->Output.clear();
  // 32 and 255 are the two ends of the interrupt range: neither prints nor stops. Vector 7 stops
  // as well, but unlike an unhandled exception it prints no dump.
  EXPECT_FALSE(Dispatch(32, frame));
  EXPECT_FALSE(Dispatch(255, frame));
  EXPECT_TRUE(Dispatch(7, frame)) << "a DO_NOT_HOOK gate never leads here";
  EXPECT_EQ(boot->Serial(), "");
}

}  // namespace

namespace {

TEST(ExceptionInstall, ASkippedInstallationForgetsTheEarlierBoot) {
  auto first = BootFoundation(WithHandoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE}}));
  ASSERT_TRUE(FoundationExceptionData.Initialized);
  // Attribute 3 ends the step before anything is installed.
  auto second = BootFoundation(WithHandoff({{3, EFI_VECTOR_HANDOFF_HOOK_BEFORE}, {4, 3}}));
  EXPECT_EQ(StartupSteps[1], StepState::Skipped);
  EXPECT_FALSE(FoundationExceptionData.Initialized);
  EXPECT_EQ(GateHandler(Idt()[3]), kOldHandlerBase + 0x300) << "the fresh machine's gates stay";
  static ExceptionFrame frame;
  frame = SampleFrame(0);
  // With the first boot's HOOK_BEFORE record still in force, this dispatch would return and leave
  // 0xFFFF800012340300 in PreviousHandler. Stopping with the field at zero shows that the record
  // is gone.
  EXPECT_TRUE(Dispatch(3, frame));
  EXPECT_EQ(frame.PreviousHandler, 0u) << "no record of the earlier boot is used";
}

}  // namespace
