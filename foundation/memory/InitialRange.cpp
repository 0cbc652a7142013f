// Start-up of memory services: pool heads, the memory-type HOB and the
// choice of the first free range the map receives.
#include "foundation/memory/Gcd.h"
#include "foundation/memory/GcdInternal.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "foundation/memory/Pool.h"
#include "foundation/memory/ResourceAttributes.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

// Present, initialized and tested, and none of the protection, I/O-width or
// persistent bits.
constexpr UINT32 kQualifyingMask = 0x85C387;
constexpr UINT32 kQualifyingValue = 7;
constexpr UINT64 kMinimumSlack = 0x10000;

struct Range {
  UINT64 Start;  // page aligned
  UINT64 End;    // exclusive, page aligned
  UINT64 Size() const { return End > Start ? End - Start : 0; }
};

UINT64 AlignUp(UINT64 value) {
  return value > kAllOnes - EFI_PAGE_MASK ? kAllOnes & ~EFI_PAGE_MASK : (value + EFI_PAGE_MASK) & ~EFI_PAGE_MASK;
}
UINT64 AlignDown(UINT64 value) {
  return value & ~EFI_PAGE_MASK;
}
Range Inward(UINT64 start, UINT64 end) {
  return Range{AlignUp(start), AlignDown(end)};
}

bool Qualifies(const EFI_HOB_RESOURCE_DESCRIPTOR* resource) {
  return resource->ResourceType == EFI_RESOURCE_SYSTEM_MEMORY &&
         (resource->ResourceAttribute & kQualifyingMask) == kQualifyingValue;
}
UINT64 ResourceEnd(const EFI_HOB_RESOURCE_DESCRIPTOR* resource) {
  UINT64 end = resource->PhysicalStart + resource->ResourceLength;
  return end < resource->PhysicalStart ? kAllOnes : end;
}

// The part of `range` left around [start, end): the larger one, the upper
// one on a tie. A range it does not touch stays as it is.
Range Around(Range range, UINT64 start, UINT64 end) {
  if (range.Size() == 0 || end <= range.Start || start >= range.End) return range;
  Range below{range.Start, start > range.Start ? AlignDown(start) : range.Start};
  Range above{end < range.End ? AlignUp(end) : range.End, range.End};
  return below.Size() > above.Size() ? below : above;
}

// The first allocation HOB (from `hob` on) lying entirely inside the range
// splits it; each part is narrowed by the following HOBs and the larger one
// remains (the upper one on a tie). One that overlaps an end of the range
// cuts that end off, so none of its pages is handed out as free memory.
Range Narrow(Range range, const VOID* hob) {
  for (; hob != nullptr; hob = NextHob(hob)) {
    hob = FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, hob);
    if (hob == nullptr) break;
    const auto& alloc = static_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob)->AllocDescriptor;
    UINT64 allocEnd = alloc.MemoryBaseAddress + alloc.MemoryLength;
    if (allocEnd < alloc.MemoryBaseAddress) allocEnd = kAllOnes;
    if (alloc.MemoryLength == 0 || allocEnd <= range.Start || alloc.MemoryBaseAddress >= range.End) continue;
    if (alloc.MemoryBaseAddress <= range.Start || allocEnd >= range.End) {
      range = Around(range, alloc.MemoryBaseAddress, allocEnd);
      continue;
    }
    const VOID* following = NextHob(hob);
    Range below = Narrow(Range{range.Start, AlignDown(alloc.MemoryBaseAddress)}, following);
    Range above = Narrow(Range{AlignUp(allocEnd), range.End}, following);
    return below.Size() > above.Size() ? below : above;
  }
  return range;
}

struct Choice {
  Range Chosen{0, 0};
  UINT32 ResourceAttribute = 0;
  bool Found = false;
};

// Offers one candidate. When none is big enough the largest one examined
// stays (the first on a tie): a candidate emptied by the hand-off list or by
// allocations must not replace usable memory offered before it.
bool Offer(Choice& choice, Range candidate, UINT32 resourceAttribute, UINT64 minimum) {
  if (candidate.Size() < minimum && candidate.Size() <= choice.Chosen.Size()) return false;
  choice.Chosen = candidate;
  choice.ResourceAttribute = resourceAttribute;
  choice.Found = candidate.Size() >= minimum;
  return choice.Found;
}

// Memory the hand-off list occupies: from the hand-off memory bottom (when
// the list does not start below it) up to the free-memory bottom, and at
// least every HOB up to the end HOB. No candidate may include any of it:
// the list is read until GCD initialisation has copied it into pool.
Range HandOffListMemory(const VOID* hobStart) {
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobStart);
  const auto start = reinterpret_cast<UINT64>(hobStart);
  const UINT64 bytes = HandOffListBytes(hobStart);
  const UINT64 end = bytes > kAllOnes - start ? kAllOnes : start + bytes;
  return Range{handoff->EfiMemoryBottom <= start ? handoff->EfiMemoryBottom : start, end};
}

Choice ChooseInitialRange(const VOID* hobStart, UINT64 minimum) {
  Choice choice;
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobStart);
  const Range list = HandOffListMemory(hobStart);
  // A descriptor's range without the list and without allocated memory.
  auto usable = [&](Range range) { return Narrow(Around(range, list.Start, list.End), hobStart); };
  const EFI_HOB_RESOURCE_DESCRIPTOR* home = nullptr;
  ForEachHob(hobStart, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (home != nullptr || hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) return;
    auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    if (Qualifies(resource) && resource->PhysicalStart <= handoff->EfiFreeMemoryBottom &&
        ResourceEnd(resource) >= handoff->EfiFreeMemoryTop) {
      home = resource;
    }
  });
  const UINT32 homeAttribute = home != nullptr ? home->ResourceAttribute : 0;
  if (home != nullptr &&
      Offer(choice, usable(Inward(handoff->EfiMemoryTop, ResourceEnd(home))), homeAttribute, minimum)) {
    return choice;
  }
  // Allocations inside the hand-off free memory are retyped by GCD
  // initialisation; only the list itself is kept out.
  if (Offer(choice, Around(Inward(handoff->EfiFreeMemoryBottom, handoff->EfiFreeMemoryTop), list.Start, list.End),
            homeAttribute, minimum)) {
    return choice;
  }
  if (home != nullptr && Offer(choice, usable(Inward(home->PhysicalStart, reinterpret_cast<UINTN>(hobStart))),
                               homeAttribute, minimum)) {
    return choice;
  }
  // Every other qualifying descriptor, highest start first.
  UINT64 below = kAllOnes;
  for (;;) {
    const EFI_HOB_RESOURCE_DESCRIPTOR* next = nullptr;
    ForEachHob(hobStart, [&](const EFI_HOB_GENERIC_HEADER* hob) {
      if (hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) return;
      auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
      if (resource == home || !Qualifies(resource) || resource->PhysicalStart >= below) return;
      if (next == nullptr || resource->PhysicalStart > next->PhysicalStart) next = resource;
    });
    if (next == nullptr) return choice;
    below = next->PhysicalStart;
    if (Offer(choice, usable(Inward(next->PhysicalStart, ResourceEnd(next))), next->ResourceAttribute, minimum)) {
      return choice;
    }
  }
}

void TakeOverTypeBinSizes(const VOID* hobStart) {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(TypeBinSizesGuid, hobStart);
  if (hob == nullptr) return;
  UINTN size = GuidHobDataSize(hob);
  if (size == 0 || size > sizeof(TypeBinSizes)) return;
  CopyMemory(TypeBinSizes, GuidHobData(hob), size);
}

UINT64 MinimumInitialSize() {
  UINT64 minimum = kMinimumSlack;
  for (UINTN i = 0; i < kTypeBinCount && TypeBinSizes[i].Type != EfiMaxMemoryType; ++i) {
    minimum += static_cast<UINT64>(TypeBinSizes[i].NumberOfPages) << EFI_PAGE_SHIFT;
  }
  return minimum;
}

}  // namespace

void ResetMemoryServices() {
  ResetPageAllocator();
  ResetPool();
  ResetGcdMaps();
  ResetMemoryProtection();
}

bool InitializeMemoryServices(const VOID* hobStart, EFI_PHYSICAL_ADDRESS* base, UINT64* length) {
  *base = 0;
  *length = 0;
  ResetPool();
  TakeOverTypeBinSizes(hobStart);
  const UINT64 minimum = MinimumInitialSize();
  Choice choice = ChooseInitialRange(hobStart, minimum);
  if (!choice.Found) {
    DebugPrint(DEBUG_ERROR,
               "memory services: no tested system memory range of at least 0x%lx bytes; "
               "going on with [%lx-%lx)\n",
               minimum, choice.Chosen.Start, choice.Chosen.End);
  }
  if (choice.Chosen.Size() == 0) return false;
  AddMapRange(EfiConventionalMemory, choice.Chosen.Start, choice.Chosen.Size() >> EFI_PAGE_SHIFT,
              ResourceCapabilities(choice.ResourceAttribute, false));
  *base = choice.Chosen.Start;
  *length = choice.Chosen.Size();
  return true;
}
