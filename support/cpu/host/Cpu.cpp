// Processor primitives on the simulated machine (host build).
#include <cstdio>
#include <cstdlib>

#include "support/Cpu.h"
#include "support/cpu/host/SimMachine.h"

using sim::Current;

void CpuPause() { ++Current().Pauses; }

// A harness leaves through OnDeadLoop by switching to its own stack context. If the callback is
// unset or returns, the process aborts, so callers can rely on control not coming back.
void CpuDeadLoop() {
  auto& machine = Current();
  if (machine.OnDeadLoop) machine.OnDeadLoop();
  std::fprintf(stderr, "simulated processor: dead loop reached with no harness to return to\n");
  std::abort();
}

UINT64 ReadTsc() {
  auto& regs = Current().Regs;
  if (regs.HostTsc) return __builtin_ia32_rdtsc();
  // The old value is returned and the counter moves afterwards: from 100 with a step of 10, two
  // reads give 100 and 110. This lets a loop that waits for a later time stamp finish without real
  // time passing, provided the step is not 0.
  UINT64 value = regs.Tsc;
  regs.Tsc += regs.TscPerRead;
  return value;
}

CpuIdResult CpuIdEx(UINT32 leaf, UINT32 subLeaf) { return Current().CpuIdModel(leaf, subLeaf); }
CpuIdResult CpuId(UINT32 leaf) { return CpuIdEx(leaf, 0); }

UINT64 ReadCr0() { return Current().Regs.Cr0; }
UINT64 ReadCr2() { return Current().Regs.Cr2; }
UINT64 ReadCr3() { return Current().Regs.Cr3; }
void WriteCr3(UINT64 value) { Current().Regs.Cr3 = value; }
UINT64 ReadCr4() { return Current().Regs.Cr4; }
UINT64 ReadDr(unsigned index) {
  // Dr4 and Dr5 are aliases of Dr6 and Dr7, as on a processor with debugging extensions off.
  if (index == 4) index = 6;
  if (index == 5) index = 7;
  return Current().Regs.Dr[index & 7];
}
UINT16 ReadCs() { return Current().Regs.Segments[1]; }
UINT16 ReadSegment(unsigned index) { return Current().Regs.Segments[index < 6 ? index : 5]; }

void DisableCaching() {
  auto& regs = Current().Regs;
  // Sets CD (bit 30) and clears NW (bit 29): 0x80000011 becomes 0xC0000011.
  regs.Cr0 = (regs.Cr0 | (1ull << 30)) & ~(1ull << 29);
  regs.CachingEnabled = false;
  ++regs.CacheWriteBacks;
}

void EnableCaching() {
  auto& regs = Current().Regs;
  ++regs.CacheWriteBacks;
  regs.Cr0 &= ~((1ull << 30) | (1ull << 29));
  regs.CachingEnabled = true;
}

UINT64 ReadFlags() { return Current().Regs.Flags; }
void EnableInterrupts() {
  Current().Regs.Flags |= kFlagsInterruptEnable;
  // A tick that waited for the flag is taken now, as a processor would.
  if (sim::TickMaskDepth.load(std::memory_order_relaxed) == 0 && sim::TickUnmasked != nullptr) sim::TickUnmasked();
}
void DisableInterrupts() { Current().Regs.Flags &= ~kFlagsInterruptEnable; }
bool InterruptsEnabled() { return (ReadFlags() & kFlagsInterruptEnable) != 0; }
// Reads the flag before clearing it, and the result belongs to a later RestoreInterrupts. Pairs
// nest: an inner one gets false, so its restore leaves interrupts off until the outer one ends.
bool SaveAndDisableInterrupts() {
  bool was = InterruptsEnabled();
  DisableInterrupts();
  return was;
}
void RestoreInterrupts(bool wereEnabled) {
  if (wereEnabled) EnableInterrupts();
}

DescriptorTableRegister ReadIdtr() { return Current().Regs.Idtr; }
void WriteIdtr(const DescriptorTableRegister& idtr) { Current().Regs.Idtr = idtr; }
DescriptorTableRegister ReadGdtr() { return Current().Regs.Gdtr; }

UINT64 ReadMsr(UINT32 index) {
  auto& msrs = Current().Msrs;
  auto it = msrs.find(index);
  // Looking up with find leaves the map unchanged for an unknown register, which reads as 0.
  // Nothing is allocated, so no TickMask is needed here.
  return it == msrs.end() ? 0 : it->second;
}
void WriteMsr(UINT32 index, UINT64 value) {
  sim::TickMask mask;  // the register map may allocate
  Current().Msrs[index] = value;
}

namespace {
UINT32 PortRead(UINT16 port, unsigned width) {
  sim::TickMask mask;  // device models log and allocate
  auto* device = Current().PortAt(port);
  UINT32 ones = width == 1 ? 0xFF : (width == 2 ? 0xFFFF : 0xFFFFFFFF);
  // The mask trims a device's answer to the access width and doubles as the answer of an empty
  // port, so a 16-bit read there gives 0xFFFF.
  return device ? (device->Read(port, width) & ones) : ones;
}
void PortWrite(UINT16 port, unsigned width, UINT32 value) {
  sim::TickMask mask;
  auto* device = Current().PortAt(port);
  if (device) device->Write(port, width, value);
  else Current().UnclaimedWrites.emplace_back(port, value);
}
}  // namespace

UINT8 IoRead8(UINT16 port) { return static_cast<UINT8>(PortRead(port, 1)); }
UINT16 IoRead16(UINT16 port) { return static_cast<UINT16>(PortRead(port, 2)); }
UINT32 IoRead32(UINT16 port) { return PortRead(port, 4); }
void IoWrite8(UINT16 port, UINT8 value) { PortWrite(port, 1, value); }
void IoWrite16(UINT16 port, UINT16 value) { PortWrite(port, 2, value); }
void IoWrite32(UINT16 port, UINT32 value) { PortWrite(port, 4, value); }

// Memory-mapped registers: a device model if one claims the address,
// otherwise plain host memory (the arena is real memory).
UINT8 MmioRead8(UINT64 address) {
  sim::TickMask mask;
  if (auto* device = Current().MmioAt(address)) return static_cast<UINT8>(device->Read(address, 1));
  // An unclaimed address is dereferenced as it stands, so it must be mapped in the host process; a
  // wrong one faults here instead of reading all ones.
  return *reinterpret_cast<volatile UINT8*>(address);
}
UINT32 MmioRead32(UINT64 address) {
  sim::TickMask mask;
  if (auto* device = Current().MmioAt(address)) return device->Read(address, 4);
  return *reinterpret_cast<volatile UINT32*>(address);
}
void MmioWrite8(UINT64 address, UINT8 value) {
  sim::TickMask mask;
  if (auto* device = Current().MmioAt(address)) return device->Write(address, 1, value);
  *reinterpret_cast<volatile UINT8*>(address) = value;
}
void MmioWrite32(UINT64 address, UINT32 value) {
  sim::TickMask mask;
  if (auto* device = Current().MmioAt(address)) return device->Write(address, 4, value);
  *reinterpret_cast<volatile UINT32*>(address) = value;
}
