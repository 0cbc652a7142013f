// Installation of the exception handlers, the dispatcher the common entry
// calls, and the register dump of an unhandled exception.
#include "support/Exceptions.h"

#include "pi/Hob.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"

VectorRecord ExceptionVectors[kExceptionVectorCount];
// Handlers registered per vector; none in this program.
VOID* RegisteredExceptionHandlers[kExceptionVectorCount];
ExceptionData FoundationExceptionData = {kExceptionVectorCount, FALSE, ExceptionVectors, RegisteredExceptionHandlers};
UINT64 DisplayLock = kSpinLockFree;
ExceptionImageFinder FindExceptionImage = nullptr;

// The records the installed handlers use; the assembly of HOOK_AFTER reads
// it too. Null until an installation ran.
extern "C" VectorRecord* InstalledVectorRecords;
VectorRecord* InstalledVectorRecords = nullptr;
// Base of the code-section hook-after stubs of the installed handlers.
UINTN InstalledHookAfterStubs = 0;

namespace {

constexpr const char* kExceptionNames[] = {
    "#DE - Divide Error",
    "#DB - Debug",
    "NMI Interrupt",
    "#BP - Breakpoint",
    "#OF - Overflow",
    "#BR - BOUND Range Exceeded",
    "#UD - Invalid Opcode",
    "#NM - Device Not Available",
    "#DF - Double Fault",
    "Coprocessor Segment Overrun",
    "#TS - Invalid TSS",
    "#NP - Segment Not Present",
    "#SS - Stack Fault Fault",
    "#GP - General Protection",
    "#PF - Page-Fault",
    "Reserved",
    "#MF - x87 FPU Floating-Point Error",
    "#AC - Alignment Check",
    "#MC - Machine-Check",
    "#XM - SIMD floating-point",
    "#VE - Virtualization",
    "#CP - Control Protection",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "Reserved",
    "#VC - VMM Communication",
};
constexpr UINTN kExceptionNameCount = sizeof(kExceptionNames) / sizeof(kExceptionNames[0]);
static_assert(kExceptionNameCount == 30);

constexpr UINTN kFirstInterruptVector = 32;
constexpr UINTN kPageFaultVector = 14;

// Only the handler address and the type change: a stack-table index the
// previous phase chose (for #DF, NMI or #MC, say) stays in force.
void PointGateAt(InterruptGate& gate, UINT64 handler) {
  gate.OffsetLow = static_cast<UINT16>(handler);
  gate.OffsetMiddle = static_cast<UINT16>(handler >> 16);
  gate.OffsetHigh = static_cast<UINT32>(handler >> 32);
  gate.Type = kInterruptGateType;
}

void AcquireSpinLock(UINT64& lock) {
  for (;;) {
    UINT64 expected = kSpinLockFree;
    if (__atomic_compare_exchange_n(&lock, &expected, kSpinLockTaken, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    CpuPause();
  }
}

void ReleaseSpinLock(UINT64& lock) { __atomic_store_n(&lock, kSpinLockFree, __ATOMIC_RELEASE); }

// HOOK_AFTER: the first entry saves the interrupted frame and returns into
// the record's hook-after code, which runs the previous handler and then
// enters this vector again. The re-entry on the same processor finds its
// own lock, puts the interrupted frame back and goes on. Returns true when
// the dispatcher must return at once.
//
// The owner is cleared before the lock is released: a processor that finds
// the lock just taken by another, whose owner is not written yet, must not
// read its own earlier ownership and take the other's frame for its own.
bool EnterHookAfter(UINTN vector, VectorRecord& record, EFI_SYSTEM_CONTEXT_X64& context) {
  const UINT32 self = LocalApicId();
  for (;;) {
    UINT64 expected = kSpinLockFree;
    if (__atomic_compare_exchange_n(&record.Lock, &expected, kSpinLockTaken, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      __atomic_store_n(&record.Owner, self, __ATOMIC_RELAXED);
      record.SavedFrame[kFrameSs] = context.Ss;
      record.SavedFrame[kFrameRsp] = context.Rsp;
      record.SavedFrame[kFrameRflags] = context.Rflags;
      record.SavedFrame[kFrameCs] = context.Cs;
      record.SavedFrame[kFrameRip] = context.Rip;
      record.SavedFrame[kFrameExceptionData] = context.ExceptionData;
      context.Rflags &= ~kFlagsInterruptEnable;
      context.Rip = InstalledHookAfterStubs + vector * kHookAfterEntryStubSize;
      return true;
    }
    if (__atomic_load_n(&record.Owner, __ATOMIC_RELAXED) == self) {
      context.Ss = record.SavedFrame[kFrameSs];
      context.Rsp = record.SavedFrame[kFrameRsp];
      context.Rflags = record.SavedFrame[kFrameRflags];
      context.Cs = record.SavedFrame[kFrameCs];
      context.Rip = record.SavedFrame[kFrameRip];
      context.ExceptionData = record.SavedFrame[kFrameExceptionData];
      __atomic_store_n(&record.Owner, kNoLockOwner, __ATOMIC_RELAXED);
      ReleaseSpinLock(record.Lock);
      return false;
    }
    CpuPause();  // another processor is between its two entries
  }
}

}  // namespace

UINT64 GateHandler(const InterruptGate& gate) {
  return static_cast<UINT64>(gate.OffsetLow) | (static_cast<UINT64>(gate.OffsetMiddle) << 16) |
         (static_cast<UINT64>(gate.OffsetHigh) << 32);
}

bool VectorHasErrorCode(UINTN vector) { return vector < 32 && ((kErrorCodeMask >> vector) & 1) != 0; }

const char* ExceptionName(UINTN vector) { return vector < kExceptionNameCount ? kExceptionNames[vector] : "Reserved"; }

bool InstallExceptionHandling(ExceptionData& data, const ExceptionStubTemplate& stubs) {
  DescriptorTableRegister idtr = ReadIdtr();
  if (idtr.Base == 0 || data.Vectors == nullptr) return false;
  // Never beyond the table the IDT register describes, whatever the caller
  // computed.
  UINTN count = data.VectorCount;
  const UINTN gatesInTable = (static_cast<UINTN>(idtr.Limit) + 1) / sizeof(InterruptGate);
  if (count > gatesInTable) count = gatesInTable;
  if (count > kExceptionVectorCount) count = kExceptionVectorCount;

  auto* gates = reinterpret_cast<InterruptGate*>(idtr.Base);
  const UINT16 codeSegment = ReadCs();
  for (UINTN vector = 0; vector < count; ++vector) {
    InterruptGate& gate = gates[vector];
    VectorRecord& record = data.Vectors[vector];
    gate.Selector = codeSegment;
    switch (record.Attribute) {
      case EFI_VECTOR_HANDOFF_DO_NOT_HOOK: continue;
      case EFI_VECTOR_HANDOFF_HOOK_AFTER: {
        record.Lock = kSpinLockFree;
        record.Owner = kNoLockOwner;
        CopyMemory(record.HookAfterCode, reinterpret_cast<const VOID*>(stubs.HookAfterStub), kHookAfterStubSize);
        const UINT32 number = static_cast<UINT32>(vector);
        CopyMemory(record.HookAfterCode + kHookAfterVectorOffset, &number, sizeof(number));
        record.PreviousHandler = GateHandler(gate);
        break;
      }
      case EFI_VECTOR_HANDOFF_HOOK_BEFORE: record.PreviousHandler = GateHandler(gate); break;
      default: break;
    }
    PointGateAt(gate, stubs.StubBase + vector * stubs.StubSize);
  }
  InstalledVectorRecords = data.Vectors;
  InstalledHookAfterStubs = stubs.HookAfterStubs;
  data.Initialized = TRUE;
  return true;
}

void ResetExceptionHandling() {
  InstalledVectorRecords = nullptr;
  InstalledHookAfterStubs = 0;
  DisplayLock = kSpinLockFree;
  FindExceptionImage = nullptr;
  FoundationExceptionData = {kExceptionVectorCount, FALSE, ExceptionVectors, RegisteredExceptionHandlers};
  ZeroMemory(RegisteredExceptionHandlers, sizeof(RegisteredExceptionHandlers));
}

bool InstallExceptionHandling(ExceptionData& data) { return InstallExceptionHandling(data, ImageExceptionStubs()); }

extern "C" VOID EFIAPI ExceptionDispatcher(UINTN vector, EFI_SYSTEM_CONTEXT_X64* context) {
  auto* frame = reinterpret_cast<ExceptionFrame*>(context);
  UINT32 attribute = kVectorNotHandedOff;
  VectorRecord* record = nullptr;
  if (InstalledVectorRecords != nullptr && vector < kExceptionVectorCount) {
    record = &InstalledVectorRecords[vector];
    attribute = record->Attribute;
  }

  switch (attribute) {
    case EFI_VECTOR_HANDOFF_HOOK_BEFORE:
      frame->HasErrorCode = VectorHasErrorCode(vector) ? 1 : 0;
      frame->PreviousHandler = record->PreviousHandler;
      break;
    case EFI_VECTOR_HANDOFF_HOOK_AFTER:
      if (EnterHookAfter(vector, *record, *context)) return;
      break;
    case kVectorNotHandedOff: break;
    default: CpuDeadLoop();  // a DO_NOT_HOOK gate cannot lead here
  }

  // Unexpected interrupts are ignored.
  if (vector >= kFirstInterruptVector) return;

  AcquireSpinLock(DisplayLock);
  UINT8 flags = DebugOutputFlags();
  if (flags & kDebugLegacyUart) LegacyUartInitialize();
  if (flags & kDebugSerialIoUart) SerialIoUartInitialize();
  ExceptionDump(vector, *context);
  ExceptionImage image{};
  if (FindExceptionImage != nullptr && FindExceptionImage(context->Rip, &image)) {
    PrintExceptionImage(context->Rip, image);
  } else {
    DebugPrint(DEBUG_ERROR, "!!!! Can't find image information. !!!!\n");
  }
  ReleaseSpinLock(DisplayLock);

  if (attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE) return;  // the previous handler runs next
  CpuDeadLoop();
}

void ExceptionDump(UINTN vector, const EFI_SYSTEM_CONTEXT_X64& c) {
  DebugPrint(DEBUG_ERROR, "!!!! X64 Exception Type - %02x(%a)  CPU Apic ID - %08x !!!!\n",
             static_cast<UINT32>(vector), ExceptionName(vector), LocalApicId());
  if (VectorHasErrorCode(vector)) {
    DebugPrint(DEBUG_ERROR, "ExceptionData - %016lx", c.ExceptionData);
    if (vector == kPageFaultVector) {
      const UINT64 e = c.ExceptionData;
      DebugPrint(DEBUG_ERROR, "  I:%x R:%x U:%x W:%x P:%x PK:%x SS:%x SGX:%x", static_cast<UINT32>((e >> 4) & 1),
                 static_cast<UINT32>((e >> 3) & 1), static_cast<UINT32>((e >> 2) & 1),
                 static_cast<UINT32>((e >> 1) & 1), static_cast<UINT32>(e & 1), static_cast<UINT32>((e >> 5) & 1),
                 static_cast<UINT32>((e >> 6) & 1), static_cast<UINT32>((e >> 15) & 1));
    }
    DebugPrint(DEBUG_ERROR, "\n");
  }
  DebugPrint(DEBUG_ERROR, "RIP  - %016lx, CS  - %016lx, RFLAGS - %016lx\n", c.Rip, c.Cs, c.Rflags);
  DebugPrint(DEBUG_ERROR, "RAX  - %016lx, RCX - %016lx, RDX - %016lx\n", c.Rax, c.Rcx, c.Rdx);
  DebugPrint(DEBUG_ERROR, "RBX  - %016lx, RSP - %016lx, RBP - %016lx\n", c.Rbx, c.Rsp, c.Rbp);
  DebugPrint(DEBUG_ERROR, "RSI  - %016lx, RDI - %016lx\n", c.Rsi, c.Rdi);
  DebugPrint(DEBUG_ERROR, "R8   - %016lx, R9  - %016lx, R10 - %016lx\n", c.R8, c.R9, c.R10);
  DebugPrint(DEBUG_ERROR, "R11  - %016lx, R12 - %016lx, R13 - %016lx\n", c.R11, c.R12, c.R13);
  DebugPrint(DEBUG_ERROR, "R14  - %016lx, R15 - %016lx\n", c.R14, c.R15);
  DebugPrint(DEBUG_ERROR, "DS   - %016lx, ES  - %016lx, FS  - %016lx\n", c.Ds, c.Es, c.Fs);
  DebugPrint(DEBUG_ERROR, "GS   - %016lx, SS  - %016lx\n", c.Gs, c.Ss);
  DebugPrint(DEBUG_ERROR, "CR0  - %016lx, CR2 - %016lx, CR3 - %016lx\n", c.Cr0, c.Cr2, c.Cr3);
  DebugPrint(DEBUG_ERROR, "CR4  - %016lx, CR8 - %016lx\n", c.Cr4, c.Cr8);
  DebugPrint(DEBUG_ERROR, "DR0  - %016lx, DR1 - %016lx, DR2 - %016lx\n", c.Dr0, c.Dr1, c.Dr2);
  DebugPrint(DEBUG_ERROR, "DR3  - %016lx, DR6 - %016lx, DR7 - %016lx\n", c.Dr3, c.Dr6, c.Dr7);
  DebugPrint(DEBUG_ERROR, "GDTR - %016lx %016lx, LDTR - %016lx\n", c.Gdtr[0], c.Gdtr[1], c.Ldtr);
  DebugPrint(DEBUG_ERROR, "IDTR - %016lx %016lx,   TR - %016lx\n", c.Idtr[0], c.Idtr[1], c.Tr);
  DebugPrint(DEBUG_ERROR, "FXSAVE_STATE - %016lx\n", reinterpret_cast<UINT64>(&c.FxSaveState));
}

void PrintExceptionImage(UINT64 rip, const ExceptionImage& image) {
  DebugPrint(DEBUG_ERROR, "!!!! RIP is at offset %lx of the image at %016lx (size %lx, entry point %016lx) !!!!\n",
             rip - image.Base, image.Base, image.Size, image.EntryPoint);
  if (image.DebugName != nullptr) DebugPrint(DEBUG_ERROR, "!!!! Image: %a !!!!\n", image.DebugName);
  if (image.FileName != nullptr) DebugPrint(DEBUG_ERROR, "!!!! Image file: %g !!!!\n", image.FileName);
  if (image.PathName != nullptr) DebugPrint(DEBUG_ERROR, "!!!! Image path: %s !!!!\n", image.PathName);
}
