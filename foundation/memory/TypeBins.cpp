// AddMapRange and the placement of the memory-type bins.
//
// Bins keep runtime and ACPI memory at the same addresses from boot to
// boot: on the first range added, each type named in TypeBinSizes with a
// page count gets a block of that size at the top of memory, reserved by
// allocating it and releasing it again, after which allocations of that
// type prefer their bin and all other types stay below the bins.
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"

namespace {

bool CanHoldBin(UINT32 type) {
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

void ReleasePlacedBins(bool keepSizes) {
  for (UINT32 type = 0; type < kBinTypeCount; ++type) {
    TypeBinRecord& bin = TypeBinTable[type];
    if (bin.BinTop == kAllOnes) continue;
    UINT64 pages = (bin.BinTop - bin.BinBase + 1) >> EFI_PAGE_SHIFT;
    (void)FreePages(bin.BinBase, pages);
    if (keepSizes) {
      bin.BinPages = pages;
    } else {
      bin.BinTop = kAllOnes;
      bin.BinBase = 0;
    }
  }
}

bool PlaceBins() {
  for (UINTN i = 0; i < kTypeBinCount && TypeBinSizes[i].Type != EfiMaxMemoryType; ++i) {
    const UINT32 type = TypeBinSizes[i].Type;
    const UINT32 pages = TypeBinSizes[i].NumberOfPages;
    if (type > EfiMaxMemoryType || pages == 0) continue;
    if (!CanHoldBin(type)) {
      // No page of such a type can ever be allocated; one bad entry must not
      // keep every other type from getting its bin.
      DebugPrint(DEBUG_WARN, "memory bins: type %u cannot have a bin; %u pages ignored\n", type, pages);
      continue;
    }
    TypeBinRecord& bin = TypeBinTable[type];
    if (bin.BinTop != kAllOnes) {
      // A second entry of a placed type would leak the first block.
      DebugPrint(DEBUG_WARN, "memory bins: type %u named twice; the later %u pages are ignored\n", type, pages);
      continue;
    }
    EFI_PHYSICAL_ADDRESS base = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(type), pages, &base))) {
      ReleasePlacedBins(false);
      DefaultTop = kAllOnes;  // nothing is placed, so nothing lies above the default range
      return false;
    }
    bin.BinBase = base;
    bin.BinTop = base + (static_cast<UINT64>(pages) << EFI_PAGE_SHIFT) - 1;
    if (base - 1 < DefaultTop) DefaultTop = base - 1;
  }
  return true;
}

}  // namespace

void AddMapRange(UINT32 type, UINT64 start, UINT64 numberOfPages, UINT64 attribute) {
  if ((start & EFI_PAGE_MASK) != 0 || (type >= EfiMaxMemoryType && type < kFirstOemType)) return;
  // An empty or wrapping range would give an entry that ends before it starts.
  if (numberOfPages == 0 || numberOfPages > (kAllOnes >> EFI_PAGE_SHIFT)) return;
  const UINT64 end = start + (numberOfPages << EFI_PAGE_SHIFT) - 1;
  if (end < start) return;
  {
    TplGuard guard(PageLock);
    if (EFI_ERROR(InsertRange(type, start, end, attribute))) return;
    RefillEntries();
  }
  if (BinsReady) return;
  if (!PlaceBins()) return;  // retried with the next range added

  ReleasePlacedBins(true);
  for (UINTN i = 0; i < kTypeBinCount && TypeBinSizes[i].Type != EfiMaxMemoryType; ++i) {
    const UINT32 binType = TypeBinSizes[i].Type;
    if (binType < kBinTypeCount && TypeBinTable[binType].BinPages != 0) TypeBinSizes[i].NumberOfPages = 0;
  }
  for (UINT32 binType = 0; binType < kBinTypeCount; ++binType) {
    TypeBinRecord& bin = TypeBinTable[binType];
    for (UINTN i = 0; i < kTypeBinCount; ++i) {
      if (TypeBinSizes[i].Type == binType) bin.SizeSlot = i;
      if (TypeBinSizes[i].Type == EfiMaxMemoryType) break;
    }
    bin.PagesInUse = 0;
    if (bin.BinTop == kAllOnes) bin.BinTop = DefaultTop;
  }
  BinsReady = 1;
}
