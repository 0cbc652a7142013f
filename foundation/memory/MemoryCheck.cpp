// Dump and invariant checks of the memory map and the pool, for debugging,
// tests and randomized allocator runs.
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "foundation/memory/Pool.h"
#include "support/Debug.h"

namespace {

// Sorting in static arrays takes no memory from the allocators being checked. Sorted points at the
// live entries, so its order holds only until the map next changes, and each SortEntries call
// overwrites it.
constexpr UINTN kMaxSortedEntries = 8192;
MemoryMapEntry* Sorted[kMaxSortedEntries];
MemoryMapEntry* Scratch[kMaxSortedEntries];

// Indexed by the memory type value, so the order must follow EFI_MEMORY_TYPE: conventional memory
// is 7, unaccepted memory 15.
constexpr const char* kTypeNames[] = {
    "Reserved",      "LoaderCode",   "LoaderData", "BootServicesCode", "BootServicesData", "RuntimeCode",
    "RuntimeData",   "Conventional", "Unusable",   "ACPIReclaim",      "ACPINVS",          "MMIO",
    "MMIOPortSpace", "PalCode",      "Persistent", "Unaccepted",
};

const char* TypeName(UINT32 type) {
  if (type < sizeof(kTypeNames) / sizeof(kTypeNames[0])) return kTypeNames[type];
  return type >= kFirstOemType ? "OEM/OS" : "Invalid";
}

// Sorts the half-open span [begin, end) by Start. Halving keeps the recursion shallow: 8192
// entries need 13 levels.
void MergeSort(UINTN begin, UINTN end) {
  if (end - begin < 2) return;
  UINTN middle = begin + (end - begin) / 2;
  MergeSort(begin, middle);
  MergeSort(middle, end);
  UINTN left = begin, right = middle, out = begin;
  while (left < middle || right < end) {
    // Testing `right == end` first keeps Sorted[right] from being read past the span; once the
    // left half is used up, the second operand is false and the right half is taken. On equal
    // starts the left one wins, so list order is kept.
    bool takeLeft = right == end || (left < middle && Sorted[left]->Start <= Sorted[right]->Start);
    Scratch[out++] = takeLeft ? Sorted[left++] : Sorted[right++];
  }
  for (UINTN i = begin; i < end; ++i) Sorted[i] = Scratch[i];
}

// The map entries in address order; returns false when there are more than
// the check can hold.
bool SortEntries(UINTN& count) {
  count = 0;
  for (ListEntry* link : ListRange{&RangeList}) {
    // Tested before the write, so entry 8193 ends the walk with count at 8192 and the array still
    // in list order, unsorted. A list whose links loop without reaching the head also stops here.
    if (count == kMaxSortedEntries) return false;
    Sorted[count++] = EntryOf(link);
  }
  MergeSort(0, count);
  return true;
}

// The entry containing `address` among the sorted entries, or nullptr.
const MemoryMapEntry* SortedEntryContaining(UINTN count, UINT64 address) {
  UINTN low = 0, high = count;
  while (low < high) {
    UINTN middle = low + (high - low) / 2;
    // Finds the first entry whose End reaches the address, which needs sorted entries without
    // overlap. With 0x1000-0x1FFF and 0x3000-0x3FFF, address 0x2800 leaves low at 1; that entry
    // starts above the address, so the result is nullptr.
    if (Sorted[middle]->End < address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < count && Sorted[low]->Start <= address ? Sorted[low] : nullptr;
}

// Writes `index` only when it returns true.
bool IsStackSlot(const MemoryMapEntry* entry, UINTN& index) {
  if (entry < &EntryStack[0] || entry >= &EntryStack[kEntryStackSlots]) return false;
  index = static_cast<UINTN>(entry - &EntryStack[0]);
  return true;
}

}  // namespace

void DumpMemoryMap() {
  UINTN count = 0;
  bool complete = SortEntries(count);
  DebugPrint(DEBUG_INFO, "memory map: %u entries, map key %lu%a\n", static_cast<unsigned>(count), MapKeyCounter,
             complete ? "" : " (only the first ones shown)");
  DebugPrint(DEBUG_INFO, "  index: %a, height %u\n",
             MapIndexValid ? "built" : MapIndexBroken ? "switched off" : "not built (small map)",
             MapIndexRoot != nullptr ? static_cast<unsigned>(MapIndexRoot->IndexHeight) : 0u);
  for (UINTN i = 0; i < count; ++i) {
    const MemoryMapEntry* entry = Sorted[i];
    // End is the last byte of the range, hence the + 1: 0x1000-0x2FFF is 0x2000 bytes, or 2 pages.
    DebugPrint(DEBUG_INFO, "  %a %016lx-%016lx %lu pages, attribute %lx\n", TypeName(entry->Type), entry->Start,
               entry->End, (entry->End - entry->Start + 1) >> EFI_PAGE_SHIFT, entry->Attribute);
  }
  for (UINT32 type = 0; type < kBinTypeCount - 1; ++type) {
    if (!HasBin(type)) continue;
    DebugPrint(DEBUG_INFO, "  bin of %a %016lx-%016lx %lu pages, %lu in use\n", TypeName(type),
               TypeBinTable[type].BinBase, TypeBinTable[type].BinTop, TypeBinTable[type].BinPages,
               TypeBinTable[type].PagesInUse);
  }
  for (UINT32 type = 0; type < kStaticPoolHeads; ++type) {
    if (StaticPoolHeads[type].Used == 0) continue;
    DebugPrint(DEBUG_INFO, "  pool of %a: %lu bytes in use\n", TypeName(type), StaticPoolHeads[type].Used);
  }
  // These heads print the raw type number because TypeName gives every type from kFirstOemType up
  // the same name.
  for (ListEntry* link : ListRange{&OnDemandPoolHeads}) {
    const PoolHead* head = LIST_RECORD(link, PoolHead, Link);
    DebugPrint(DEBUG_INFO, "  pool of type 0x%x: %lu bytes in use\n", head->MemoryType, head->Used);
  }
}

const char* CheckMemoryMapInvariants() {
  UINTN count = 0;
  if (!SortEntries(count)) return "memory map: more entries than the check can hold";
  const MemoryMapEntry* lastFromPages = nullptr;
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry* entry = EntryOf(link);
    // For the first and last entries this also tests the links of the list head itself.
    if (link->Forward->Back != link || link->Back->Forward != link) return "memory map: broken list links";
    if (entry->Signature != kMemoryMapEntrySignature) return "memory map: entry without the mmap signature";
    // End is inclusive, so its page offset bits must all be set: 0x1FFF passes, 0x2000 does not.
    if ((entry->Start & EFI_PAGE_MASK) != 0 || (entry->End & EFI_PAGE_MASK) != EFI_PAGE_MASK) {
      return "memory map: entry not page granular";
    }
    if (entry->End < entry->Start) return "memory map: entry ends before it starts";
    UINTN slot = 0;
    if (IsStackSlot(entry, slot)) {
      // RefillEntries pops a slot by lowering EntryStackDepth, then unlinks it, so a linked slot
      // must lie below the depth. Pending slots are legal here: they stay in the map while no page
      // for entries can be found.
      if (slot >= EntryStackDepth || entry->FromPages) return "memory map: stack slot in the map but not pending";
    } else if (!entry->FromPages) {
      return "memory map: entry neither a stack slot nor from a pool page";
    }
    if (entry->FromPages) {
      // Only pool-page entries are compared with each other; stack slots follow push order and are
      // skipped. RefillEntries keeps this order by inserting before the first pool-page entry with
      // a higher start.
      if (lastFromPages != nullptr && lastFromPages->Start > entry->Start) {
        return "memory map: pool-page entries out of address order";
      }
      lastFromPages = entry;
    }
  }
  for (UINTN i = 1; i < count; ++i) {
    // Comparing neighbours is enough, since the array is sorted and no entry ends before it
    // starts. Passing this test also means End + 1 below cannot wrap.
    if (Sorted[i - 1]->End >= Sorted[i]->Start) return "memory map: two entries overlap";
    if (Sorted[i - 1]->End + 1 == Sorted[i]->Start && Sorted[i - 1]->Type == Sorted[i]->Type &&
        Sorted[i - 1]->Attribute == Sorted[i]->Attribute) {
      return "memory map: adjacent entries of equal type and attribute were not merged";
    }
  }
  for (ListEntry* link : ListRange{&SpareEntries}) {
    const MemoryMapEntry* entry = EntryOf(link);
    // RefillEntries turns spares into lasting map entries, so a stack slot must never be among
    // them.
    if (entry->Signature != kMemoryMapEntrySignature || !entry->FromPages) return "memory map: bad spare entry";
  }
  if (EntryStackDepth > kEntryStackSlots) return "memory map: stack depth out of range";
  // Runs last because the index is compared with the array that the checks above have just
  // validated.
  return CheckMapIndexAgainst(Sorted, count);
}

// Looks up each free block in the sorted map, so the result is meaningful only if the map entries
// do not overlap, which CheckMemoryMapInvariants tests.
const char* CheckPoolInvariants() {
  UINTN count = 0;
  if (!SortEntries(count)) return "memory map: more entries than the check can hold";
  auto checkHead = [count](const PoolHead& head) -> const char* {
    for (UINTN classIndex = 0; classIndex < kPoolClassCount; ++classIndex) {
      const ListEntry* list = &head.FreeList[classIndex];
      if (classIndex >= kFirstPageClass) {
        if (!IsListEmpty(list)) return "pool: free blocks on a page-sized class list";
        continue;
      }
      for (ListEntry* link : ListRange{const_cast<ListEntry*>(list)}) {
        const auto* block = LIST_RECORD(link, PoolFreeBlock, Link);
        UINTN at = reinterpret_cast<UINTN>(block);
        if (block->Signature != kPoolFreeSignature) return "pool: free block without the pfr0 signature";
        if (block->ClassIndex != classIndex) return "pool: free block on the list of another class";
        // A block may end exactly at the page end: a 0x80-byte bucket at offset 0xF80 gives 0x1000
        // and passes, at 0xFC0 it fails. As map entries are page granular, looking up the first
        // byte then covers the whole block.
        if ((at & EFI_PAGE_MASK) + BucketSizes[classIndex] > EFI_PAGE_SIZE) return "pool: free block crosses a page";
        const MemoryMapEntry* entry = SortedEntryContaining(count, at);
        if (entry == nullptr || entry->Type != head.MemoryType) return "pool: free block outside memory of its type";
      }
    }
    return nullptr;
  };
  for (UINT32 type = 0; type < kStaticPoolHeads; ++type) {
    // Static heads are told apart by a zero signature, and their position in the array must equal
    // their type.
    if (StaticPoolHeads[type].Signature != 0 || StaticPoolHeads[type].MemoryType != type) {
      return "pool: static head damaged";
    }
    if (const char* failure = checkHead(StaticPoolHeads[type])) return failure;
  }
  for (ListEntry* link : ListRange{&OnDemandPoolHeads}) {
    const PoolHead* head = LIST_RECORD(link, PoolHead, Link);
    if (head->Signature != kPoolHeadSignature) return "pool: on-demand head without the plst signature";
    if (head->MemoryType < kFirstOemType) return "pool: on-demand head for a type with a static head";
    // A static head may stay idle with nothing in use, but an on-demand head must be gone once its
    // last use ends.
    if (head->Used == 0) return "pool: unused on-demand head was not freed";
    // Starting after the current head compares each pair once.
    for (ListEntry* other = link->Forward; other != &OnDemandPoolHeads; other = other->Forward) {
      if (LIST_RECORD(other, PoolHead, Link)->MemoryType == head->MemoryType) return "pool: two heads for one type";
    }
    if (const char* failure = checkHead(*head)) return failure;
  }
  return nullptr;
}
