// Processor exceptions of image code on the host. A fault of code in the
// arena that is no emulated instruction (invalid opcode, divide error, page
// fault, general protection, breakpoint, debug trap) is what a processor
// exception is on hardware: the signal's ucontext becomes the
// EFI_SYSTEM_CONTEXT_X64 the foundation's common entry would have built,
// and the foundation's ExceptionDispatcher runs on it.
//
// - When the dispatcher returns (a HOOK_BEFORE or HOOK_AFTER vector), the
//   possibly changed context is written back into the ucontext and the
//   image goes on from it; for HOOK_BEFORE the previous phase's handler is
//   entered first with the processor's interrupt frame on the interrupted
//   stack, as the common entry does, and its `iretq` is carried out by the
//   machine-fault handler; for HOOK_AFTER the previous handler runs from
//   the hook-after code and the vector is entered again when it returns.
// - When it does not (an unhandled exception: dump, then the dead loop),
//   the fault stays recorded here and the harness that regains control at
//   the dead loop reports it.
#pragma once

#include <signal.h>
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>

#include "uefi/protocol/DebugSupport.h"

namespace hostglue {

// An exception raised by image code.
struct FirmwareFault {
  int Signal = 0;
  uint32_t Vector = 0;
  uint64_t Rip = 0;
  uint64_t Address = 0;    // the fault address (CR2 of a page fault)
  uint64_t ErrorCode = 0;  // as pushed by the processor; 0 for vectors without one
  size_t SerialMark = 0;   // length of the legacy UART's output when it was raised
};

// The exception vector a fault signal stands for (Linux's trap number
// where it gives one).
uint32_t ExceptionVectorOf(int signal, const siginfo_t* info, const ucontext_t* context);
// The saved context of the common entry, from the signal's ucontext and the
// simulated machine (segments, control, debug and descriptor-table
// registers; CR2 becomes the fault address of a page fault).
void ContextFromSignal(uint32_t vector, const siginfo_t* info, const ucontext_t* signal,
                       EFI_SYSTEM_CONTEXT_X64* context);
// Writes a context back: general registers, RIP, RSP, flags (the interrupt
// flag goes to the simulated machine), the FPU/SSE state, and the segment
// and control registers of the simulated machine.
void ResumeFromContext(const EFI_SYSTEM_CONTEXT_X64& context, ucontext_t* signal);

// Runs the foundation's dispatcher for a fault of image code. Returns only
// when the dispatcher returned; the ucontext then holds where to go on.
void RaiseImageException(int signal, siginfo_t* info, ucontext_t* context);

// `int n` of image code (`length` bytes at RIP): at privilege 0 it enters
// vector n through its gate, which a process may not do. Vectors from 32 up
// are ignored by the dispatcher and the image goes on after the instruction.
void RaiseSoftwareInterrupt(uint8_t vector, unsigned length, ucontext_t* context);

// The two steps of a HOOK_AFTER vector the host exception entry leaves to
// the harness (support/cpu/host/ExceptionStubs.cpp): entering the previous
// handler, and entering the vector again when it returns. True when the
// fault was one of them.
bool ContinueHookAfter(int signal, ucontext_t* context);

// The exception the dispatcher did not return from since the last
// ForgetUnhandledFault(), or NULL.
const FirmwareFault* UnhandledFault();
void ForgetUnhandledFault();

// How many exceptions were raised for image code (tests).
uint64_t RaisedExceptions();

}  // namespace hostglue
