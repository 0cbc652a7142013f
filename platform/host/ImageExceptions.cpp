#include "platform/host/ImageExceptions.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/Cpu.h"
#include "support/Exceptions.h"
#include "support/cpu/host/SimMachine.h"

// The host exception entry's hook-after code (support/cpu/host) and the
// records of the installed handlers.
extern "C" const UINT8 HostHookAfterEntry[];
extern "C" const UINT8 HostHookAfterReturn[];
extern "C" VectorRecord* InstalledVectorRecords;

namespace hostglue {
namespace {

constexpr uint32_t kDivideError = 0, kDebug = 1, kBreakpoint = 3, kInvalidOpcode = 6, kStackFault = 12,
                   kGeneralProtection = 13, kPageFault = 14, kFloatingPoint = 16, kAlignmentCheck = 17,
                   kSimdFloatingPoint = 19;
// Error-code bit of a page fault taken at user privilege: the images run at
// privilege 0 on the simulated processor, so it is never set for them.
constexpr uint64_t kPageFaultUser = 1u << 2;
constexpr uint64_t kFlagsTrap = 1u << 8;
// CR4 bits the common entry sets before it saves the control registers
// (debugging extensions, FXSAVE support).
constexpr uint64_t kCr4EntryBits = (1u << 3) | (1u << 9);
// The architectural part of the FXSAVE image; Linux keeps its own
// software words in the bytes after it, which a context never overwrites.
constexpr size_t kFxSaveArchitecturalBytes = 464;
// Segment registers of the simulated machine, in its order.
enum Segment : unsigned { kEs, kCs, kSs, kDs, kFs, kGs };

FirmwareFault Current;
bool Unhandled = false;
uint64_t Raised = 0;

uint64_t Greg(const ucontext_t* c, int index) { return static_cast<uint64_t>(c->uc_mcontext.gregs[index]); }
void SetGreg(ucontext_t* c, int index, uint64_t value) { c->uc_mcontext.gregs[index] = static_cast<greg_t>(value); }

uint32_t FaultVectorOfTrap(uint64_t trap, uint32_t fallback, std::initializer_list<uint32_t> allowed) {
  for (uint32_t vector : allowed) {
    if (trap == vector) return vector;
  }
  return fallback;
}

// The processor's interrupt frame for a handler entered through a gate:
// aligned to 16 bytes, then Ss, Rsp, Rflags, Cs, Rip and the error code
// where the vector has one.
void EnterThroughGate(uint32_t vector, const EFI_SYSTEM_CONTEXT_X64& context, uint64_t handler, ucontext_t* signal) {
  auto* stack = reinterpret_cast<uint64_t*>(context.Rsp & ~0xFull);
  *--stack = context.Ss;
  *--stack = context.Rsp;
  *--stack = context.Rflags;
  *--stack = context.Cs;
  *--stack = context.Rip;
  if (VectorHasErrorCode(vector)) *--stack = context.ExceptionData;
  SetGreg(signal, REG_RSP, reinterpret_cast<uint64_t>(stack));
  SetGreg(signal, REG_RIP, handler);
  // An interrupt gate clears the interrupt and trap flags.
  sim::Current().Regs.Flags &= ~kFlagsInterruptEnable;
  SetGreg(signal, REG_EFL, context.Rflags & ~(kFlagsTrap | kFlagsInterruptEnable));
}

// The dead loop of an unhandled exception with no harness to return to
// (code called outside Boot() and RunUntilHalt()): the run cannot go on,
// so the dump is shown on stderr before the process ends.
[[noreturn]] void EndWithoutHarness() {
  const std::string& serial = sim::Current().LegacyUart->Output;
  if (Current.SerialMark < serial.size()) {
    const std::string dump = serial.substr(Current.SerialMark);
    (void)!write(STDERR_FILENO, dump.data(), dump.size());
  }
  static const char kMessage[] =
      "host harness: an image faulted with no harness to return to (run it under HostBoot::RunUntilHalt)\n";
  (void)!write(STDERR_FILENO, kMessage, sizeof(kMessage) - 1);
  std::abort();
}

}  // namespace

uint32_t ExceptionVectorOf(int signal, const siginfo_t*, const ucontext_t* context) {
  const uint64_t trap = Greg(context, REG_TRAPNO);
  switch (signal) {
    case SIGILL: return kInvalidOpcode;
    case SIGFPE: return FaultVectorOfTrap(trap, kDivideError, {kDivideError, kFloatingPoint, kSimdFloatingPoint});
    case SIGTRAP: return FaultVectorOfTrap(trap, kDebug, {kBreakpoint, kDebug});
    case SIGBUS: return FaultVectorOfTrap(trap, kPageFault, {kStackFault, kGeneralProtection, kAlignmentCheck});
    default: return FaultVectorOfTrap(trap, kGeneralProtection, {kPageFault, kStackFault, kGeneralProtection});
  }
}

void ContextFromSignal(uint32_t vector, const siginfo_t* info, const ucontext_t* signal,
                       EFI_SYSTEM_CONTEXT_X64* context) {
  sim::Registers& regs = sim::Current().Regs;
  std::memset(context, 0, sizeof(*context));
  if (VectorHasErrorCode(vector)) {
    context->ExceptionData = Greg(signal, REG_ERR);
    if (vector == kPageFault) context->ExceptionData &= ~kPageFaultUser;
  }
  if (vector == kPageFault) regs.Cr2 = reinterpret_cast<uint64_t>(info->si_addr);
  if (signal->uc_mcontext.fpregs != nullptr) {
    std::memcpy(context->FxSaveState.Bytes, signal->uc_mcontext.fpregs, sizeof(context->FxSaveState.Bytes));
  }
  regs.Cr4 |= kCr4EntryBits;
  context->Dr0 = regs.Dr[0], context->Dr1 = regs.Dr[1], context->Dr2 = regs.Dr[2], context->Dr3 = regs.Dr[3];
  context->Dr6 = regs.Dr[6], context->Dr7 = regs.Dr[7];
  context->Cr0 = regs.Cr0, context->Cr2 = regs.Cr2, context->Cr3 = regs.Cr3, context->Cr4 = regs.Cr4;
  // The host's flags, with the interrupt flag of the simulated processor.
  context->Rflags = (Greg(signal, REG_EFL) & ~kFlagsInterruptEnable) | (regs.Flags & kFlagsInterruptEnable) | 0x2;
  context->Gdtr[0] = regs.Gdtr.Base, context->Gdtr[1] = regs.Gdtr.Limit;
  context->Idtr[0] = regs.Idtr.Base, context->Idtr[1] = regs.Idtr.Limit;
  context->Rip = Greg(signal, REG_RIP);
  context->Gs = regs.Segments[kGs], context->Fs = regs.Segments[kFs], context->Es = regs.Segments[kEs];
  context->Ds = regs.Segments[kDs], context->Cs = regs.Segments[kCs], context->Ss = regs.Segments[kSs];
  context->Rdi = Greg(signal, REG_RDI), context->Rsi = Greg(signal, REG_RSI), context->Rbp = Greg(signal, REG_RBP);
  context->Rsp = Greg(signal, REG_RSP), context->Rbx = Greg(signal, REG_RBX), context->Rdx = Greg(signal, REG_RDX);
  context->Rcx = Greg(signal, REG_RCX), context->Rax = Greg(signal, REG_RAX);
  context->R8 = Greg(signal, REG_R8), context->R9 = Greg(signal, REG_R9), context->R10 = Greg(signal, REG_R10);
  context->R11 = Greg(signal, REG_R11), context->R12 = Greg(signal, REG_R12), context->R13 = Greg(signal, REG_R13);
  context->R14 = Greg(signal, REG_R14), context->R15 = Greg(signal, REG_R15);
}

void ResumeFromContext(const EFI_SYSTEM_CONTEXT_X64& context, ucontext_t* signal) {
  sim::Registers& regs = sim::Current().Regs;
  if (signal->uc_mcontext.fpregs != nullptr) {
    std::memcpy(signal->uc_mcontext.fpregs, context.FxSaveState.Bytes, kFxSaveArchitecturalBytes);
  }
  regs.Cr0 = context.Cr0, regs.Cr2 = context.Cr2, regs.Cr3 = context.Cr3, regs.Cr4 = context.Cr4;
  regs.Flags = (regs.Flags & ~kFlagsInterruptEnable) | (context.Rflags & kFlagsInterruptEnable);
  SetGreg(signal, REG_EFL, context.Rflags);  // the kernel keeps only what a process may change
  SetGreg(signal, REG_RIP, context.Rip);
  const uint64_t segments[6] = {context.Es, context.Cs, context.Ss, context.Ds, context.Fs, context.Gs};
  for (unsigned i = 0; i < 6; ++i) regs.Segments[i] = static_cast<UINT16>(segments[i]);
  SetGreg(signal, REG_RDI, context.Rdi), SetGreg(signal, REG_RSI, context.Rsi), SetGreg(signal, REG_RBP, context.Rbp);
  SetGreg(signal, REG_RSP, context.Rsp), SetGreg(signal, REG_RBX, context.Rbx), SetGreg(signal, REG_RDX, context.Rdx);
  SetGreg(signal, REG_RCX, context.Rcx), SetGreg(signal, REG_RAX, context.Rax);
  SetGreg(signal, REG_R8, context.R8), SetGreg(signal, REG_R9, context.R9), SetGreg(signal, REG_R10, context.R10);
  SetGreg(signal, REG_R11, context.R11), SetGreg(signal, REG_R12, context.R12), SetGreg(signal, REG_R13, context.R13);
  SetGreg(signal, REG_R14, context.R14), SetGreg(signal, REG_R15, context.R15);
}

namespace {

// The common entry from the dispatcher on: `frame` holds the saved context.
void Dispatch(int signal, uint32_t vector, uint64_t address, ExceptionFrame& frame, ucontext_t* context) {
  ++Raised;

  // A nested exception (raised by a handler of this one) must leave the
  // outer record as it was when it returns.
  const FirmwareFault outer = Current;
  const bool outerUnhandled = Unhandled;
  Current = {signal, vector, frame.Context.Rip, address, frame.Context.ExceptionData,
             sim::Current().LegacyUart->Output.size()};
  Unhandled = true;
  // The processor enters through an interrupt gate: interrupts are off.
  sim::Current().Regs.Flags &= ~kFlagsInterruptEnable;
  const bool noHarness = !sim::Current().OnDeadLoop;
  if (noHarness) sim::Current().OnDeadLoop = [] { EndWithoutHarness(); };
  ExceptionDispatcher(vector, &frame.Context);
  if (noHarness) sim::Current().OnDeadLoop = nullptr;
  Current = outer;
  Unhandled = outerUnhandled;

  ResumeFromContext(frame.Context, context);
  if (frame.PreviousHandler != 0) EnterThroughGate(vector, frame.Context, frame.PreviousHandler, context);
}

// The firmware's hook-after entry, reached with the vector on top of the
// interrupted stack: the processor's frame of the interrupted instruction
// (from the record) goes below it, returning into HostHookAfterReturn with
// the stack at the vector word, and the previous handler runs on it.
void EnterPreviousHandlerAfter(ucontext_t* context) {
  auto* vectorWord = reinterpret_cast<uint64_t*>(Greg(context, REG_RSP));
  const uint64_t vector = *vectorWord;
  const VectorRecord& record = InstalledVectorRecords[vector];
  uint64_t* stack = vectorWord;
  *--stack = record.SavedFrame[kFrameSs];
  *--stack = reinterpret_cast<uint64_t>(vectorWord);
  *--stack = record.SavedFrame[kFrameRflags] & ~kFlagsInterruptEnable;
  *--stack = record.SavedFrame[kFrameCs];
  *--stack = reinterpret_cast<uint64_t>(HostHookAfterReturn);
  if (VectorHasErrorCode(vector)) *--stack = record.SavedFrame[kFrameExceptionData];
  SetGreg(context, REG_RSP, reinterpret_cast<uint64_t>(stack));
  SetGreg(context, REG_RIP, record.PreviousHandler);
}

// The previous handler returned: the vector is entered again. The
// dispatcher puts the interrupted frame back from the record; the fault is
// recorded with it.
void EnterVectorAgain(int signal, ucontext_t* context) {
  const uint64_t vector = *reinterpret_cast<const uint64_t*>(Greg(context, REG_RSP));
  const VectorRecord& record = InstalledVectorRecords[vector];
  ExceptionFrame frame{};
  siginfo_t info{};
  ContextFromSignal(static_cast<uint32_t>(vector), &info, context, &frame.Context);
  frame.Context.Rip = record.SavedFrame[kFrameRip];
  frame.Context.Rsp = record.SavedFrame[kFrameRsp];
  frame.Context.ExceptionData = record.SavedFrame[kFrameExceptionData];
  Dispatch(signal, static_cast<uint32_t>(vector), sim::Current().Regs.Cr2, frame, context);
}

}  // namespace

void RaiseImageException(int signal, siginfo_t* info, ucontext_t* context) {
  const uint32_t vector = ExceptionVectorOf(signal, info, context);
  // The common entry's frame: the context and the two words the dispatcher
  // fills for HOOK_BEFORE.
  ExceptionFrame frame{};
  ContextFromSignal(vector, info, context, &frame.Context);
  Dispatch(signal, vector, reinterpret_cast<uint64_t>(info->si_addr), frame, context);
}

void RaiseSoftwareInterrupt(uint8_t vector, unsigned length, ucontext_t* context) {
  // A trap: the processor reports the instruction after it, and pushes no
  // error code of its own.
  SetGreg(context, REG_RIP, Greg(context, REG_RIP) + length);
  ExceptionFrame frame{};
  siginfo_t info{};
  ContextFromSignal(vector, &info, context, &frame.Context);
  frame.Context.ExceptionData = 0;
  Dispatch(SIGSEGV, vector, 0, frame, context);
}

bool ContinueHookAfter(int signal, ucontext_t* context) {
  if (signal != SIGILL || InstalledVectorRecords == nullptr) return false;
  const uint64_t rip = Greg(context, REG_RIP);
  if (rip == reinterpret_cast<uint64_t>(HostHookAfterEntry)) {
    EnterPreviousHandlerAfter(context);
    return true;
  }
  if (rip == reinterpret_cast<uint64_t>(HostHookAfterReturn)) {
    EnterVectorAgain(signal, context);
    return true;
  }
  return false;
}

const FirmwareFault* UnhandledFault() { return Unhandled ? &Current : nullptr; }

void ForgetUnhandledFault() {
  Unhandled = false;
  Current = {};
}

uint64_t RaisedExceptions() { return Raised; }

}  // namespace hostglue
