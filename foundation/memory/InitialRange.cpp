// Start-up of memory services: pool heads, the memory-type HOB and the
// choice of the first free range the map receives.
#include "foundation/memory/Gcd.h"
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

// The first allocation HOB (from `hob` on) lying entirely inside the range
// splits it; each part is narrowed by the following HOBs and the larger one
// remains (the upper one on a tie). HOBs that only overlap are ignored.
Range Narrow(Range range, const VOID* hob) {
  for (; hob != nullptr; hob = NextHob(hob)) {
    hob = FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, hob);
    if (hob == nullptr) break;
    const auto& alloc = static_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob)->AllocDescriptor;
    UINT64 allocEnd = alloc.MemoryBaseAddress + alloc.MemoryLength;
    if (allocEnd < alloc.MemoryBaseAddress) continue;
    if (alloc.MemoryBaseAddress < range.Start || allocEnd > range.End) continue;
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

// Offers one candidate; the last one examined stays when none is big enough.
bool Offer(Choice& choice, Range candidate, UINT32 resourceAttribute, UINT64 minimum) {
  choice.Chosen = candidate;
  choice.ResourceAttribute = resourceAttribute;
  choice.Found = candidate.Size() >= minimum;
  return choice.Found;
}

Choice ChooseInitialRange(const VOID* hobStart, UINT64 minimum) {
  Choice choice;
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobStart);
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
      Offer(choice, Narrow(Inward(handoff->EfiMemoryTop, ResourceEnd(home)), hobStart), homeAttribute, minimum)) {
    return choice;
  }
  if (Offer(choice, Inward(handoff->EfiFreeMemoryBottom, handoff->EfiFreeMemoryTop), homeAttribute, minimum)) {
    return choice;
  }
  if (home != nullptr && Offer(choice, Narrow(Inward(home->PhysicalStart, reinterpret_cast<UINTN>(hobStart)), hobStart),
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
    if (Offer(choice, Narrow(Inward(next->PhysicalStart, ResourceEnd(next)), hobStart), next->ResourceAttribute,
              minimum)) {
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
