// Processor primitives on the real processor (firmware build).
#include "support/Cpu.h"

void CpuPause() { __asm__ volatile("pause"); }

void CpuDeadLoop() {
  for (;;) __asm__ volatile("pause");
}

// RDTSC returns the counter in two 32-bit halves, EDX:EAX. It does not wait for earlier
// instructions to finish, so very short measurements can be blurred.
UINT64 ReadTsc() {
  UINT32 low, high;
  __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
  return (static_cast<UINT64>(high) << 32) | low;
}

// ECX is always loaded, because some leaves select their data by it and would otherwise depend on
// a leftover value.
CpuIdResult CpuIdEx(UINT32 leaf, UINT32 subLeaf) {
  CpuIdResult r;
  __asm__ volatile("cpuid" : "=a"(r.Eax), "=b"(r.Ebx), "=c"(r.Ecx), "=d"(r.Edx) : "a"(leaf), "c"(subLeaf));
  return r;
}

CpuIdResult CpuId(UINT32 leaf) { return CpuIdEx(leaf, 0); }

UINT64 ReadCr0() {
  UINT64 v;
  __asm__ volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}
UINT64 ReadCr2() {
  UINT64 v;
  __asm__ volatile("mov %%cr2, %0" : "=r"(v));
  return v;
}
UINT64 ReadCr3() {
  UINT64 v;
  __asm__ volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
// The code and stack in use must stay mapped by the new tables, as execution continues under them
// at once.
void WriteCr3(UINT64 value) { __asm__ volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }
UINT64 ReadCr4() {
  UINT64 v;
  __asm__ volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}

// Index 4 reads DR6, and 5 or anything above 6 reads DR7. This matches the processor's own aliases
// for DR4 and DR5, without naming those registers, which fault when CR4.DE is set.
UINT64 ReadDr(unsigned index) {
  UINT64 v = 0;
  switch (index) {
    case 0: __asm__ volatile("mov %%dr0, %0" : "=r"(v)); break;
    case 1: __asm__ volatile("mov %%dr1, %0" : "=r"(v)); break;
    case 2: __asm__ volatile("mov %%dr2, %0" : "=r"(v)); break;
    case 3: __asm__ volatile("mov %%dr3, %0" : "=r"(v)); break;
    case 4:
    case 6: __asm__ volatile("mov %%dr6, %0" : "=r"(v)); break;
    default: __asm__ volatile("mov %%dr7, %0" : "=r"(v)); break;
  }
  return v;
}

UINT16 ReadCs() { return ReadSegment(1); }

// The index follows the processor's segment register encoding, ES 0 to GS 5; larger values read GS
// as well.
UINT16 ReadSegment(unsigned index) {
  UINT16 v = 0;
  switch (index) {
    case 0: __asm__ volatile("mov %%es, %0" : "=r"(v)); break;
    case 1: __asm__ volatile("mov %%cs, %0" : "=r"(v)); break;
    case 2: __asm__ volatile("mov %%ss, %0" : "=r"(v)); break;
    case 3: __asm__ volatile("mov %%ds, %0" : "=r"(v)); break;
    case 4: __asm__ volatile("mov %%fs, %0" : "=r"(v)); break;
    default: __asm__ volatile("mov %%gs, %0" : "=r"(v)); break;
  }
  return v;
}

// Sets CD (bit 30) and clears NW (bit 29), since NW without CD is an invalid combination that
// faults. WBINVD comes after the switch, so that lines written back and dropped are not cached
// again.
void DisableCaching() {
  UINT64 cr0 = ReadCr0();
  cr0 = (cr0 | (1ull << 30)) & ~(1ull << 29);
  __asm__ volatile("mov %0, %%cr0\n\twbinvd" : : "r"(cr0) : "memory");
}

// The reverse order: caches are emptied before CD and NW are cleared, so no stale line is in use
// once caching resumes.
void EnableCaching() {
  __asm__ volatile("wbinvd" : : : "memory");
  UINT64 cr0 = ReadCr0() & ~((1ull << 30) | (1ull << 29));
  __asm__ volatile("mov %0, %%cr0" : : "r"(cr0) : "memory");
}

UINT64 ReadFlags() {
  UINT64 v;
  __asm__ volatile("pushfq\n\tpopq %0" : "=r"(v));
  return v;
}
void EnableInterrupts() { __asm__ volatile("sti" : : : "memory"); }
void DisableInterrupts() { __asm__ volatile("cli" : : : "memory"); }
bool InterruptsEnabled() { return (ReadFlags() & kFlagsInterruptEnable) != 0; }

// The flag must be read before CLI clears it. Pass the result to RestoreInterrupts; pairs nest,
// since an inner one sees false and leaves interrupts off.
bool SaveAndDisableInterrupts() {
  bool was = InterruptsEnabled();
  DisableInterrupts();
  return was;
}
void RestoreInterrupts(bool wereEnabled) {
  if (wereEnabled) EnableInterrupts();
}

// SIDT stores 10 bytes, a 16-bit limit followed directly by the 64-bit base, so the structure must
// keep that packed layout.
DescriptorTableRegister ReadIdtr() {
  DescriptorTableRegister r;
  __asm__ volatile("sidt %0" : "=m"(r));
  return r;
}
void WriteIdtr(const DescriptorTableRegister& idtr) { __asm__ volatile("lidt %0" : : "m"(idtr) : "memory"); }
DescriptorTableRegister ReadGdtr() {
  DescriptorTableRegister r;
  __asm__ volatile("sgdt %0" : "=m"(r));
  return r;
}

// The value comes back in EDX:EAX, as with RDTSC. An index the processor does not implement raises
// a general protection fault.
UINT64 ReadMsr(UINT32 index) {
  UINT32 low, high;
  __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
  return (static_cast<UINT64>(high) << 32) | low;
}
void WriteMsr(UINT32 index, UINT64 value) {
  __asm__ volatile("wrmsr" : : "c"(index), "a"(static_cast<UINT32>(value)), "d"(static_cast<UINT32>(value >> 32)));
}

UINT8 IoRead8(UINT16 port) {
  UINT8 v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT16 IoRead16(UINT16 port) {
  UINT16 v;
  __asm__ volatile("inw %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
UINT32 IoRead32(UINT16 port) {
  UINT32 v;
  __asm__ volatile("inl %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
void IoWrite8(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
void IoWrite16(UINT16 port, UINT16 value) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
void IoWrite32(UINT16 port, UINT32 value) { __asm__ volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

// The volatile access keeps the compiler from dropping, merging or caching device reads and
// writes; the address must be mapped as given.
UINT8 MmioRead8(UINT64 address) { return *reinterpret_cast<volatile UINT8*>(address); }
UINT32 MmioRead32(UINT64 address) { return *reinterpret_cast<volatile UINT32*>(address); }
void MmioWrite8(UINT64 address, UINT8 value) { *reinterpret_cast<volatile UINT8*>(address) = value; }
void MmioWrite32(UINT64 address, UINT32 value) { *reinterpret_cast<volatile UINT32*>(address) = value; }
