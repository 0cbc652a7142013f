// The q35 processor driver's memory attributes on page tables built here the
// way the reset block builds them (identity, 2 MiB pages); the tables hold
// host addresses, which stand for physical ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/qemu/drivers/cpu/PageTables.h"

namespace {

constexpr UINT64 k2M = 0x200000;

// Maps the first 4 GiB with one PML4, one PDPT and four page directories of 2 MiB entries, and
// offers four empty tables for splits. It owns all ten pages, so they live until the end of the
// test. Addresses passed to Pte and Pde must lie below 4 GiB, since there are only four
// directories.
struct Tables {
  Tables() {
    for (auto*& page : Pages) {
      // The 4096-byte alignment is needed because an entry keeps flags in the low 12 bits of the
      // table address.
      page = static_cast<UINT64*>(std::aligned_alloc(4096, 4096));
      std::fill(page, page + 512, 0);
    }
    // The upper levels stay writable because the processor combines the write permission of all
    // levels; the leaf entries then decide.
    Pml4()[0] = reinterpret_cast<UINT64>(Pdpt()) | kPtePresent | kPteWritable;
    for (UINTN i = 0; i < 4; ++i) {
      Pdpt()[i] = reinterpret_cast<UINT64>(Pd(i)) | kPtePresent | kPteWritable;
      // Directory i covers gigabyte i. For i 3 and j 256 the address is (1536 + 256) * 2 MiB =
      // 0xE0000000, the page the cache test uses.
      for (UINTN j = 0; j < 512; ++j) Pd(i)[j] = ((i * 512 + j) * k2M) | kPtePresent | kPteWritable | kPteLargePage;
    }
    for (UINTN i = 0; i < 4; ++i) {
      Reserve.Tables[Reserve.Count++] = static_cast<UINT64*>(std::aligned_alloc(4096, 4096));
      std::fill(Reserve.Tables[i], Reserve.Tables[i] + 512, 0);
      // A second record of the spare tables, because a split takes a table out of Reserve and
      // lowers Count. The destructor frees from here, so linked and unused tables are each
      // released once.
      Spare.push_back(Reserve.Tables[i]);
    }
  }
  ~Tables() {
    for (auto* page : Pages) std::free(page);
    for (auto* page : Spare) std::free(page);
  }
  UINT64* Pml4() { return Pages[0]; }
  UINT64* Pdpt() { return Pages[1]; }
  UINT64* Pd(UINTN i) { return Pages[2 + i]; }
  // The 4 KiB entry of `address` after a split.
  UINT64 Pte(UINT64 address) {
    // For 0x10003000 this picks directory 0, entry 128, and then entry 3 of the split table. The
    // large-page check comes first because in an unsplit entry the address bits name memory, not a
    // table.
    UINT64 pde = Pd(address >> 30)[(address >> 21) & 511];
    EXPECT_FALSE(pde & kPteLargePage);
    return reinterpret_cast<UINT64*>(pde & kPteAddressMask)[(address >> 12) & 511];
  }
  UINT64 Pde(UINT64 address) { return Pd(address >> 30)[(address >> 21) & 511]; }

  UINT64* Pages[6];
  std::vector<UINT64*> Spare;
  PageTableReserve Reserve = {};
};

TEST(PageTables, AWholeLargePageChangesInPlace) {
  Tables t;
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0x400000, k2M, EFI_MEMORY_RO | EFI_MEMORY_XP, &t.Reserve), EFI_SUCCESS);
  // Read-only shows as a missing kPteWritable, and execute protection as an added kPteNoExecute.
  EXPECT_EQ(t.Pde(0x400000), 0x400000 | kPtePresent | kPteLargePage | kPteNoExecute);
  EXPECT_EQ(t.Reserve.Count, 4u) << "no split was needed";
  EXPECT_EQ(t.Pde(0x600000), 0x600000 | kPtePresent | kPteWritable | kPteLargePage) << "the next page is untouched";
}

TEST(PageTables, PartOfALargePageSplitsIt) {
  Tables t;
  // Two 4 KiB pages, entries 3 and 4 of the large page at 0x10000000. The checks look at both, at
  // their neighbours on each side and at the first entry.
  const UINT64 base = 0x10003000;
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), base, 0x2000, EFI_MEMORY_RO, &t.Reserve), EFI_SUCCESS);
  // Both pages lie in the same large page, so one split and one table are enough.
  EXPECT_EQ(t.Reserve.Count, 3u);
  EXPECT_EQ(t.Pte(base), base | kPtePresent);
  EXPECT_EQ(t.Pte(base + 0x1000), (base + 0x1000) | kPtePresent);
  EXPECT_EQ(t.Pte(base - 0x1000), (base - 0x1000) | kPtePresent | kPteWritable) << "split pages keep the flags";
  EXPECT_EQ(t.Pte(base + 0x2000), (base + 0x2000) | kPtePresent | kPteWritable);
  EXPECT_EQ(t.Pte(0x10000000), 0x10000000 | kPtePresent | kPteWritable) << "the first page of the split";
}

TEST(PageTables, CacheTypesUseTheDefaultPatAndProtectionOnlyCallsKeepThem) {
  Tables t;
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0xE0000000, k2M, EFI_MEMORY_UC, &t.Reserve), EFI_SUCCESS);
  // With the default PAT, write-through and cache-disable together select uncached, write-through
  // alone selects WT, and neither selects WB.
  EXPECT_EQ(t.Pde(0xE0000000) & (kPteWriteThrough | kPteCacheDisable), kPteWriteThrough | kPteCacheDisable);
  // No cache type is given here, which must mean "leave it as it is" and not write-back; otherwise
  // protecting a device range would make it cacheable.
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0xE0000000, k2M, EFI_MEMORY_XP, &t.Reserve), EFI_SUCCESS);
  EXPECT_EQ(t.Pde(0xE0000000) & (kPteWriteThrough | kPteCacheDisable), kPteWriteThrough | kPteCacheDisable);
  EXPECT_TRUE(t.Pde(0xE0000000) & kPteNoExecute);
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0xE0000000, k2M, EFI_MEMORY_WT, &t.Reserve), EFI_SUCCESS);
  EXPECT_EQ(t.Pde(0xE0000000) & (kPteWriteThrough | kPteCacheDisable), kPteWriteThrough);
  EXPECT_FALSE(t.Pde(0xE0000000) & kPteNoExecute) << "protection bits are set as given";
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0xE0000000, k2M, EFI_MEMORY_WB, &t.Reserve), EFI_SUCCESS);
  EXPECT_EQ(t.Pde(0xE0000000) & (kPteWriteThrough | kPteCacheDisable), 0u);
  // The default PAT has no write-combining entry, so no mix of these two bits can express it.
  EXPECT_EQ(SetPageTableAttributes(t.Pml4(), 0xE0000000, k2M, EFI_MEMORY_WC, &t.Reserve), EFI_UNSUPPORTED);
}

TEST(PageTables, ReadProtectionClearsPresentAndCanBeUndone) {
  Tables t;
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0x1000, 0x1000, EFI_MEMORY_RP, &t.Reserve), EFI_SUCCESS);
  EXPECT_FALSE(t.Pte(0x1000) & kPtePresent);
  // Attributes of 0 ask for no protection, so the entry must become present and writable again
  // with its address intact.
  ASSERT_EQ(SetPageTableAttributes(t.Pml4(), 0x1000, 0x1000, 0, &t.Reserve), EFI_SUCCESS);
  EXPECT_EQ(t.Pte(0x1000), 0x1000 | kPtePresent | kPteWritable);
}

TEST(PageTables, UnalignedUnmappedOrWrappingRangesAreRefused) {
  Tables t;
  EXPECT_EQ(SetPageTableAttributes(t.Pml4(), 0x1800, 0x1000, EFI_MEMORY_RO, &t.Reserve), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPageTableAttributes(t.Pml4(), 0x1000, 0x800, EFI_MEMORY_RO, &t.Reserve), EFI_UNSUPPORTED);
  // 4 GiB is the first address past the four directories; its PDPT entry is zero.
  EXPECT_EQ(SetPageTableAttributes(t.Pml4(), 0x100000000ull, 0x1000, EFI_MEMORY_RO, &t.Reserve), EFI_UNSUPPORTED);
  // The end wraps round to 0x1000, so a check on the end address alone would take the range for a
  // low one.
  EXPECT_EQ(SetPageTableAttributes(t.Pml4(), 0xFFFFFFFFFFFFF000ull, 0x2000, EFI_MEMORY_RO, &t.Reserve), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPageTableAttributes(t.Pml4(), 0x1000, 0, EFI_MEMORY_RO, &t.Reserve), EFI_UNSUPPORTED);
}

TEST(PageTables, AnEmptyReserveStopsWithOutOfResources) {
  Tables t;
  // Five partial large pages, four spare tables.
  EFI_STATUS status = EFI_SUCCESS;
  // Pages 0 to 3 use one spare table each and the fifth call finds none. The loop ends at the
  // first error, so status keeps the result of the failing call.
  for (UINT64 page = 0; page < 5 && !EFI_ERROR(status); ++page) {
    status = SetPageTableAttributes(t.Pml4(), page * k2M + 0x1000, 0x1000, EFI_MEMORY_RO, &t.Reserve);
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(t.Reserve.Count, 0u);
  EXPECT_TRUE(t.Pde(4 * k2M) & kPteLargePage) << "the page that could not be split stays whole";
}

}  // namespace
