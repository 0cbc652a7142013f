// Page allocation: free-range search, AllocatePages, FreePages and the
// internal page sources of pool and the image loader.
#include "foundation/memory/AllocationFaults.h"
#include "foundation/memory/GcdInternal.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"

namespace {

bool IsAllocatableType(UINT32 memoryType) {
  if (memoryType == EfiConventionalMemory) return false;
  return memoryType < EfiPersistentMemory || memoryType >= kFirstOemType;
}

// True when [start, end] touches the bin of a FixedBin type other than
// `memoryType`.
bool TouchesForeignBin(UINT32 memoryType, UINT64 start, UINT64 end) {
  for (UINT32 type = 0; type < kBinTypeCount; ++type) {
    const TypeBinRecord& bin = TypeBinTable[type];
    if (type == memoryType || !bin.FixedBin || bin.BinPages == 0) continue;
    bool startInside = start >= bin.BinBase && start <= bin.BinTop;
    bool endInside = end >= bin.BinBase && end <= bin.BinTop;
    bool binInside = bin.BinBase >= start && bin.BinTop <= end;
    if (startInside || endInside || binInside) return true;
  }
  return false;
}

// The top of the range `entry` offers below `maxAddress`, or 0 when it
// cannot hold `size` bytes at or above `minAddress`.
UINT64 TopIfFits(const MemoryMapEntry* entry, UINT64 maxAddress, UINT64 minAddress, UINT64 size, UINT64 alignment) {
  if (entry->Type != EfiConventionalMemory || entry->Start >= maxAddress || entry->End < minAddress) return 0;
  // (x + 1) aligned down, minus 1; an end of all ones wraps to all ones.
  UINT64 top = ((entry->End < maxAddress ? entry->End : maxAddress) + 1) & ~(alignment - 1);
  top -= 1;
  if (top < entry->Start) return 0;
  if (top - entry->Start + 1 < size && top - entry->Start != kAllOnes) return 0;
  if (top - size + 1 < minAddress) return 0;
  return top;
}

// Through the index: entries do not overlap, so their tops rise with their
// starts and the best is the highest-starting free entry that fits. Only
// the entry holding `maxAddress` is cut by it; every one below it fits
// when it is large enough, and if the highest of those ends too low for
// `minAddress`, so do all below it.
UINT64 SearchFreeRangeByIndex(UINT64 maxAddress, UINT64 minAddress, UINT64 size, UINT64 pages) {
  UINT64 bound = maxAddress;
  if (const MemoryMapEntry* straddling = MapIndexContaining(maxAddress)) {
    UINT64 top = TopIfFits(straddling, maxAddress, minAddress, size, EFI_PAGE_SIZE);
    if (top != 0) return top - size + 1;
    bound = straddling->Start;
  }
  const MemoryMapEntry* below = MapIndexHighestFree(bound, pages);
  if (below == nullptr) return 0;
  UINT64 top = TopIfFits(below, maxAddress, minAddress, size, EFI_PAGE_SIZE);
  return top == 0 ? 0 : top - size + 1;
}

}  // namespace

UINT64 SearchFreeRangeByWalk(UINT64 maxAddress, UINT64 minAddress, UINT64 pages, UINT64 alignment) {
  if (maxAddress < EFI_PAGE_MASK || pages == 0 || pages > kMaxPageCount) return 0;
  if ((maxAddress & EFI_PAGE_MASK) != EFI_PAGE_MASK) maxAddress = (maxAddress - EFI_PAGE_SIZE) | EFI_PAGE_MASK;
  const UINT64 size = pages << EFI_PAGE_SHIFT;
  UINT64 bestTop = 0;
  for (ListEntry* link : ListRange{&RangeList}) {
    UINT64 top = TopIfFits(EntryOf(link), maxAddress, minAddress, size, alignment);
    if (top <= bestTop) continue;
    bestTop = top;
  }
  return bestTop == 0 ? 0 : bestTop - size + 1;
}

UINT64 SearchFreeRange(UINT64 maxAddress, UINT64 minAddress, UINT64 pages, UINT64 alignment) {
  // Page alignment (the only one this system asks for) keeps every top at
  // an entry's end or at the maximum, which the index relies on.
  if (!MapIndexValid || alignment != EFI_PAGE_SIZE) {
    return SearchFreeRangeByWalk(maxAddress, minAddress, pages, alignment);
  }
  if (maxAddress < EFI_PAGE_MASK || pages == 0 || pages > kMaxPageCount) return 0;
  if ((maxAddress & EFI_PAGE_MASK) != EFI_PAGE_MASK) maxAddress = (maxAddress - EFI_PAGE_SIZE) | EFI_PAGE_MASK;
  return SearchFreeRangeByIndex(maxAddress, minAddress, pages << EFI_PAGE_SHIFT, pages);
}

UINT64 SearchFreePages(UINT64 maxAddress, UINT64 pages, UINT32 type, UINT64 alignment) {
  for (;;) {
    if (type < kBinTypeCount - 1 && maxAddress >= TypeBinTable[type].BinTop) {
      UINT64 hit = SearchFreeRange(TypeBinTable[type].BinTop, TypeBinTable[type].BinBase, pages, alignment);
      if (hit != 0) return hit;
    }
    if (maxAddress >= DefaultTop) {
      UINT64 hit = SearchFreeRange(DefaultTop, 0, pages, alignment);
      if (hit != 0) {
        if (hit < DefaultBottom) DefaultBottom = hit;
        return hit;
      }
    }
    UINT64 hit = SearchFreeRange(maxAddress, 0, pages, alignment);
    if (hit != 0 || !PromoteUntestedMemory()) return hit;
  }
}

EFI_STATUS TakePages(EFI_ALLOCATE_TYPE type, UINT32 memoryType, UINT64 pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (type >= MaxAllocateType || !IsAllocatableType(memoryType) || memory == nullptr) return EFI_INVALID_PARAMETER;
  if (type == AllocateAddress) {
    const UINT64 start = *memory;
    if ((start & EFI_PAGE_MASK) != 0 || pages - 1 > kMaxPageCount - 1) return EFI_NOT_FOUND;
    const UINT64 end = start + (pages << EFI_PAGE_SHIFT) - 1;
    if (end < start) return EFI_NOT_FOUND;
    if (TouchesForeignBin(memoryType, start, end)) return EFI_NOT_FOUND;
  }

  TplGuard guard(PageLock);
  UINT64 start = *memory;
  if (type != AllocateAddress) {
    start = SearchFreePages(type == AllocateMaxAddress ? *memory : kAllOnes, pages, memoryType, EFI_PAGE_SIZE);
    if (start == 0) return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = RetypePages(start, pages, true, memoryType, 0);
  if (EFI_ERROR(status) && PromoteUntestedMemory()) status = RetypePages(start, pages, true, memoryType, 0);
  if (!EFI_ERROR(status)) *memory = start;
  return status;
}

UINT64 TakePoolPages(UINT32 type, UINT64 pages) {
  UINT64 start = SearchFreePages(kAllOnes, pages, type, EFI_PAGE_SIZE);
  if (start == 0) return 0;
  return EFI_ERROR(RetypePages(start, pages, true, type, 0)) ? 0 : start;
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory) {
  if (AllocationMustFail()) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = TakePages(type, memoryType, pages, memory);
  if (!EFI_ERROR(status)) OnRuntimeMemoryChange(memoryType);
  return status;
}

namespace {

EFI_STATUS ReleasePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages, UINT32* freedType) {
  TplGuard guard(PageLock);
  const MemoryMapEntry* entry = FindEntryContaining(memory);
  if (entry == nullptr) return EFI_NOT_FOUND;
  if ((memory & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  *freedType = entry->Type;
  return RetypePages(memory, pages, true, EfiConventionalMemory, 0);
}

}  // namespace

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  UINT32 freedType = EfiConventionalMemory;
  EFI_STATUS status = ReleasePages(memory, pages, &freedType);
  // The attributes table is rebuilt with no memory lock held: it reads the map.
  if (!EFI_ERROR(status)) OnRuntimeMemoryChange(freedType);
  return status;
}

EFI_STATUS AllocatePagesAligned(UINTN alignment, EFI_MEMORY_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS* out) {
  if (pages == 0 || out == nullptr) return EFI_INVALID_PARAMETER;
  if (alignment <= EFI_PAGE_SIZE) return AllocatePages(AllocateAnyPages, type, pages, out);
  // Only powers of two describe an alignment; anything else cannot be met.
  if ((alignment & (alignment - 1)) != 0) return EFI_INVALID_PARAMETER;
  const UINT64 slack = EfiSizeToPages(alignment);
  if (pages > kMaxPageCount - slack) return EFI_OUT_OF_RESOURCES;
  const UINT64 total = pages + slack;
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_STATUS status = AllocatePages(AllocateAnyPages, type, total, &base);
  if (EFI_ERROR(status)) return status;
  const EFI_PHYSICAL_ADDRESS aligned = (base + alignment - 1) & ~static_cast<UINT64>(alignment - 1);
  const UINT64 below = (aligned - base) >> EFI_PAGE_SHIFT;
  const UINT64 above = total - below - pages;
  if (below > 0) (void)FreePages(base, below);
  if (above > 0) (void)FreePages(aligned + (pages << EFI_PAGE_SHIFT), above);
  *out = aligned;
  return EFI_SUCCESS;
}

// Every caller holds PageLock (a page search or retry in TakePages, a pool or
// entry refill through TakePoolPages), so GcdMemoryLock is taken after it
// here, the reverse of GetMemoryMap. Both are TplLocks at TPL_NOTIFY: while
// either is held nothing else that takes them runs on this one processor,
// so the two orders can never wait for each other.
bool PromoteUntestedMemory() {
  constexpr UINT64 kStateBits = kGcdPresent | kGcdInitialized | kGcdTested;
  // Reached while the GCD map is itself being changed (the processor driver
  // needing a page for an attribute change): that change is half done, so
  // nothing is promoted and the allocation fails instead.
  if (EFI_ERROR(LockTryAcquire(GcdMemoryLock))) return false;
  bool promoted = false;
  for (ListEntry* link = GcdMemorySpaceMap.Forward; link != &GcdMemorySpaceMap; link = link->Forward) {
    GcdRange* range = GcdRangeOf(link);
    // An owned range (an allocation HOB, AllocateMemorySpace) is its owner's
    // memory, tested or not: it must never turn into free memory.
    if (range->GcdMemoryType != EfiGcdMemoryTypeReserved || range->ImageHandle != nullptr) continue;
    if ((range->Capabilities & kStateBits) != (kGcdPresent | kGcdInitialized)) continue;
    if (range->EndAddress == kAllOnes) continue;
    // The memory map holds whole pages only; partial pages at either end
    // stay with the foundation, and a range without a whole page is left.
    UINT64 first, length;
    if (!WholePagesInside(range->BaseAddress, range->EndAddress, &first, &length)) continue;
    const UINT64 last = first + length - 1;
    // Called from inside a map change (a refill looking for a page), the
    // insertions stay pending in entry slots: keep room for this one and for
    // the conversion that takes the page; the rest waits for a later call.
    if (EntryStackDepth + 1 + kSlotsPerConversion > kEntryStackSlots) break;
    if (EFI_ERROR(InsertRange(EfiConventionalMemory, first, last, MapAttributesOf(range->Capabilities)))) break;
    range->GcdMemoryType =
        (range->Capabilities & EFI_MEMORY_MORE_RELIABLE) ? EfiGcdMemoryTypeMoreReliable : EfiGcdMemoryTypeSystemMemory;
    range->ImageHandle = GcdFoundationOwner();
    range->DeviceHandle = nullptr;
    range->Capabilities |= kGcdTested;
    const UINT64 base = range->BaseAddress;
    RefillEntries();
    promoted = true;
    // The changed entry may now equal a neighbour promoted earlier. Pool
    // cannot be entered here, so the entries merged away are parked; the
    // walk goes on from the entry that now holds the range.
    MergeRange(GcdMemorySpaceMap, range, range, &RetiredGcdRanges);
    link = &FindGcdRange(GcdMemorySpaceMap, base)->Link;
  }
  LockRelease(GcdMemoryLock);
  return promoted;
}
