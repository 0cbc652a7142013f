/*
 * Clips each RAM entry to the mapped limit, splits it around the legacy hole and shrinks the
 * pieces to whole pages.
 */
#include "platform/qemu/predxe/MemoryPlan.h"

namespace {
constexpr UINT64 kPage = 0x1000;

void Emit(UINT64 base, UINT64 end, RamRange* out, UINTN capacity, UINTN* written) {
  // Rounds inward, so no partial page is reported: [0x1234, 0x5678) becomes [0x2000, 0x5000).
  base = (base + kPage - 1) & ~(kPage - 1);
  end &= ~(kPage - 1);
  // A full output array drops the range silently.
  if (end <= base || *written == capacity) return;
  out[(*written)++] = {base, end - base};
}
}  // namespace

UINTN PlanRamRanges(const E820Entry* entries, UINTN count, UINT64 mappedLimit, RamRange* out, UINTN capacity) {
  UINTN written = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (entries[i].Type != kE820Ram || entries[i].Length == 0) continue;
    const UINT64 base = entries[i].Address;
    // A length that wraps past 2^64 ends at the top of the space.
    UINT64 end = base + entries[i].Length < base ? ~0ull : base + entries[i].Length;
    if (end > mappedLimit) end = mappedLimit;
    if (base >= end) continue;
    // An entry [0, 0x80000000) yields [0, 0xA0000) here and [0x100000, 0x80000000) below.
    if (base < kLegacyHoleBase) Emit(base, end < kLegacyHoleBase ? end : kLegacyHoleBase, out, capacity, &written);
    if (end > kLegacyHoleEnd) Emit(base > kLegacyHoleEnd ? base : kLegacyHoleEnd, end, out, capacity, &written);
  }
  return written;
}

const RamRange* RangeHolding(const RamRange* ranges, UINTN count, UINT64 address) {
  for (UINTN i = 0; i < count; ++i) {
    // Comparing the distance from the base avoids computing an end that could overflow.
    if (address >= ranges[i].Base && address - ranges[i].Base < ranges[i].Length) return &ranges[i];
  }
  return nullptr;
}
