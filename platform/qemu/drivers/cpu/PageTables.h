// Memory attributes on 4-level identity page tables: the cache type through
// the PWT/PCD bits (the processor's default PAT: WB, WT, UC), RO through the
// write bit, XP through the no-execute bit, RP through the present bit.
// Large pages are split when a range covers them only in part; the tables
// for splits come from a reserve filled beforehand, because the callers
// (the GCD services) may hold the memory locks.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT64 kPtePresent = 1ull << 0;
inline constexpr UINT64 kPteWritable = 1ull << 1;
inline constexpr UINT64 kPteWriteThrough = 1ull << 3;
inline constexpr UINT64 kPteCacheDisable = 1ull << 4;
inline constexpr UINT64 kPteLargePage = 1ull << 7;
inline constexpr UINT64 kPteNoExecute = 1ull << 63;
inline constexpr UINT64 kPteAddressMask = 0x000FFFFFFFFFF000ull;

inline constexpr UINTN kPageTableReserveCapacity = 64;

struct PageTableReserve {
  UINT64* Tables[kPageTableReserveCapacity];  // zeroed 4 KiB pages, identity-mapped
  UINTN Count;
};

// Applies `attributes` (EFI_MEMORY_*) to [base, base + length) in the tables
// at `pml4`. Returns EFI_UNSUPPORTED for an unaligned range, a range the
// tables do not map, or a cache type the default PAT cannot give (WC, WP);
// EFI_OUT_OF_RESOURCES when the reserve runs out (the part before stays
// changed). A call without a cache type keeps each page's cache type.
EFI_STATUS SetPageTableAttributes(UINT64* pml4, UINT64 base, UINT64 length, UINT64 attributes,
                                  PageTableReserve* reserve);
