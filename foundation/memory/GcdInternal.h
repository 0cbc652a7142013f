// Internal operations of the GCD maps: every DXE service reduces to
// ChangeSpace or ClaimSpace.
#pragma once

#include "foundation/memory/Gcd.h"

enum class GcdOperation : UINT32 {
  AddMemory,
  AddIo,
  FreeMemory,
  FreeIo,
  RemoveMemory,
  RemoveIo,
  SetAttributes,
  SetCapabilities,
};

enum class GcdSpace : UINT32 { Memory, Io };

inline constexpr UINT64 kAllAddresses = 0xFFFFFFFFFFFFFFFFull;
// Cache and protection bits a range keeps when a request carries no
// processor-relevant bits; also the bits the memory map reports.
inline constexpr UINT64 kCacheAndProtectionBits = 0xE701F;
// Processor-relevant bits pushed to the CPU protocol as a whole: RP, XP, RO
// and bits 18-19.
inline constexpr UINT64 kCpuProtectionBits = 0xE6000;

// Add, free, remove, set attributes or set capabilities over [base, base +
// length - 1] of the map the operation names.
[[nodiscard]] EFI_STATUS ChangeSpace(GcdOperation operation, EFI_GCD_MEMORY_TYPE memoryType, EFI_GCD_IO_TYPE ioType,
                                     UINT64 base, UINT64 length, UINT64 capabilities, UINT64 attributes);

// Allocates `length` bytes of `gcdType` space (a memory or I/O type, after
// `space`) aligned to 2^alignmentExponent; `*base` is the address or the
// maximum address as the allocation type says, and receives the result.
[[nodiscard]] EFI_STATUS ClaimSpace(GcdSpace space, EFI_GCD_ALLOCATE_TYPE allocateType, UINT32 gcdType,
                                    UINTN alignmentExponent, UINT64 length, EFI_PHYSICAL_ADDRESS* base,
                                    EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle);

// Last address of each space (set when the maps are built; guarded by the
// map's lock).
extern UINT64 GcdMemorySpaceEnd;
extern UINT64 GcdIoSpaceEnd;

// The map head and lock of a space.
ListEntry& GcdMapOf(GcdSpace space);
TplLock& GcdLockOf(GcdSpace space);

// The entry containing `address`, or nullptr (lock held).
GcdRange* FindGcdRange(ListEntry& map, UINT64 address);

// A zero-filled, signed entry from EfiBootServicesData pool, or nullptr.
GcdRange* NewGcdRange();
// Clears the signature and returns the entry to pool.
void FreeGcdRange(GcdRange* range);

// Whether two entries describe the same state (neighbours that must merge).
inline bool GcdSameState(const GcdRange& a, const GcdRange& b) {
  return a.Capabilities == b.Capabilities && a.Attributes == b.Attributes && a.GcdMemoryType == b.GcdMemoryType &&
         a.GcdIoType == b.GcdIoType && a.ImageHandle == b.ImageHandle && a.DeviceHandle == b.DeviceHandle;
}

// Attributes a memory-map entry takes from GCD capabilities: without
// RUNTIME (the memory map adds it by type) and without the GCD's own bits.
inline UINT64 MapAttributesOf(UINT64 capabilities) {
  return capabilities & ~(EFI_MEMORY_RUNTIME | kGcdPortSpace | kGcdPresent | kGcdInitialized | kGcdTested);
}

// Alignment exponent of the system memory handed to the memory map.
inline constexpr UINTN kGcdPageExponent = 12;

// The whole pages inside [base, end] as [*first, *first + *length - 1];
// false when there is none. Safe up to the top of the 64-bit space.
inline bool WholePagesInside(UINT64 base, UINT64 end, UINT64* first, UINT64* length) {
  const UINT64 start = (base + EFI_PAGE_MASK) & ~EFI_PAGE_MASK;
  if (start < base) return false;
  const UINT64 last = end == kAllAddresses ? kAllAddresses : ((end + 1) & ~EFI_PAGE_MASK) - 1;
  if (last < start) return false;
  *first = start;
  *length = last - start + 1;
  return true;
}

inline UINT32 GcdTypeOf(GcdSpace space, const GcdRange& range) {
  return space == GcdSpace::Memory ? static_cast<UINT32>(range.GcdMemoryType) : static_cast<UINT32>(range.GcdIoType);
}

// The two entries a change may need to cut off below and above its range.
// They are allocated before the map's lock is taken: a pool allocation may
// have to promote untested memory, which takes GcdMemoryLock itself.
struct GcdSpares {
  GcdRange* Below = nullptr;
  GcdRange* Above = nullptr;
  bool Complete() const { return Below != nullptr && Above != nullptr; }
};
// Entries merged away by promotion of untested memory, which runs under
// PageLock (often inside a pool allocation) and so cannot free them; the
// next changes take them as spares (GcdMemoryLock).
extern ListEntry RetiredGcdRanges;
GcdSpares TakeSpares();
// Frees the spares that were not linked into a map.
void ReleaseSpares(GcdSpares& spares);

// Cuts the parts below `base` off `first` and above `end` off `last`
// (lock held); afterwards first..last cover exactly [base, end].
void SplitAtRange(GcdRange* first, GcdRange* last, UINT64 base, UINT64 end, GcdSpares& spares);
// Merges every entry of first..last with its predecessor, and `last` with
// its successor, when all their fields are equal (lock held). The absorbed
// entries are freed, or parked on `retired` by a caller that may not enter
// pool (see RetiredGcdRanges).
void MergeRange(ListEntry& map, GcdRange* first, GcdRange* last, ListEntry* retired = nullptr);

// Pushes processor-relevant attributes to the CPU architectural protocol:
// EFI_NOT_AVAILABLE_YET while it has not arrived, else its result.
[[nodiscard]] EFI_STATUS PushCpuAttributes(UINT64 base, UINT64 length, UINT64 attributes);

// Bytes the hand-off list at `hobStart` occupies: from its first HOB up to
// the free-memory bottom of its hand-off table, and never less than the HOBs
// up to and including the end HOB (a list that overruns the free-memory
// bottom is copied whole instead of losing its end).
UINT64 HandOffListBytes(const VOID* hobStart);
