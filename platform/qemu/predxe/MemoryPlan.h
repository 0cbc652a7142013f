// The RAM the pre-DXE phase describes to the foundation, from QEMU's e820
// entries: RAM entries only, the legacy hole [0xA0000, 1 MiB) cut out, cut
// to whole pages and to the identity-mapped part of the address space.
#pragma once

#include "platform/qemu/predxe/FwCfg.h"

struct RamRange {
  UINT64 Base;
  UINT64 Length;
};

inline constexpr UINT64 kLegacyHoleBase = 0xA0000;
inline constexpr UINT64 kLegacyHoleEnd = 0x100000;

// Writes at most `capacity` ranges in the order of the entries; returns how
// many were written. RAM beyond `mappedLimit` is left out.
UINTN PlanRamRanges(const E820Entry* entries, UINTN count, UINT64 mappedLimit, RamRange* out, UINTN capacity);

// The range holding `address`, or nullptr.
const RamRange* RangeHolding(const RamRange* ranges, UINTN count, UINT64 address);
