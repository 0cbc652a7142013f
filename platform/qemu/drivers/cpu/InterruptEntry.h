// The processor driver's interrupt entry (InterruptEntry.cpp).
#pragma once

#include <stddef.h>

#include "uefi/Base.h"

inline constexpr UINTN kFirstHookedVector = 32;
inline constexpr UINTN kInterruptStubSize = 16;

// What the common entry leaves on the stack, lowest address first.
struct InterruptRegisters {
  UINT64 R15, R14, R13, R12, R11, R10, R9, R8, Rbp, Rdi, Rsi, Rdx, Rcx, Rbx, Rax;
  UINT64 Vector;
  UINT64 Rip, Cs, Rflags, Rsp, Ss;  // the processor's interrupt frame
};

extern "C" {
// Stub of vector v at CpuInterruptStubs + (v - 32) * 16.
extern const UINT8 CpuInterruptStubs[];
VOID EFIAPI CpuInterruptDispatch(InterruptRegisters* registers);
}
