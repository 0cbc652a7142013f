// Processor primitives. Every access to the processor goes through this
// interface; nothing outside support/ uses instructions directly.
//
// Two backends implement it: support/cpu/firmware (real instructions, used by
// the PE images) and support/cpu/host (a simulated machine whose ports and
// registers are served by scriptable device models, see SimMachine.h).
#pragma once

#include "uefi/Base.h"

// --- Stack context ----------------------------------------------------------
// Callee-saved state of the Microsoft x64 convention, enough to make a saved
// call return a second time (the mechanism behind StartImage and Exit).
struct alignas(16) StackContext {
  UINT64 Rbx, Rsp, Rbp, Rdi, Rsi, R12, R13, R14, R15, Rip;
  UINT32 Mxcsr;
  UINT32 Reserved;
  UINT64 Ssp;               // shadow-stack pointer, 0 when shadow stacks are off
  UINT8 Xmm[10][16];        // XMM6..XMM15
};
static_assert(sizeof(StackContext) % 16 == 0);

extern "C" {
// Returns 0 when called; returns again with `value` when ResumeStackContext
// is called on the same context. The saving frame must still be live.
__attribute__((returns_twice)) UINTN EFIAPI SaveStackContext(StackContext* context);
// Makes SaveStackContext(context) return `value`; `value` must not be 0.
[[noreturn]] VOID EFIAPI ResumeStackContext(StackContext* context, UINTN value);
}

// --- Hints and time ---------------------------------------------------------
void CpuPause();
[[noreturn]] void CpuDeadLoop();
UINT64 ReadTsc();

// --- Identification -----------------------------------------------------------
struct CpuIdResult {
  UINT32 Eax, Ebx, Ecx, Edx;
};
CpuIdResult CpuId(UINT32 leaf);
CpuIdResult CpuIdEx(UINT32 leaf, UINT32 subLeaf);

// --- Control, debug and segment registers ------------------------------------
UINT64 ReadCr0();
UINT64 ReadCr2();
UINT64 ReadCr3();
void WriteCr3(UINT64 value);
UINT64 ReadCr4();
UINT64 ReadDr(unsigned index);  // DR0..DR7 (4 and 5 read as 6 and 7)
UINT16 ReadCs();
UINT16 ReadSegment(unsigned index);  // 0 ES, 1 CS, 2 SS, 3 DS, 4 FS, 5 GS

// Clear or set CR0.CD (NW always cleared), writing the caches back.
void DisableCaching();
void EnableCaching();

// --- Flags and interrupts -----------------------------------------------------
inline constexpr UINT64 kFlagsInterruptEnable = 1u << 9;
UINT64 ReadFlags();
void EnableInterrupts();
void DisableInterrupts();
bool InterruptsEnabled();
// Disables interrupts and returns whether they were enabled before.
bool SaveAndDisableInterrupts();
void RestoreInterrupts(bool wereEnabled);

// --- Descriptor tables --------------------------------------------------------
#pragma pack(push, 1)
struct DescriptorTableRegister {
  UINT16 Limit;
  UINT64 Base;
};
#pragma pack(pop)
static_assert(sizeof(DescriptorTableRegister) == 10);
DescriptorTableRegister ReadIdtr();
void WriteIdtr(const DescriptorTableRegister& idtr);
DescriptorTableRegister ReadGdtr();

// --- Model-specific registers -------------------------------------------------
UINT64 ReadMsr(UINT32 index);
void WriteMsr(UINT32 index, UINT64 value);

// --- Port and memory-mapped I/O ---------------------------------------------
UINT8 IoRead8(UINT16 port);
UINT16 IoRead16(UINT16 port);
UINT32 IoRead32(UINT16 port);
void IoWrite8(UINT16 port, UINT8 value);
void IoWrite16(UINT16 port, UINT16 value);
void IoWrite32(UINT16 port, UINT32 value);

UINT8 MmioRead8(UINT64 address);
UINT32 MmioRead32(UINT64 address);
void MmioWrite8(UINT64 address, UINT8 value);
void MmioWrite32(UINT64 address, UINT32 value);
