// Processor context of the UEFI debug-support protocol (x64), as saved by
// the exception entry code.
#pragma once

#include <stddef.h>

#include "uefi/Base.h"

// Fixes the layout of the x64 register record shared with exception entry code, so a moved field
// must move there too. FxSaveState begins at offset 8, and FXSAVE needs a 16-byte aligned target,
// so a record filled directly by it must start 8 bytes past such a boundary.
struct EFI_FX_SAVE_STATE_X64 {
  UINT8 Bytes[512];
};

struct EFI_SYSTEM_CONTEXT_X64 {
  UINT64 ExceptionData;
  EFI_FX_SAVE_STATE_X64 FxSaveState;
  UINT64 Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  UINT64 Cr0, Cr1, Cr2, Cr3, Cr4, Cr8;
  UINT64 Rflags;
  UINT64 Ldtr, Tr;
  UINT64 Gdtr[2];  // base, limit
  UINT64 Idtr[2];  // base, limit
  UINT64 Rip;
  UINT64 Gs, Fs, Es, Ds, Cs, Ss;
  UINT64 Rdi, Rsi, Rbp, Rsp, Rbx, Rdx, Rcx, Rax;
  UINT64 R8, R9, R10, R11, R12, R13, R14, R15;
};
static_assert(sizeof(EFI_SYSTEM_CONTEXT_X64) == 856);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, FxSaveState) == 8);
// 8 bytes of ExceptionData plus the 512-byte FXSAVE area give 520.
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Dr0) == 520);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Cr0) == 568);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rflags) == 616);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gdtr) == 640);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rip) == 672);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Gs) == 680);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, Rdi) == 728);
static_assert(offsetof(EFI_SYSTEM_CONTEXT_X64, R8) == 792);
