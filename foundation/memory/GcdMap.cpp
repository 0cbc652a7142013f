// Globals of both GCD maps, entry records, lookups and the memory-type query
// the protocol database uses to validate handles.
#include "foundation/image/ImageRecord.h"
#include "foundation/memory/GcdInternal.h"
#include "foundation/memory/GcdResources.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "support/MemoryOps.h"

// --- Globals ----------------------------------------------------------------
// Both maps are empty until GCD initialisation builds them. Each is guarded
// by its own lock; the entries come from EfiBootServicesData pool.
ListEntry GcdMemorySpaceMap = {&GcdMemorySpaceMap, &GcdMemorySpaceMap};
TplLock GcdMemoryLock = MakeTplLock(TPL_NOTIFY);
ListEntry GcdIoSpaceMap = {&GcdIoSpaceMap, &GcdIoSpaceMap};
TplLock GcdIoLock = MakeTplLock(TPL_NOTIFY);
UINT64 GcdMemorySpaceEnd = 0;
UINT64 GcdIoSpaceEnd = 0;
ListEntry RetiredGcdRanges = {&RetiredGcdRanges, &RetiredGcdRanges};

void ResetGcdMaps() {
  // The entries of an earlier boot lived in that boot's pool: forget them.
  InitializeList(&GcdMemorySpaceMap);
  InitializeList(&GcdIoSpaceMap);
  InitializeList(&RetiredGcdRanges);
  GcdMemoryLock = MakeTplLock(TPL_NOTIFY);
  GcdIoLock = MakeTplLock(TPL_NOTIFY);
  GcdMemorySpaceEnd = 0;
  GcdIoSpaceEnd = 0;
}

ListEntry& GcdMapOf(GcdSpace space) {
  return space == GcdSpace::Memory ? GcdMemorySpaceMap : GcdIoSpaceMap;
}
TplLock& GcdLockOf(GcdSpace space) {
  return space == GcdSpace::Memory ? GcdMemoryLock : GcdIoLock;
}

GcdRange* FindGcdRange(ListEntry& map, UINT64 address) {
  for (ListEntry* link : ListRange{&map}) {
    GcdRange* range = GcdRangeOf(link);
    if (address >= range->BaseAddress && address <= range->EndAddress) return range;
  }
  return nullptr;
}

GcdRange* NewGcdRange() {
  auto* range = static_cast<GcdRange*>(AllocateZeroPool(EfiBootServicesData, sizeof(GcdRange)));
  if (range == nullptr) return nullptr;
  range->Signature = kGcdRangeSignature;
  return range;
}

void FreeGcdRange(GcdRange* range) {
  if (range == nullptr) return;
  range->Signature = 0;
  (void)FreePool(range);
}

namespace {

// A retired entry, cleared and signed again, or a new one from pool.
GcdRange* TakeSpare() {
  GcdRange* range = nullptr;
  // Called while the lock is held (a change nested in another): pool only.
  if (!EFI_ERROR(LockTryAcquire(GcdMemoryLock))) {
    if (!IsListEmpty(&RetiredGcdRanges)) {
      range = GcdRangeOf(RetiredGcdRanges.Forward);
      RemoveEntryList(&range->Link);
    }
    LockRelease(GcdMemoryLock);
  }
  if (range == nullptr) return NewGcdRange();
  *range = GcdRange{};
  range->Signature = kGcdRangeSignature;
  return range;
}

}  // namespace

GcdSpares TakeSpares() {
  return GcdSpares{TakeSpare(), TakeSpare()};
}

void ReleaseSpares(GcdSpares& spares) {
  FreeGcdRange(spares.Below);
  FreeGcdRange(spares.Above);
  spares = {};
}

void SplitAtRange(GcdRange* first, GcdRange* last, UINT64 base, UINT64 end, GcdSpares& spares) {
  if (first->BaseAddress < base) {
    GcdRange* below = spares.Below;
    spares.Below = nullptr;
    *below = *first;
    below->EndAddress = base - 1;
    first->BaseAddress = base;
    InsertTailList(&first->Link, &below->Link);  // just before `first`
  }
  if (last->EndAddress > end) {
    GcdRange* above = spares.Above;
    spares.Above = nullptr;
    *above = *last;
    above->BaseAddress = end + 1;
    last->EndAddress = end;
    InsertHeadList(&last->Link, &above->Link);  // just after `last`
  }
}

namespace {

// `lower` takes over the range of `upper`, its successor, which is freed
// or parked on `retired`.
void Absorb(GcdRange* lower, GcdRange* upper, ListEntry* retired) {
  lower->EndAddress = upper->EndAddress;
  RemoveEntryList(&upper->Link);
  if (retired != nullptr) {
    InsertTailList(retired, &upper->Link);
  } else {
    FreeGcdRange(upper);
  }
}

}  // namespace

void MergeRange(ListEntry& map, GcdRange* first, GcdRange* last, ListEntry* retired) {
  ListEntry* const stop = last->Link.Forward;
  for (ListEntry *link = &first->Link, *next = link->Forward; link != stop; link = next, next = link->Forward) {
    if (link->Back == &map) continue;
    GcdRange* previous = GcdRangeOf(link->Back);
    GcdRange* range = GcdRangeOf(link);
    if (!GcdSameState(*previous, *range)) continue;
    if (range == last) last = previous;
    Absorb(previous, range, retired);
  }
  if (last->Link.Forward != &map && GcdSameState(*last, *GcdRangeOf(last->Link.Forward))) {
    Absorb(last, GcdRangeOf(last->Link.Forward), retired);
  }
}

EFI_HANDLE GcdFoundationOwner() {
  // The image handle exists from start-up step 4; should it be missing, the
  // image record stands in so the foundation's ranges are still owned and
  // can never be handed out twice.
  return FoundationImageHandle != nullptr ? FoundationImageHandle : static_cast<EFI_HANDLE>(&FoundationImage);
}

namespace {

// Before GCD initialisation the map is empty; the resource descriptors it
// will be built from answer instead (the first descriptor holding the
// address wins, as it does when the map is built).
EFI_GCD_MEMORY_TYPE MemoryTypeFromHobs(EFI_PHYSICAL_ADDRESS address) {
  EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeNonExistent;
  if (HobList == nullptr) return type;
  bool found = false;
  ForEachHob(HobList, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (found || hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) return;
    auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    if (address < resource->PhysicalStart || address - resource->PhysicalStart >= resource->ResourceLength) return;
    GcdResourceClass resourceClass = ClassifyResource(*resource);
    if (resourceClass.Space != GcdSpace::Memory || !resourceClass.Known) return;
    type = resourceClass.MemoryType;
    found = true;
  });
  return type;
}

}  // namespace

EFI_GCD_MEMORY_TYPE GcdMemoryTypeAt(EFI_PHYSICAL_ADDRESS address) {
  // Handle validation may run while the map is being changed (from the CPU
  // protocol, with the lock held); the map is walkable between steps, so the
  // answer is read without taking the lock a second time.
  bool locked = !EFI_ERROR(LockTryAcquire(GcdMemoryLock));
  EFI_GCD_MEMORY_TYPE type;
  if (IsListEmpty(&GcdMemorySpaceMap)) {
    type = MemoryTypeFromHobs(address);
  } else {
    GcdRange* range = FindGcdRange(GcdMemorySpaceMap, address);
    type = range != nullptr ? range->GcdMemoryType : EfiGcdMemoryTypeNonExistent;
  }
  if (locked) LockRelease(GcdMemoryLock);
  return type;
}

void GcdMemoryTypesAt(EFI_PHYSICAL_ADDRESS first, EFI_PHYSICAL_ADDRESS last, EFI_GCD_MEMORY_TYPE& firstType,
                      EFI_GCD_MEMORY_TYPE& lastType) {
  // As GcdMemoryTypeAt for each address, under one acquisition of the lock
  // and with one walk when both lie in the same range (a record checked
  // byte by byte almost always does).
  bool locked = !EFI_ERROR(LockTryAcquire(GcdMemoryLock));
  if (IsListEmpty(&GcdMemorySpaceMap)) {
    firstType = MemoryTypeFromHobs(first);
    lastType = MemoryTypeFromHobs(last);
  } else {
    GcdRange* range = FindGcdRange(GcdMemorySpaceMap, first);
    firstType = range != nullptr ? range->GcdMemoryType : EfiGcdMemoryTypeNonExistent;
    if (range == nullptr || last < range->BaseAddress || last > range->EndAddress) {
      range = FindGcdRange(GcdMemorySpaceMap, last);
    }
    lastType = range != nullptr ? range->GcdMemoryType : EfiGcdMemoryTypeNonExistent;
  }
  if (locked) LockRelease(GcdMemoryLock);
}
