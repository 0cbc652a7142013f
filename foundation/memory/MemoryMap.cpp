// The memory map: its globals, InsertRange, RefillEntries and RetypePages.
#include "foundation/events/Event.h"
#include "foundation/memory/PageMap.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

// All of these: PageLock.
TplLock PageLock = MakeTplLock(TPL_NOTIFY);
ListEntry RangeList = {&RangeList, &RangeList};
UINT64 MapKeyCounter = 0;
UINT64 RuntimeChangeKey = 0;
MemoryMapEntry EntryStack[kEntryStackSlots] = {};
UINTN EntryStackDepth = 0;
ListEntry SpareEntries = {&SpareEntries, &SpareEntries};
TypeBinRecord TypeBinTable[kBinTypeCount] = {};
UINT64 DefaultTop = kAllOnes;
UINT64 DefaultBottom = kAllOnes;
UINT8 BinsReady = 0;

namespace {

bool Refilling = false;  // RefillEntries re-entry guard
bool RefillFailReported = false;

bool IsFixedBinType(UINT32 type) {
  return type == EfiReservedMemoryType || type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData ||
         type == EfiPalCode || type == EfiACPIReclaimMemory || type == EfiACPIMemoryNVS ||
         type == EfiUnacceptedMemoryType;
}
bool IsRuntimeType(UINT32 type) {
  return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData || type == EfiPalCode;
}

// Where the entry InsertRange appends goes in the index, when its merge
// has already found that out.
struct IndexPlace {
  MemoryMapEntry* Replaces = nullptr;  // a merged entry whose node it takes
  MemoryMapEntry* Below = nullptr;     // otherwise its neighbours in the tree
  MemoryMapEntry* Above = nullptr;
};

// A stack slot is only unlinked (its forward link cleared, which is how
// RefillEntries sees it went away); a pool-page entry goes back to spares.
// With `keepIndexNode` its node stays in the index for the entry that
// takes it over (PushStackEntry).
void RemoveMapEntry(MemoryMapEntry* entry, bool keepIndexNode = false) {
  if (!keepIndexNode) MapIndexRemove(entry);
  --MapEntryCount;
  RemoveEntryList(&entry->Link, true);
  if (entry->FromPages) InsertTailList(&SpareEntries, &entry->Link);
}

MemoryMapEntry* PushStackEntry(UINT32 type, UINT64 start, UINT64 end, UINT64 attribute, UINT64 virtualStart,
                               const IndexPlace* place = nullptr) {
  MemoryMapEntry* slot = &EntryStack[EntryStackDepth++];
  *slot = MemoryMapEntry{kMemoryMapEntrySignature, {nullptr, nullptr}, 0, 0, type, start, end, virtualStart, attribute,
                         nullptr, nullptr, 0, nullptr};
  InsertTailList(&RangeList, &slot->Link);
  ++MapEntryCount;
  if (place == nullptr) {
    MapIndexInsert(slot);
  } else if (place->Replaces != nullptr) {
    MapIndexTakeOver(place->Replaces, slot);
  } else {
    MapIndexInsertBetween(slot, place->Below, place->Above);
  }
  return slot;
}

// Position of an entry in RangeList: pool-page entries come first, in
// address order, then the stack slots in the order they were pushed (the
// list's order while the index is valid, outside a refill).
bool ComesBefore(const MemoryMapEntry* a, const MemoryMapEntry* b) {
  if (a->FromPages != b->FromPages) return a->FromPages;
  return a->FromPages ? a->Start < b->Start : a < b;
}

// InsertRange's merge through the index: with no overlaps and no unmerged
// neighbours, only the entry ending just below and the one starting just
// above can join, and they are removed in list order as the walk would.
// The new entry's place in the index goes to `place`: the node of a merged
// entry, or the link between its neighbours. False (index switched off,
// nothing changed) when the range overlaps an entry: the walk must then do
// the merge.
bool MergeNeighbours(UINT32 type, UINT64& start, UINT64& end, UINT64 attribute, IndexPlace* place) {
  MemoryMapEntry* below = nullptr;
  MemoryMapEntry* above = nullptr;
  MapIndexNeighbours(start, &below, &above);
  if ((below != nullptr && below->End >= start) || (above != nullptr && above->Start <= end)) {
    MapIndexSwitchOff();
    return false;
  }
  place->Below = below;
  place->Above = above;
  if (below != nullptr && (start == 0 || below->End + 1 != start || below->Type != type || below->Attribute != attribute)) {
    below = nullptr;
  }
  if (above != nullptr && (end == kAllOnes || above->Start != end + 1 || above->Type != type || above->Attribute != attribute)) {
    above = nullptr;
  }
  if (below != nullptr) start = below->Start;
  if (above != nullptr) end = above->End;
  MemoryMapEntry* keeper = below != nullptr ? below : above;
  place->Replaces = keeper;
  if (below != nullptr && above != nullptr && ComesBefore(above, below)) {
    RemoveMapEntry(above, above == keeper);
    above = nullptr;
  }
  if (below != nullptr) RemoveMapEntry(below, below == keeper);
  if (above != nullptr) RemoveMapEntry(above, above == keeper);
  return true;
}

}  // namespace

void ResetPageAllocator() {
  PageLock = MakeTplLock(TPL_NOTIFY);
  InitializeList(&RangeList);
  InitializeList(&SpareEntries);
  MapKeyCounter = 0;
  RuntimeChangeKey = 0;
  ZeroMemory(EntryStack, sizeof(EntryStack));
  EntryStackDepth = 0;
  for (UINT32 type = 0; type < kBinTypeCount; ++type) {
    TypeBinTable[type] = TypeBinRecord{
        0, kAllOnes, 0, 0, 16, IsFixedBinType(type) ? UINT8(1) : UINT8(0), IsRuntimeType(type) ? UINT8(1) : UINT8(0)};
  }
  DefaultTop = kAllOnes;
  DefaultBottom = kAllOnes;
  BinsReady = 0;
  MapIndexValid = false;
  MapIndexBroken = false;
  MapIndexRoot = nullptr;
  MapEntryCount = 0;
  Refilling = false;
  RefillFailReported = false;
}

MemoryMapEntry* FindEntryContaining(UINT64 address) {
  return MapIndexValid ? MapIndexContaining(address) : FindEntryContainingByWalk(address);
}

MemoryMapEntry* FindEntryContainingByWalk(UINT64 address) {
  for (ListEntry* link : ListRange{&RangeList}) {
    MemoryMapEntry* entry = EntryOf(link);
    if (entry->Start <= address && address <= entry->End) return entry;
  }
  return nullptr;
}

EFI_STATUS InsertRange(UINT32 type, UINT64 start, UINT64 end, UINT64 attribute) {
  if (EntryStackDepth == kEntryStackSlots) {
    // Only reachable when RefillEntries could not get a page several times
    // in a row; refusing keeps the map consistent.
    DebugPrint(DEBUG_ERROR, "memory map: no free entry slot for [%lx-%lx]; range not added\n", start, end);
    return EFI_OUT_OF_RESOURCES;
  }
  if (type == EfiConventionalMemory && start == 0 && end >= EFI_PAGE_MASK) {
    // Page 0 must not keep stale data once it is free memory.
    ZeroMemory(reinterpret_cast<VOID*>(static_cast<UINTN>(start)), EFI_PAGE_SIZE);
  }
  ++MapKeyCounter;
  SignalGroup(EFI_EVENT_GROUP_MEMORY_MAP_CHANGE);

  IndexPlace place;
  const bool placed = MapIndexValid && MergeNeighbours(type, start, end, attribute, &place);
  if (!placed) {
    ForEachLinkSafe(&RangeList, [&](ListEntry* link) {
      MemoryMapEntry* entry = EntryOf(link);
      if (entry->Type != type || entry->Attribute != attribute) return;
      if (start == entry->End + 1) {
        start = entry->Start;
        RemoveMapEntry(entry);
      } else if (entry->Start == end + 1) {
        end = entry->End;
        RemoveMapEntry(entry);
      }
    });
  }
  PushStackEntry(type, start, end, attribute, 0, placed ? &place : nullptr);
  return EFI_SUCCESS;
}

// Basic algorithm: every map change lands in a static stack slot first, so
// that the change itself never needs memory; afterwards each slot is copied
// into an entry of a pool page, which may itself change the map (taking the
// page), hence the re-entry guard and the loop until the stack is empty.
void RefillEntries() {
  if (Refilling) return;
  Refilling = true;
  while (EntryStackDepth > 0) {
    if (IsListEmpty(&SpareEntries)) {
      UINT64 page = TakePoolPages(EfiBootServicesData, 1);
      if (page == 0) {
        // No page: the pending slots stay in the map as they are (the map is
        // complete and correct, only the stack is not drained). The next map
        // change retries; InsertRange and RetypePages refuse changes that
        // would leave no room (see SlotsToKeepFree), so nothing is ever
        // overwritten and a later free can still end the shortage.
        if (!RefillFailReported) {
          DebugPrint(DEBUG_ERROR, "memory map: no page for map entries; %u entry slots stay in use\n",
                     static_cast<unsigned>(EntryStackDepth));
          RefillFailReported = true;
        }
        break;
      }
      auto* fresh = reinterpret_cast<MemoryMapEntry*>(static_cast<UINTN>(page));
      for (UINTN i = 0; i < kEntriesPerPage; ++i) {
        fresh[i] = MemoryMapEntry{};
        fresh[i].Signature = kMemoryMapEntrySignature;
        fresh[i].FromPages = 1;
        InsertTailList(&SpareEntries, &fresh[i].Link);
      }
      continue;  // taking the page pushed a slot of its own
    }
    MemoryMapEntry* fresh = EntryOf(SpareEntries.Forward);
    RemoveEntryList(&fresh->Link, true);
    MemoryMapEntry* slot = &EntryStack[--EntryStackDepth];
    if (!IsLinked(&slot->Link)) {
      InsertTailList(&SpareEntries, &fresh->Link);
      continue;
    }
    RemoveEntryList(&slot->Link, true);
    // Field by field: the slot was written just now, and loads of the same
    // widths as those stores are forwarded from them (a word-wise copy of
    // the record stalls on its byte and half-word fields).
    *fresh = MemoryMapEntry{kMemoryMapEntrySignature,
                            {nullptr, nullptr},
                            1,
                            0,
                            slot->Type,
                            slot->Start,
                            slot->End,
                            slot->VirtualStart,
                            slot->Attribute,
                            nullptr,
                            nullptr,
                            0,
                            nullptr};
    ListEntry* before = &RangeList;
    if (MapIndexValid) {
      MemoryMapEntry* above = MapIndexReplace(slot, fresh);
      if (MemoryMapEntry* next = MapIndexNextFromPages(fresh->Start, above)) before = &next->Link;
    } else {
      for (ListEntry* link : ListRange{&RangeList}) {
        MemoryMapEntry* entry = EntryOf(link);
        if (entry->FromPages && entry->Start > fresh->Start) {
          before = link;
          break;
        }
      }
    }
    InsertTailList(before, &fresh->Link);  // i.e. just before `before`
  }
  if (EntryStackDepth == 0) RefillFailReported = false;
  Refilling = false;
  MapIndexFollowSize();
}

namespace {

bool CountsForRuntimeKey(UINT32 newType, UINT64 start, UINT64 rangeEnd) {
  if (newType != EfiRuntimeServicesCode && newType != EfiRuntimeServicesData && newType != EfiACPIReclaimMemory &&
      newType != EfiACPIMemoryNVS) {
    return false;
  }
  const TypeBinRecord& bin = TypeBinTable[newType];
  bool insideFixedBin = bin.FixedBin && bin.BinBase != 0 && start >= bin.BinBase && rangeEnd <= bin.BinTop;
  return !insideFixedBin;
}

// Entry slots a conversion piece needs, plus what must stay free after it.
// Slots stay pending only while no page for entries can be found, that is,
// while no free page exists. A free must then always fit together with the
// refill that takes its page, or freed memory could never end the shortage;
// so outside a refill other changes are accepted only with nothing pending,
// and a free with at most one change pending.
UINTN SlotsToKeepFree(bool changingType, UINT32 newType) {
  if (Refilling) return kSlotsPerConversion;  // the refill's own page
  const bool freeing = changingType && newType == EfiConventionalMemory;
  return freeing ? 2 * kSlotsPerConversion : 3 * kSlotsPerConversion;
}

bool InDefaultRange(UINT64 address) {
  return address >= DefaultBottom && address <= DefaultTop;
}

// Peak-use statistics of the bins, published through TypeBinSizes.
void AccountTypeChange(UINT32 oldType, UINT32 newType, UINT64 start, UINT64 pages) {
  if (oldType < kBinTypeCount - 1 && (InBin(oldType, start) || InDefaultRange(start))) {
    TypeBinRecord& bin = TypeBinTable[oldType];
    bin.PagesInUse = bin.PagesInUse > pages ? bin.PagesInUse - pages : 0;
  }
  if (newType < kBinTypeCount - 1 && (InBin(newType, start) || InDefaultRange(start))) {
    TypeBinRecord& bin = TypeBinTable[newType];
    bin.PagesInUse += pages;
    // Only a slot that really names this type records its peak; a type
    // absent from the table would otherwise write into the terminator. Free
    // memory has no use to record: a count there would ask the next boot
    // for a bin of free memory and raise its minimum initial range.
    if (newType != EfiConventionalMemory && bin.SizeSlot < kTypeBinCount &&
        TypeBinSizes[bin.SizeSlot].Type == newType && TypeBinSizes[bin.SizeSlot].NumberOfPages < bin.PagesInUse) {
      TypeBinSizes[bin.SizeSlot].NumberOfPages = static_cast<UINT32>(bin.PagesInUse);
    }
  }
}

// The entry a conversion piece starting at `start` comes from.
MemoryMapEntry* EntryForRetype(UINT64 start) {
  if (MapIndexValid) {
    MemoryMapEntry* entry = MapIndexContaining(start);
    return entry != nullptr && start < entry->End ? entry : nullptr;
  }
  for (ListEntry* link : ListRange{&RangeList}) {
    MemoryMapEntry* candidate = EntryOf(link);
    if (candidate->Start <= start && start < candidate->End) return candidate;
  }
  return nullptr;
}

// Double frees and allocations of used memory fail here.
bool RetypeAllowed(const MemoryMapEntry* entry, UINT64 rangeEnd, UINT32 newType) {
  const bool entryFree = entry->Type == EfiConventionalMemory;
  if (newType == EfiConventionalMemory) return !entryFree;
  return entry->End >= rangeEnd && entryFree;
}

// Walks the pieces RetypePages would convert, from the entry of the first
// one, without changing any.
EFI_STATUS CheckRetypeRange(const MemoryMapEntry* entry, UINT64 rangeEnd, bool changingType, UINT32 newType) {
  for (;;) {
    if (entry == nullptr) return EFI_NOT_FOUND;
    if (changingType && !RetypeAllowed(entry, rangeEnd, newType)) return EFI_NOT_FOUND;
    if (entry->End >= rangeEnd) return EFI_SUCCESS;
    entry = EntryForRetype(entry->End + 1);
  }
}

}  // namespace

EFI_STATUS RetypePages(UINT64 start, UINT64 numberOfPages, bool changingType, UINT32 newType, UINT64 newAttribute) {
  if (numberOfPages == 0 || (start & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  if (numberOfPages > kMaxPageCount) return EFI_INVALID_PARAMETER;
  const UINT64 rangeEnd = start + (numberOfPages << EFI_PAGE_SHIFT) - 1;
  if (rangeEnd <= start) return EFI_INVALID_PARAMETER;
  const bool runtimeKey = changingType && CountsForRuntimeKey(newType, start, rangeEnd);
  // The whole range is checked before any piece changes, so a call that
  // fails (a free reaching into free memory) changes nothing.
  MemoryMapEntry* first = EntryForRetype(start);
  EFI_STATUS check = CheckRetypeRange(first, rangeEnd, changingType, newType);
  if (EFI_ERROR(check)) return check;

  for (;;) {
    MemoryMapEntry* entry = first != nullptr ? first : EntryForRetype(start);
    first = nullptr;
    if (entry == nullptr) return EFI_NOT_FOUND;
    if (changingType && !RetypeAllowed(entry, rangeEnd, newType)) return EFI_NOT_FOUND;
    if (EntryStackDepth + SlotsToKeepFree(changingType, newType) > kEntryStackSlots) return EFI_OUT_OF_RESOURCES;

    const UINT64 pieceEnd = entry->End < rangeEnd ? entry->End : rangeEnd;
    const UINT64 piecePages = (pieceEnd - start + 1) >> EFI_PAGE_SHIFT;
    const UINT32 oldType = entry->Type;
    const UINT64 oldAttribute = entry->Attribute;
    if (changingType) AccountTypeChange(oldType, newType, start, piecePages);

    if (start > entry->Start) {
      const UINT64 oldEnd = entry->End;
      entry->End = start - 1;
      MapIndexResized(entry);
      if (pieceEnd < oldEnd) PushStackEntry(oldType, pieceEnd + 1, oldEnd, oldAttribute, entry->VirtualStart);
    } else if (pieceEnd < entry->End) {
      entry->Start = pieceEnd + 1;
      MapIndexResized(entry);
    } else {
      RemoveMapEntry(entry);
    }

    EFI_STATUS status = changingType ? InsertRange(newType, start, pieceEnd, oldAttribute)
                                     : InsertRange(oldType, start, pieceEnd, newAttribute);
    RefillEntries();
    if (EFI_ERROR(status)) return status;  // cannot happen: room was checked above
    if (pieceEnd == rangeEnd) {
      if (runtimeKey) RuntimeChangeKey = MapKeyCounter;
      return EFI_SUCCESS;
    }
    start = pieceEnd + 1;
  }
}
