// ClaimSpace: allocation of GCD memory or I/O space at an address, or by a
// bottom-up or top-down search below a maximum address.
#include "foundation/memory/GcdInternal.h"

namespace {

struct Claim {
  GcdSpace Space;
  EFI_GCD_ALLOCATE_TYPE Type;
  UINT32 GcdType;
  UINT64 AlignMask;  // alignment - 1
  UINT64 Length;
};

bool Available(const Claim& claim, const GcdRange& range) {
  return range.ImageHandle == nullptr && GcdTypeOf(claim.Space, range) == claim.GcdType;
}

// Whether [start, start + length - 1] is covered by unowned entries of the
// claimed type. On failure `failed` is the first entry that is not (nullptr
// when the range leaves the map).
bool Covered(const Claim& claim, ListEntry& map, UINT64 start, GcdRange*& first, GcdRange*& failed) {
  const UINT64 end = start + claim.Length - 1;
  failed = nullptr;
  first = FindGcdRange(map, start);
  if (first == nullptr || end < start) return false;
  for (ListEntry* link = &first->Link; link != &map; link = link->Forward) {
    GcdRange* range = GcdRangeOf(link);
    if (!Available(claim, *range)) {
      failed = range;
      return false;
    }
    if (range->EndAddress >= end) return true;
  }
  return false;
}

// Basic algorithm: from the lowest entry up, each available entry offers its
// base aligned up; the first candidate whose whole range is available wins.
// Candidates only grow, so the first one past the maximum ends the search.
EFI_STATUS SearchBottomUp(const Claim& claim, ListEntry& map, UINT64 maximum, UINT64& start, GcdRange*& first) {
  for (ListEntry* link = map.Forward; link != &map;) {
    GcdRange* range = GcdRangeOf(link);
    const UINT64 candidate = (range->BaseAddress + claim.AlignMask) & ~claim.AlignMask;
    const UINT64 candidateEnd = candidate + claim.Length - 1;
    if (candidate < range->BaseAddress || candidateEnd < candidate || candidateEnd > maximum) return EFI_NOT_FOUND;
    if (!Available(claim, *range)) {
      link = link->Forward;
      continue;
    }
    GcdRange* failed = nullptr;
    if (Covered(claim, map, candidate, first, failed)) {
      start = candidate;
      return EFI_SUCCESS;
    }
    if (failed == nullptr) return EFI_NOT_FOUND;
    link = &failed->Link;  // the failed entry is unavailable: the walk moves past it
  }
  return EFI_NOT_FOUND;
}

// Basic algorithm: from the highest entry down, each available entry offers
// the highest aligned start whose range ends at or below both its end and the
// maximum; the first candidate whose whole range is available wins.
EFI_STATUS SearchTopDown(const Claim& claim, ListEntry& map, UINT64 maximum, UINT64& start, GcdRange*& first) {
  for (ListEntry* link = map.Back; link != &map;) {
    GcdRange* range = GcdRangeOf(link);
    const UINT64 lowestEnd = range->BaseAddress + claim.Length - 1;
    if (lowestEnd < range->BaseAddress || lowestEnd > maximum) {
      link = link->Back;
      continue;
    }
    if (range->EndAddress < claim.Length - 1) return EFI_NOT_FOUND;
    if (!Available(claim, *range)) {
      link = link->Back;
      continue;
    }
    const UINT64 top = range->EndAddress < maximum ? range->EndAddress : maximum;
    const UINT64 candidate = (top - claim.Length + 1) & ~claim.AlignMask;
    GcdRange* failed = nullptr;
    if (Covered(claim, map, candidate, first, failed)) {
      start = candidate;
      return EFI_SUCCESS;
    }
    if (failed == nullptr) return EFI_NOT_FOUND;
    link = &failed->Link;  // below the current entry, and unavailable
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ClaimLocked(const Claim& claim, ListEntry& map, GcdSpares& spares, EFI_PHYSICAL_ADDRESS& base,
                       EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  if (IsListEmpty(&map)) return EFI_NOT_FOUND;
  UINT64 start = 0;
  GcdRange* first = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
  switch (claim.Type) {
    case EfiGcdAllocateAddress: {
      GcdRange* failed = nullptr;
      start = base;
      if ((start & claim.AlignMask) != 0 || !Covered(claim, map, start, first, failed)) return EFI_NOT_FOUND;
      break;
    }
    case EfiGcdAllocateAnySearchBottomUp:
    case EfiGcdAllocateMaxAddressSearchBottomUp:
    case EfiGcdAllocateAnySearchTopDown:
    case EfiGcdAllocateMaxAddressSearchTopDown: {
      const bool withMaximum =
          claim.Type == EfiGcdAllocateMaxAddressSearchBottomUp || claim.Type == EfiGcdAllocateMaxAddressSearchTopDown;
      const UINT64 maximum = withMaximum ? base : GcdRangeOf(map.Back)->EndAddress;
      const bool bottomUp =
          claim.Type == EfiGcdAllocateAnySearchBottomUp || claim.Type == EfiGcdAllocateMaxAddressSearchBottomUp;
      status = bottomUp ? SearchBottomUp(claim, map, maximum, start, first)
                        : SearchTopDown(claim, map, maximum, start, first);
      if (EFI_ERROR(status)) return status;
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (!spares.Complete()) return EFI_OUT_OF_RESOURCES;

  const UINT64 end = start + claim.Length - 1;
  GcdRange* last = FindGcdRange(map, end);
  SplitAtRange(first, last, start, end, spares);
  for (ListEntry* link = &first->Link;; link = link->Forward) {
    GcdRange* range = GcdRangeOf(link);
    range->ImageHandle = imageHandle;
    range->DeviceHandle = deviceHandle;
    if (range == last) break;
  }
  MergeRange(map, first, last);
  base = start;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ClaimSpace(GcdSpace space, EFI_GCD_ALLOCATE_TYPE allocateType, UINT32 gcdType, UINTN alignmentExponent,
                      UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  const UINT32 typeLimit = space == GcdSpace::Memory ? static_cast<UINT32>(EfiGcdMemoryTypeMaximum)
                                                     : static_cast<UINT32>(EfiGcdIoTypeMaximum);
  if (allocateType >= EfiGcdMaxAllocateType || gcdType >= typeLimit || base == nullptr || imageHandle == nullptr ||
      length == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (alignmentExponent >= 64) return EFI_NOT_FOUND;
  const Claim claim{space, allocateType, gcdType, (1ull << alignmentExponent) - 1, length};
  GcdSpares spares = TakeSpares();
  EFI_STATUS status;
  {
    TplGuard guard(GcdLockOf(space));
    status = ClaimLocked(claim, GcdMapOf(space), spares, *base, imageHandle, deviceHandle);
  }
  ReleaseSpares(spares);
  return status;
}
