// Internal state and operations of the memory map and page allocator.
// Everything here is guarded by PageLock unless a comment says otherwise.
#pragma once

#include "foundation/events/Tpl.h"
#include "support/List.h"
#include "uefi/Base.h"

inline constexpr UINT64 kMemoryMapEntrySignature = 0x70616D6D;  // "mmap"
inline constexpr UINT64 kAllOnes = 0xFFFFFFFFFFFFFFFFull;
inline constexpr UINT32 kBinTypeCount = 17;          // types 0..16 have a TypeBinTable record
inline constexpr UINT32 kFirstOemType = 0x70000000;  // OEM and OS types start here
inline constexpr UINTN kEntryStackSlots = 6;
inline constexpr UINTN kEntriesPerPage = EFI_PAGE_SIZE / 64;

struct MemoryMapEntry {
  UINT64 Signature;
  ListEntry Link;   // RangeList, or SpareEntries while unused
  UINT8 FromPages;  // 1: lives in a pool page; 0: an EntryStack slot
  UINT32 Type;
  UINT64 Start;
  UINT64 End;  // inclusive, always ends in 0xFFF
  UINT64 VirtualStart;
  UINT64 Attribute;
};
static_assert(sizeof(MemoryMapEntry) == 64, "RefillEntries copies entries as 64-byte records");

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
