// GCD initialisation at start-up: both maps from the hand-off list, the
// hand-over of free system memory to the memory map, and the move of the
// hand-off list into pool.
#include "foundation/memory/GcdResources.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "foundation/start/Hob.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"

namespace {

UINT64 SpaceEnd(UINT8 addressBits) {
  // A width of 64 bits or more is the whole 64-bit space, not an empty one.
  return addressBits >= 64 ? kAllAddresses : (1ull << addressBits) - 1;
}

bool CreateMap(ListEntry& map, UINT64 end) {
  GcdRange* range = NewGcdRange();
  if (range == nullptr) return false;
  range->BaseAddress = 0;
  range->EndAddress = end;
  InsertTailList(&map, &range->Link);
  return true;
}

void AddResources(const VOID* hobStart) {
  ForEachHob(hobStart, [](const EFI_HOB_GENERIC_HEADER* hob) {
    if (hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) return;
    auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    GcdResourceClass resourceClass = ClassifyResource(*resource);
    if (!resourceClass.Known) return;
    // Overlapping or out-of-range descriptors are refused by the map and
    // simply not entered.
    auto add = [&] {
      if (resourceClass.Space == GcdSpace::Io) {
        return ChangeSpace(GcdOperation::AddIo, EfiGcdMemoryTypeNonExistent, resourceClass.IoType,
                           resource->PhysicalStart, resource->ResourceLength, 0, 0);
      }
      return ChangeSpace(GcdOperation::AddMemory, resourceClass.MemoryType, EfiGcdIoTypeNonExistent,
                         resource->PhysicalStart, resource->ResourceLength,
                         GcdCapabilitiesOf(resource->ResourceAttribute, resourceClass.MemoryType), 0);
    };
    // A resource lost for want of two map entries would hide memory the
    // foundation already runs in; one more try, then a report.
    EFI_STATUS status = add();
    if (status == EFI_OUT_OF_RESOURCES) status = add();
    if (status == EFI_OUT_OF_RESOURCES) {
      DebugPrint(DEBUG_ERROR, "GCD: no memory to enter the resource [%lx, %lx bytes] of the hand-off list\n",
                 resource->PhysicalStart, resource->ResourceLength);
    }
  });
}

// Allocates [base, base + length - 1] to the foundation as whatever type the
// map holds at `base`.
EFI_STATUS ClaimForFoundation(UINT64 base, UINT64 length, UINTN alignmentExponent = 0) {
  EFI_PHYSICAL_ADDRESS address = base;
  return ClaimSpace(GcdSpace::Memory, EfiGcdAllocateAddress, GcdMemoryTypeAt(base), alignmentExponent, length, &address,
                    GcdFoundationOwner(), nullptr);
}

// The initial range is in the memory map already, so the GCD map must give
// all of it to the foundation. A hand-off list whose free memory reaches past
// the descriptor holding it (into untested memory, or into space no
// descriptor names) defeats the single claim; then each part is claimed on
// its own, and space no descriptor names is entered as system memory first.
// Otherwise the descriptors' free memory would be handed over a second time
// on top of the initial range, or claimed by a driver.
void ClaimInitialRange(UINT64 base, UINT64 length) {
  if (length == 0 || !EFI_ERROR(ClaimForFoundation(base, length))) return;
  DebugPrint(DEBUG_WARN,
             "GCD: the initial memory range [%lx-%lx] is not one free system-memory space of the hand-off list; "
             "claimed part by part\n",
             base, base + length - 1);
  const UINT64 last = base + length - 1;
  for (UINT64 cursor = base;;) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR entry;
    if (EFI_ERROR(GetMemorySpaceDescriptor(cursor, &entry))) return;  // beyond the processor's width
    const UINT64 entryLast = entry.BaseAddress + entry.Length - 1;
    const UINT64 pieceLast = entryLast < last ? entryLast : last;
    const UINT64 pieceLength = pieceLast - cursor + 1;
    if (entry.GcdMemoryType == EfiGcdMemoryTypeNonExistent) {
      (void)ChangeSpace(GcdOperation::AddMemory, EfiGcdMemoryTypeSystemMemory, EfiGcdIoTypeNonExistent, cursor,
                        pieceLength, 0, 0);
    }
    if (entry.ImageHandle == nullptr) (void)ClaimForFoundation(cursor, pieceLength);
    if (pieceLast == last) return;
    cursor = pieceLast + 1;
  }
}

// Firmware volumes are device memory the foundation owns; one in RAM (a
// different type) is not entered.
void EnterFirmwareVolumes(const VOID* hobStart) {
  ForEachHob(hobStart, [](const EFI_HOB_GENERIC_HEADER* hob) {
    if (hob->HobType != EFI_HOB_TYPE_FV) return;
    auto* fv = reinterpret_cast<const EFI_HOB_FIRMWARE_VOLUME*>(hob);
    EFI_PHYSICAL_ADDRESS address = fv->BaseAddress;
    (void)ClaimSpace(GcdSpace::Memory, EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, fv->Length, &address,
                     GcdFoundationOwner(), nullptr);
  });
}

// An allocation inside the initial range: the range's own pages in the map
// take the allocation's type. Only a hand-off list whose free memory holds
// allocations gets here (the initial range is cut around allocations
// otherwise), and the allocation must not end up as free memory.
void RetypeInsideInitialRange(const EFI_HOB_MEMORY_ALLOCATION_HEADER& allocation, UINT64 initialBase,
                              UINT64 initialLength) {
  const UINT64 base = allocation.MemoryBaseAddress;
  const UINT64 pages = allocation.MemoryLength >> EFI_PAGE_SHIFT;
  if (pages == 0 || (base & EFI_PAGE_MASK) != 0 || base < initialBase ||
      allocation.MemoryLength > initialLength || base - initialBase > initialLength - allocation.MemoryLength) {
    return;
  }
  EFI_PHYSICAL_ADDRESS address = base;
  if (EFI_ERROR(AllocatePages(AllocateAddress, static_cast<EFI_MEMORY_TYPE>(allocation.MemoryType), pages, &address))) {
    DebugPrint(DEBUG_ERROR, "GCD: allocation HOB [%lx, %lx pages] of type %u inside free memory could not be kept\n",
               base, pages, allocation.MemoryType);
  }
}

void EnterAllocations(const VOID* hobStart, UINT64 initialBase, UINT64 initialLength) {
  ForEachHob(hobStart, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (hob->HobType != EFI_HOB_TYPE_MEMORY_ALLOCATION) return;
    const auto& allocation = reinterpret_cast<const EFI_HOB_MEMORY_ALLOCATION*>(hob)->AllocDescriptor;
    const EFI_GCD_MEMORY_TYPE type = GcdMemoryTypeAt(allocation.MemoryBaseAddress);
    if (EFI_ERROR(ClaimForFoundation(allocation.MemoryBaseAddress, allocation.MemoryLength))) {
      RetypeInsideInitialRange(allocation, initialBase, initialLength);
      return;
    }
    if (!IsSystemMemoryType(type)) return;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR entry;
    if (EFI_ERROR(GetMemorySpaceDescriptor(allocation.MemoryBaseAddress, &entry))) return;
    // Only whole pages belong in the memory map; a partial last page stays
    // allocated in the GCD map and is never handed out.
    AddMapRange(allocation.MemoryType, allocation.MemoryBaseAddress, allocation.MemoryLength >> EFI_PAGE_SHIFT,
                MapAttributesOf(entry.Capabilities));
  });
}

void HandOver(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& entry) {
  UINT64 first = 0, length = 0;
  if (!WholePagesInside(entry.BaseAddress, entry.BaseAddress + entry.Length - 1, &first, &length)) return;
  AddMapRange(EfiConventionalMemory, first, length >> EFI_PAGE_SHIFT, MapAttributesOf(entry.Capabilities));
  (void)ClaimForFoundation(first, length, kGcdPageExponent);
}

bool IsFreeSystemMemory(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& entry) {
  return entry.ImageHandle == nullptr && IsSystemMemoryType(entry.GcdMemoryType);
}

bool OverlapsList(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& entry, UINT64 listStart, UINT64 listBytes) {
  const UINT64 entryEnd = entry.BaseAddress + entry.Length - 1;
  return entry.BaseAddress <= listStart + listBytes - 1 && entryEnd >= listStart;
}

// Copies the list into pool; `*hobStart` and HobList move to the copy.
bool CopyHandOffList(VOID** hobStart, UINT64 listBytes) {
  VOID* copy = AllocateBootServicesPool(listBytes);
  if (copy == nullptr) {
    DebugPrint(DEBUG_ERROR,
               "GCD: no pool for a 0x%lx-byte copy of the hand-off list at %p; the list stays where it is and "
               "its memory is never handed out\n",
               listBytes, *hobStart);
    return false;
  }
  CopyMemory(copy, *hobStart, listBytes);
  *hobStart = copy;
  HobList = copy;
  return true;
}

}  // namespace

UINT64 HandOffListBytes(const VOID* hobStart) {
  const auto start = reinterpret_cast<UINT64>(hobStart);
  const VOID* hob = hobStart;
  UINT64 walked = 0;
  for (;;) {
    const VOID* next = NextHob(hob);
    if (next == nullptr) {
      walked = reinterpret_cast<UINT64>(hob) - start +
               (IsEndHob(hob) ? HobHeader(hob)->HobLength : sizeof(EFI_HOB_GENERIC_HEADER));
      break;
    }
    hob = next;
  }
  if (HobHeader(hobStart)->HobType != EFI_HOB_TYPE_HANDOFF) return walked;
  const UINT64 bottom = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobStart)->EfiFreeMemoryBottom;
  const UINT64 declared = bottom > start ? bottom - start : 0;
  return declared > walked ? declared : walked;
}

EFI_STATUS InitializeGcdServices(VOID** hobStart, EFI_PHYSICAL_ADDRESS initialBase, UINT64 initialLength) {
  auto* cpu = static_cast<const EFI_HOB_CPU*>(FindHobOfType(EFI_HOB_TYPE_CPU, *hobStart));
  if (cpu == nullptr) {
    DebugPrint(DEBUG_ERROR, "GCD: the hand-off list has no CPU HOB; no GCD maps are built\n");
    return EFI_NOT_FOUND;
  }
  if (!CreateMap(GcdMemorySpaceMap, SpaceEnd(cpu->SizeOfMemorySpace)) ||
      !CreateMap(GcdIoSpaceMap, SpaceEnd(cpu->SizeOfIoSpace))) {
    DebugPrint(DEBUG_ERROR, "GCD: no pool for the first map entries; no GCD maps are built\n");
    ResetGcdMaps();
    return EFI_OUT_OF_RESOURCES;
  }
  GcdMemorySpaceEnd = SpaceEnd(cpu->SizeOfMemorySpace);
  GcdIoSpaceEnd = SpaceEnd(cpu->SizeOfIoSpace);

  AddResources(*hobStart);
  ClaimInitialRange(initialBase, initialLength);
  EnterAllocations(*hobStart, initialBase, initialLength);
  EnterFirmwareVolumes(*hobStart);

  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* entries = nullptr;
  EFI_STATUS status = GetMemorySpaceMap(&count, &entries);
  if (EFI_ERROR(status)) return status;
  const auto listStart = reinterpret_cast<UINT64>(*hobStart);
  const UINT64 listBytes = HandOffListBytes(*hobStart);
  // The free ranges holding the list are held back until it is copied, so no
  // allocation can land on it before then.
  for (UINTN i = 0; i < count; ++i) {
    if (IsFreeSystemMemory(entries[i]) && !OverlapsList(entries[i], listStart, listBytes)) HandOver(entries[i]);
  }
  const bool copied = CopyHandOffList(hobStart, listBytes);
  for (UINTN i = 0; i < count; ++i) {
    if (!IsFreeSystemMemory(entries[i]) || !OverlapsList(entries[i], listStart, listBytes)) continue;
    if (copied) {
      HandOver(entries[i]);
    } else {
      // The list stays in force here: the foundation keeps the range so no
      // one can allocate it, and it never joins the memory map.
      (void)ClaimForFoundation(entries[i].BaseAddress, entries[i].Length);
    }
  }
  (void)FreePool(entries);
  return EFI_SUCCESS;
}
