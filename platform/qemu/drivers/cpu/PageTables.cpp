/*
 * Walks the four table levels for each piece of a range and rewrites the entry that maps it. A 2
 * MiB page the range covers whole is changed in its directory entry; one covered in part is first
 * split into 4 KiB pages with a table from the reserve. The range and cache type are checked
 * before the first change, but a walk that fails midway leaves the earlier pages changed. Flushing
 * the TLB is left to the caller.
 */
#include "platform/qemu/drivers/cpu/PageTables.h"

namespace {

constexpr UINT64 kPage = 0x1000;
constexpr UINT64 kLargePage = 0x200000;
constexpr UINT64 kCacheBits = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_UCE |
                              EFI_MEMORY_WP;

UINT64* TableAt(UINT64 entry) { return reinterpret_cast<UINT64*>(static_cast<UINTN>(entry & kPteAddressMask)); }

// The PWT/PCD bits of a cache type; false when the default PAT has none.
bool CacheBits(UINT64 attributes, UINT64* bits) {
  // The mask takes in the unsupported types as well, so WC, WP or two types at once match no case
  // and are refused.
  switch (attributes & kCacheBits) {
    case 0: return true;  // not asked: unchanged
    case EFI_MEMORY_WB: *bits = 0; return true;
    case EFI_MEMORY_WT: *bits = kPteWriteThrough; return true;
    case EFI_MEMORY_UC:
    case EFI_MEMORY_UCE: *bits = kPteWriteThrough | kPteCacheDisable; return true;
    default: return false;
  }
}

// Only the cache type can be left alone. RO, XP and RP are set or cleared on each call: attributes
// of 0 make the page writable, executable and present.
UINT64 Apply(UINT64 entry, UINT64 attributes, bool setCache, UINT64 cacheBits) {
  if (setCache) entry = (entry & ~(kPteWriteThrough | kPteCacheDisable)) | cacheBits;
  entry = (attributes & EFI_MEMORY_RO) ? entry & ~kPteWritable : entry | kPteWritable;
  entry = (attributes & EFI_MEMORY_XP) ? entry | kPteNoExecute : entry & ~kPteNoExecute;
  entry = (attributes & EFI_MEMORY_RP) ? entry & ~kPtePresent : entry | kPtePresent;
  return entry;
}

// Replaces a 2 MiB entry by a table of 512 4 KiB entries with its flags.
bool SplitLargePage(UINT64* entry, PageTableReserve* reserve) {
  if (reserve->Count == 0) return false;
  UINT64* table = reserve->Tables[--reserve->Count];
  // Bit 7 must go: in a 4 KiB entry it selects a PAT entry and no longer marks a large page.
  const UINT64 flags = *entry & ~kPteAddressMask & ~kPteLargePage;
  // Bits 12 to 20 of a large entry are not address bits. For a page at 0x200000, table[1] gets
  // 0x201000.
  const UINT64 start = *entry & kPteAddressMask & ~(kLargePage - 1);
  for (UINTN i = 0; i < 512; ++i) table[i] = (start + i * kPage) | flags;
  // The directory entry stays present and writable: the pages decide.
  *entry = reinterpret_cast<UINTN>(table) | kPtePresent | kPteWritable;
  return true;
}

}  // namespace

EFI_STATUS SetPageTableAttributes(UINT64* pml4, UINT64 base, UINT64 length, UINT64 attributes,
                                  PageTableReserve* reserve) {
  // The last test refuses a range that wraps past the top of the address space.
  if ((base | length) & (kPage - 1) || length == 0 || base + length < base) return EFI_UNSUPPORTED;
  UINT64 cacheBits = 0;
  const bool setCache = (attributes & kCacheBits) != 0;
  if (!CacheBits(attributes, &cacheBits)) return EFI_UNSUPPORTED;

  const UINT64 end = base + length;
  for (UINT64 address = base; address < end;) {
    UINT64& l4 = pml4[(address >> 39) & 511];
    if (!(l4 & kPtePresent)) return EFI_UNSUPPORTED;
    UINT64& l3 = TableAt(l4)[(address >> 30) & 511];
    // 1 GiB pages are not used by the machine's tables.
    if (!(l3 & kPtePresent) || (l3 & kPteLargePage)) return EFI_UNSUPPORTED;
    UINT64& l2 = TableAt(l3)[(address >> 21) & 511];
    // A large page made RP earlier has lost its present bit but keeps the large-page bit; it still
    // counts as mapped, so a later call can bring it back.
    if (!(l2 & kPtePresent) && !(l2 & kPteLargePage)) return EFI_UNSUPPORTED;
    if (l2 & kPteLargePage) {
      // Example: 0x1FF000 to 0x401000 splits the page at 0, changes the one at 0x200000 whole and
      // splits the one at 0x400000, using two tables.
      if ((address & (kLargePage - 1)) == 0 && end - address >= kLargePage) {
        l2 = Apply(l2, attributes, setCache, cacheBits);
        address += kLargePage;
        continue;
      }
      if (!SplitLargePage(&l2, reserve)) return EFI_OUT_OF_RESOURCES;
    }
    // After a split, l2 already names the new table, so both cases continue here.
    UINT64& l1 = TableAt(l2)[(address >> 12) & 511];
    l1 = Apply(l1, attributes, setCache, cacheBits);
    address += kPage;
  }
  return EFI_SUCCESS;
}
