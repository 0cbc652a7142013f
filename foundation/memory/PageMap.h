// Internal state and operations of the memory map and page allocator.
// Everything here is guarded by PageLock unless a comment says otherwise.
#pragma once

#include "foundation/events/Tpl.h"
#include "support/List.h"
#include "uefi/Base.h"

inline constexpr UINT64 kMemoryMapEntrySignature = 0x70616D6D;  // "mmap"
inline constexpr UINT64 kAllOnes = 0xFFFFFFFFFFFFFFFFull;
// Most pages one range can have: more would not fit in 64-bit addresses.
inline constexpr UINT64 kMaxPageCount = kAllOnes >> EFI_PAGE_SHIFT;
inline constexpr UINT32 kBinTypeCount = 17;          // types 0..16 have a TypeBinTable record
inline constexpr UINT32 kFirstOemType = 0x70000000;  // OEM and OS types start here
inline constexpr UINTN kEntryStackSlots = 6;
inline constexpr UINTN kSlotsPerConversion = 2;  // a RetypePages piece: the split and the insertion

struct MemoryMapEntry {
  UINT64 Signature;
  ListEntry Link;     // RangeList, or SpareEntries while unused
  UINT8 FromPages;    // 1: lives in a pool page; 0: an EntryStack slot
  UINT8 IndexHeight;  // MapIndex: height of this node's subtree (0 while not indexed)
  UINT32 Type;
  UINT64 Start;
  UINT64 End;  // inclusive, always ends in 0xFFF
  UINT64 VirtualStart;
  UINT64 Attribute;
  // MapIndex (MapIndex.cpp): the entries in RangeList also form a balanced
  // search tree by Start, so lookups by address and the top-down search for
  // free pages do not walk the whole list. Never copied by RefillEntries.
  MemoryMapEntry* IndexLeft;
  MemoryMapEntry* IndexRight;
  UINT64 IndexMaxFreePages;  // pages of the largest free entry in this subtree
  // Up the tree (NULL at the root): a known node is removed, replaced or
  // refreshed without a search from the root.
  MemoryMapEntry* IndexParent;
};
// The record of the map itself is the first 64 bytes, the index follows.
static_assert(__builtin_offsetof(MemoryMapEntry, Attribute) == 56 && __builtin_offsetof(MemoryMapEntry, IndexLeft) == 64,
              "map entry layout");
static_assert(sizeof(MemoryMapEntry) == 96);
inline constexpr UINTN kEntriesPerPage = EFI_PAGE_SIZE / sizeof(MemoryMapEntry);

struct TypeBinRecord {
  UINT64 BinBase;
  UINT64 BinTop;
  UINT64 PagesInUse;
  UINT64 BinPages;  // 0: the type has no bin
  UINT64 SizeSlot;  // TypeBinSizes entry recording this type's peak use
  UINT8 FixedBin;
  UINT8 RuntimeType;
};

// --- Globals (PageLock) -------------------------------------------------
extern TplLock PageLock;
// Not sorted in general: RefillEntries keeps pool-page entries in start
// order among themselves, stack slots sit at the tail until refilled.
extern ListEntry RangeList;
extern UINT64 MapKeyCounter;
extern UINT64 RuntimeChangeKey;
extern MemoryMapEntry EntryStack[kEntryStackSlots];
extern UINTN EntryStackDepth;
extern ListEntry SpareEntries;
extern TypeBinRecord TypeBinTable[kBinTypeCount];
extern UINT64 DefaultTop;
extern UINT64 DefaultBottom;
extern UINT8 BinsReady;

inline MemoryMapEntry* EntryOf(ListEntry* link) {
  return LIST_RECORD(link, MemoryMapEntry, Link);
}
inline bool HasBin(UINT32 type) {
  return type < kBinTypeCount && TypeBinTable[type].BinPages != 0;
}
inline bool InBin(UINT32 type, UINT64 address) {
  return HasBin(type) && address >= TypeBinTable[type].BinBase && address <= TypeBinTable[type].BinTop;
}

// Every memory global back to its build-time value (each boot starts here).
void ResetPageAllocator();

// --- Map operations (lock held) -------------------------------------------
// Merges with same-type, same-attribute neighbours and appends a stack slot.
// EFI_OUT_OF_RESOURCES (map unchanged) when every stack slot is pending.
EFI_STATUS InsertRange(UINT32 type, UINT64 start, UINT64 end, UINT64 attribute);
// Moves stack slots into pool-page entries.
void RefillEntries();
[[nodiscard]] EFI_STATUS RetypePages(UINT64 start, UINT64 numberOfPages, bool changingType, UINT32 newType,
                                     UINT64 newAttribute);
// The map entry containing `address`, or nullptr.
MemoryMapEntry* FindEntryContaining(UINT64 address);

// --- MapIndex (lock held) -----------------------------------------------------
// A small map is faster to walk than to keep in a tree, so the index is
// built once the map has more than MapIndexBuildAbove entries and dropped
// when it falls below MapIndexDropBelow. While built (MapIndexValid) it is
// kept in step with RangeList by the map operations and answers instead of
// the walks. An entry overlapping another or touching one of equal type
// and attribute (which the map operations never produce) switches it off
// for the rest of the boot (MapIndexBroken), and the walks answer.
extern bool MapIndexValid;
extern bool MapIndexBroken;
extern MemoryMapEntry* MapIndexRoot;
extern UINTN MapEntryCount;  // entries in RangeList
// Thresholds, not boot state (tests set them to 0 to keep the index built).
extern UINTN MapIndexBuildAbove;
extern UINTN MapIndexDropBelow;
// Builds or drops the index as the map's size asks (after a map change).
void MapIndexFollowSize();
// For the rest of the boot (the map broke the rules the index relies on).
void MapIndexSwitchOff();
void MapIndexInsert(MemoryMapEntry* entry);
// MapIndexInsert where the entries starting next below and above the new
// one are known (from MapIndexNeighbours, with no change since) and checked
// by the caller: no search.
void MapIndexInsertBetween(MemoryMapEntry* entry, MemoryMapEntry* below, MemoryMapEntry* above);
// `fresh` takes the node of `old`, which is leaving the map, covering its
// range and perhaps more (never reaching a neighbour): a merge that keeps
// the place of one of the merged entries.
void MapIndexTakeOver(MemoryMapEntry* old, MemoryMapEntry* fresh);
void MapIndexRemove(MemoryMapEntry* entry);
// After an entry's Start or End moved inward (its order is unchanged).
void MapIndexResized(MemoryMapEntry* entry);
// `fresh` takes the place of `old`, which holds the same range; returns
// the entry starting next above it (nullptr at the top).
MemoryMapEntry* MapIndexReplace(MemoryMapEntry* old, MemoryMapEntry* fresh);
MemoryMapEntry* MapIndexContaining(UINT64 address);
// The entries starting at or below `start`, and above it, nearest to it.
void MapIndexNeighbours(UINT64 start, MemoryMapEntry** below, MemoryMapEntry** above);
// The entry from a pool page with the smallest Start above `start`;
// `next`, when given, is the entry starting next above it.
MemoryMapEntry* MapIndexNextFromPages(UINT64 start, MemoryMapEntry* next);
// The free entry of at least `pages` pages with the highest Start below
// `bound`, or nullptr.
MemoryMapEntry* MapIndexHighestFree(UINT64 bound, UINT64 pages);
// NULL when the index holds exactly `sorted` (RangeList's entries sorted by
// Start) as a sound tree; otherwise what is wrong. For the invariant check.
const char* CheckMapIndexAgainst(const MemoryMapEntry* const* sorted, UINTN count);

// The list walks the index replaced: the answers while it is off, and the
// tests' oracle for it.
MemoryMapEntry* FindEntryContainingByWalk(UINT64 address);
UINT64 SearchFreeRangeByWalk(UINT64 maxAddress, UINT64 minAddress, UINT64 pages, UINT64 alignment);

// --- Allocation (lock held unless stated) ----------------------------------
UINT64 SearchFreeRange(UINT64 maxAddress, UINT64 minAddress, UINT64 pages, UINT64 alignment);
UINT64 SearchFreePages(UINT64 maxAddress, UINT64 pages, UINT32 type, UINT64 alignment);
// Takes PageLock itself.
[[nodiscard]] EFI_STATUS TakePages(EFI_ALLOCATE_TYPE type, UINT32 memoryType, UINT64 pages,
                                   EFI_PHYSICAL_ADDRESS* memory);
UINT64 TakePoolPages(UINT32 type, UINT64 pages);
bool PromoteUntestedMemory();

// --- Start-up --------------------------------------------------------------
// Adds a range to the map (takes PageLock) and places the bins on its first
// successful call.
void AddMapRange(UINT32 type, UINT64 start, UINT64 numberOfPages, UINT64 attribute);
