// LocalApicId: the processor's own APIC ID, for the exception dump and the
// HOOK_AFTER lock owner.
#include "support/Cpu.h"
#include "support/Exceptions.h"

namespace {

constexpr UINT32 kApicBaseMsr = 0x1B;
constexpr UINT64 kApicBaseX2ApicMode = 1ull << 10;
constexpr UINT32 kX2ApicIdMsr = 0x802;
constexpr UINT64 kLegacyApicBase = 0xFEE00000;
constexpr UINT64 kApicIdRegister = 0x20;

// "GenuineIntel" and "IntelTDX    " as CPUID returns them in EBX, EDX, ECX.
constexpr CpuIdResult kIntelVendor = {0, 0x756E6547, 0x6C65746E, 0x49656E69};
constexpr CpuIdResult kTdxGuestSignature = {0, 0x65746E49, 0x20202020, 0x5844546C};
constexpr UINT32 kTdxLeaf = 0x21;

bool SameSignature(const CpuIdResult& a, const CpuIdResult& b) {
  return a.Ebx == b.Ebx && a.Ecx == b.Ecx && a.Edx == b.Edx;
}

bool IsTdxGuest() {
  CpuIdResult vendor = CpuId(0);
  if (!SameSignature(vendor, kIntelVendor) || vendor.Eax < kTdxLeaf) return false;
  return SameSignature(CpuIdEx(kTdxLeaf, 0), kTdxGuestSignature);
}

// The x2APIC registers a TDX guest may still read with the instruction.
bool TdxReadsDirectly(UINT32 index) {
  return index == 0x808 || index == 0x80A || index == 0x80B || (index >= 0x810 && index <= 0x827);
}

UINT64 ReadApicMsr(UINT32 index, bool tdxGuest) {
  return tdxGuest && !TdxReadsDirectly(index) ? GuestHypervisorReadMsr(index) : ReadMsr(index);
}

}  // namespace

UINT32 LocalApicId() {
  const bool tdxGuest = IsTdxGuest();
  const UINT64 apicBase = ReadApicMsr(kApicBaseMsr, tdxGuest);
  if (apicBase & kApicBaseX2ApicMode) return static_cast<UINT32>(ReadApicMsr(kX2ApicIdMsr, tdxGuest));

  const UINT32 family = (CpuId(1).Eax >> 8) & 0xF;
  const UINT64 base = (family == 4 || family == 5) ? kLegacyApicBase : (apicBase & ~0xFFFull);
  UINT32 id = MmioRead32(base + kApicIdRegister) >> 24;
  // xAPIC IDs have 8 bits; larger IDs only show in the topology leaf.
  if (CpuId(0).Eax >= 0xB) {
    CpuIdResult topology = CpuIdEx(0xB, 0);
    if ((topology.Ebx & 0xFFFF) != 0 && topology.Edx >= 256) id = topology.Edx;
  }
  return id;
}
