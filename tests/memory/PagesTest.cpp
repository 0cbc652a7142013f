/*
 * Drives page allocation and freeing through the public calls and checks the returned status
 * together with the map entries, the entry count or the map key. Tests that need known neighbours
 * ask for fixed addresses starting at Middle, so splits and merges can be counted exactly; others
 * let the allocator choose. Cases of one table share one map, so a case that succeeds frees its
 * pages before the next runs. Entry ends are inclusive: n pages at base end at base + n *
 * EFI_PAGE_SIZE - 1.
 */
#include "MemoryTestSupport.h"
#include "foundation/events/Event.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"

namespace {

class Pages : public FoundationTest {
 protected:
  // A free page range well inside the initial range, away from the pages
  // start-up and the map itself use at the top.
  EFI_PHYSICAL_ADDRESS Middle() const { return (Boot->Arena().Address() + Boot->Arena().Size() / 2) & ~EFI_PAGE_MASK; }
};

// Bad types and a null output pointer are parameter errors, while a page count that cannot be
// served, zero included, is reported as lack of resources. The two large counts fail differently:
// 0x100000000000 pages are 2^56 bytes, which still fits 64 bits but not the arena, and ~0 pages
// overflow the byte count itself.
TEST_F(Pages, ParameterErrorsAndWhatTheyAreReportedAs) {
  EFI_PHYSICAL_ADDRESS address = 0;
  struct Case {
    EFI_ALLOCATE_TYPE Type;
    UINT32 MemoryType;
    UINTN Pages;
    bool NullOut;
    EFI_STATUS Expected;
  } const cases[] = {
      {MaxAllocateType, EfiBootServicesData, 1, false, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiConventionalMemory, 1, false, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiPersistentMemory, 1, false, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiUnacceptedMemoryType, 1, false, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiMaxMemoryType, 1, false, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, 0x6FFFFFFF, 1, false, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiBootServicesData, 1, true, EFI_INVALID_PARAMETER},
      {AllocateAnyPages, EfiBootServicesData, 0, false, EFI_OUT_OF_RESOURCES},
      {AllocateAnyPages, EfiBootServicesData, 0x100000000000ull, false, EFI_OUT_OF_RESOURCES},
      {AllocateAnyPages, EfiBootServicesData, ~0ull, false, EFI_OUT_OF_RESOURCES},
  };
  // With a size of 0 the call cannot copy the map, but it still hands out the key, so the status
  // is dropped.
  UINTN key = 0, size = 0;
  (void)GetMemoryMap(&size, nullptr, &key, nullptr, nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(
        AllocatePages(c.Type, static_cast<EFI_MEMORY_TYPE>(c.MemoryType), c.Pages, c.NullOut ? nullptr : &address),
        c.Expected)
        << "type " << c.Type << " memory type " << c.MemoryType << " pages " << c.Pages;
  }
  UINTN keyAfter = 0;
  (void)GetMemoryMap(&size, nullptr, &keyAfter, nullptr, nullptr);
  EXPECT_EQ(keyAfter, key) << "failed requests changed the map";
  EXPECT_MEMORY_CONSISTENT();
}

// For AllocateAddress even a misaligned address or a zero count is EFI_NOT_FOUND, not a parameter
// error. Two cases guard the arithmetic: 0x10000000000000 pages are 2^52 * 2^12 = 2^64 bytes,
// which wraps to 0, and two pages at 0xFFFFFFFFFFFFF000 would end at 0x1000, below their own
// start.
TEST_F(Pages, AddressRequestsThatCannotBeMetReportNotFound) {
  const EFI_PHYSICAL_ADDRESS middle = Middle();
  struct Case {
    const char* Name;
    EFI_PHYSICAL_ADDRESS Address;
    UINTN Pages;
  } const cases[] = {
      {"unaligned", middle + 8, 1},
      {"zero pages", middle, 0},
      {"too many pages", middle, 0x10000000000000ull},
      {"wraps the address space", 0xFFFFFFFFFFFFF000ull, 2},
      {"outside the map", 0x1000, 1},
      {"runs past the map", Boot->Arena().End() - EFI_PAGE_SIZE, 2},
  };
  for (const auto& c : cases) {
    // The address is an in-out parameter, so each request gets a copy and the const table stays as
    // it is.
    EFI_PHYSICAL_ADDRESS address = c.Address;
    EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, c.Pages, &address), EFI_NOT_FOUND) << c.Name;
  }
  EXPECT_MEMORY_CONSISTENT();
}

TEST_F(Pages, AllocatingUsedMemoryOrFreeingTwiceReportsNotFound) {
  EFI_PHYSICAL_ADDRESS address = Middle();
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 4, &address), EFI_SUCCESS);
  EXPECT_EQ(EntryAt(address)->Type, EfiLoaderCode);
  // Pages 0 to 3 are taken. The two-page requests lie fully inside (0 and 1), across the upper end
  // (3 and 4) and across the lower end (-1 and 0); one used page is enough to refuse the whole
  // request.
  for (EFI_PHYSICAL_ADDRESS overlap : {address, address + 3 * EFI_PAGE_SIZE, address - EFI_PAGE_SIZE}) {
    EFI_PHYSICAL_ADDRESS again = overlap;
    EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &again), EFI_NOT_FOUND) << std::hex << overlap;
  }
  // Freeing reports a misaligned address or a zero count as a parameter error, unlike
  // AllocateAddress, which answers EFI_NOT_FOUND for both.
  EXPECT_EQ(FreePages(address + 8, 1), EFI_INVALID_PARAMETER) << "inside the map but not page aligned";
  EXPECT_EQ(FreePages(address, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreePages(0x1000, 1), EFI_NOT_FOUND) << "outside the map";
  EXPECT_EQ(FreePages(address, 4), EFI_SUCCESS);
  EXPECT_EQ(FreePages(address, 4), EFI_NOT_FOUND);
  // A part of the freed block is refused just like the whole block.
  EXPECT_EQ(FreePages(address + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(EntryAt(address)->Type, EfiConventionalMemory);
  EXPECT_MEMORY_CONSISTENT();
}

// A free reaching into memory that is already free fails as a whole: the
// allocated pieces before (or around) the free part stay allocated.
TEST_F(Pages, FreeOverPartlyFreeRangeChangesNothing) {
  struct Case {
    const char* What;
    std::vector<UINT64> Allocated;  // page offsets from the base, one page each
    UINT64 FreedPages;              // FreePages(base, FreedPages)
  };
  const Case kCases[] = {
      {"allocated first part, free rest", {0, 1}, 4},
      {"free page between allocated ones", {0, 2}, 3},
      {"free last page", {0, 1, 2}, 4},
  };
  for (const Case& c : kCases) {
    const EFI_PHYSICAL_ADDRESS base = Middle();
    for (UINT64 page : c.Allocated) {
      EFI_PHYSICAL_ADDRESS at = base + page * EFI_PAGE_SIZE;
      ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 1, &at), EFI_SUCCESS) << c.What;
    }
    // Entry count and types alone would miss a free that changed pages and then put them back; the
    // key counter shows that too.
    const UINT64 keyBefore = MapKeyCounter;
    const size_t entriesBefore = MapEntries().size();
    EXPECT_EQ(FreePages(base, c.FreedPages), EFI_NOT_FOUND) << c.What;
    EXPECT_EQ(MapKeyCounter, keyBefore) << c.What << ": the map must not change";
    EXPECT_EQ(MapEntries().size(), entriesBefore) << c.What;
    for (UINT64 page : c.Allocated) {
      EXPECT_EQ(EntryAt(base + page * EFI_PAGE_SIZE)->Type, EfiLoaderCode) << c.What << ", page " << page;
    }
    EXPECT_MEMORY_CONSISTENT();
    // The next case builds its own layout on the same base, so the pages go back one by one,
    // around the free ones.
    for (UINT64 page : c.Allocated) ASSERT_EQ(FreePages(base + page * EFI_PAGE_SIZE, 1), EFI_SUCCESS) << c.What;
  }
}

// Merging is checked for free memory and for allocated memory, in both cases by comparing entry
// counts with the starting layout and by looking at the bounds of the joined entry.
TEST_F(Pages, FreesOfAdjacentPiecesMergeBackIntoOneEntry) {
  const size_t before = MapEntries().size();
  EFI_PHYSICAL_ADDRESS base = Middle();
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesCode, 6, &base), EFI_SUCCESS);
  ASSERT_EQ(MapEntries().size(), before + 2) << "an allocation in the middle splits the free range in three";
  // Two adjacent frees of the same type and attribute: one entry again.
  EXPECT_EQ(FreePages(base + 3 * EFI_PAGE_SIZE, 3), EFI_SUCCESS);
  // Before this call pages 3 to 5 have joined the free range above. Freeing pages 0 to 2 closes
  // the last gap, so the three entries become one.
  EXPECT_EQ(FreePages(base, 3), EFI_SUCCESS);
  EXPECT_EQ(MapEntries().size(), before);
  const MemoryMapEntry* entry = EntryAt(base);
  // The entry must reach past the six pages on both sides; one covering just those pages would
  // mean that it had not merged with its free neighbours.
  EXPECT_LT(entry->Start, base);
  EXPECT_GT(entry->End, base + 6 * EFI_PAGE_SIZE);
  // Two adjacent allocations of one type become one entry too.
  EFI_PHYSICAL_ADDRESS second = base + 2 * EFI_PAGE_SIZE;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &base), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &second), EFI_SUCCESS);
  // Comparing pointers proves that both addresses lie in one entry, not in two entries with equal
  // contents.
  EXPECT_EQ(EntryAt(base), EntryAt(second));
  EXPECT_EQ(EntryAt(base)->End, base + 4 * EFI_PAGE_SIZE - 1);
  // One free across both halves.
  EXPECT_EQ(FreePages(base, 4), EFI_SUCCESS);
  EXPECT_EQ(MapEntries().size(), before);
  EXPECT_MEMORY_CONSISTENT();
}

// The first two blocks stay allocated at the top of the range; the bounded requests are placed
// around Middle, where those blocks do not get in the way.
TEST_F(Pages, AllocationIsTopDownAndHonoursTheMaximumAddress) {
  EFI_PHYSICAL_ADDRESS first = 0, second = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &first), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &second), EFI_SUCCESS);
  EXPECT_LT(second, first) << "each allocation sits below the previous one";
  struct Case {
    UINT64 Max;
    bool Fits;
  } const cases[] = {
      {Middle() + 0x2FFF, true},  // ends in 0xFFF: the pages may end right there
      {Middle() + 0x3000, true},  // does not: rounded down to the page below
      {0xFFE, false},             // below 0xFFF
      {0x1FFF, false},            // no memory that low in this arena
  };
  for (const auto& c : cases) {
    EFI_PHYSICAL_ADDRESS address = c.Max;
    EFI_STATUS status = AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &address);
    if (!c.Fits) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << std::hex << c.Max;
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS) << std::hex << c.Max;
    // With M for Middle, a maximum of M + 0x2FFF is used as it is. M + 0x3000 becomes (M + 0x2000)
    // | 0xFFF = M + 0x2FFF. Both cases therefore expect the two pages at M + 0x1000.
    UINT64 lastByte = (c.Max & EFI_PAGE_MASK) == EFI_PAGE_MASK ? c.Max : ((c.Max - EFI_PAGE_SIZE) | EFI_PAGE_MASK);
    EXPECT_EQ(address + 2 * EFI_PAGE_SIZE - 1, lastByte) << std::hex << c.Max << ": highest fit below the maximum";
    // Both fitting cases expect the same pages, so the second would land lower if the first kept
    // them.
    EXPECT_EQ(FreePages(address, 2), EFI_SUCCESS);
  }
  EXPECT_MEMORY_CONSISTENT();
}

// Alignments above the page size need more pages than requested to find an aligned start. The
// entry bounds and the free page count together show that the surplus goes back to the map.
TEST_F(Pages, AlignedAllocationKeepsOnlyTheAlignedBlock) {
  struct Case {
    UINTN Alignment;
    UINTN Pages;
  } const cases[] = {{EFI_PAGE_SIZE, 3}, {0x10000, 1}, {0x10000, 5}, {0x200000, 7}};
  for (const auto& c : cases) {
    // Sums the free pages over the whole map. The end is inclusive, hence the + 1 before the shift
    // from bytes to pages. It is called before and after the allocation.
    auto freeBefore = [] {
      UINT64 pages = 0;
      for (const auto& e : MapEntries()) pages += e.Type == EfiConventionalMemory ? (e.End - e.Start + 1) >> 12 : 0;
      return pages;
    };
    UINT64 before = freeBefore();
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(AllocatePagesAligned(c.Alignment, EfiBootServicesCode, c.Pages, &address), EFI_SUCCESS);
    EXPECT_EQ(address % c.Alignment, 0u) << c.Alignment;
    const MemoryMapEntry* entry = EntryAt(address);
    EXPECT_EQ(entry->Type, EfiBootServicesCode);
    EXPECT_EQ(entry->Start, address) << "the slack below is freed";
    EXPECT_EQ(entry->End, address + c.Pages * EFI_PAGE_SIZE - 1) << "the slack above is freed";
    UINT64 after = freeBefore();
    // For 5 pages aligned to 0x10000 the drop may be 6 pages at most. Keeping the slack of a
    // 16-page alignment would normally exceed that.
    EXPECT_LE(before - after, c.Pages + 1) << "at most the block and one map-entry page";
    EXPECT_EQ(FreePages(address, c.Pages), EFI_SUCCESS);
  }
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(AllocatePagesAligned(0x10000, EfiBootServicesCode, 0, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocatePagesAligned(0x10000, EfiBootServicesCode, 1, nullptr), EFI_INVALID_PARAMETER);
  // 0x3000 * 4 is 0xC000, a multiple of the page size but not a power of two, so it is refused.
  EXPECT_EQ(AllocatePagesAligned(0x3000 * 4, EfiBootServicesCode, 1, &address), EFI_INVALID_PARAMETER);
  EXPECT_MEMORY_CONSISTENT();
}

// The values include the first OEM type, one from the upper half reserved for OS loaders and the
// largest 32-bit value. Each must come back unchanged from both the internal entry and the public
// map.
TEST_F(Pages, OemTypesAreAcceptedAndKeptAsTheyAre) {
  for (UINT32 type : {0x70000000u, 0x8000ABCDu, 0xFFFFFFFFu}) {
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(type), 2, &address), EFI_SUCCESS);
    EXPECT_EQ(EntryAt(address)->Type, type);
    MapView map = ReadMemoryMap();
    bool reported = false;
    // Type and start are compared together, so a descriptor of the same type elsewhere does not
    // count.
    for (const auto& d : map.Descriptors) reported |= d.Type == type && d.PhysicalStart == address;
    EXPECT_TRUE(reported) << std::hex << type;
    EXPECT_EQ(FreePages(address, 2), EFI_SUCCESS);
  }
}

TEST_F(Pages, FreedMemoryIsNeverPublishedAsPeakUse) {
  // An OEM allocation comes from the default range, so freeing it is a type
  // change inside that range; the published table must not ask the next
  // boot for a bin of free memory.
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x70000000), 5, &address), EFI_SUCCESS);
  // Makes sure that the block really came from the default range; otherwise the free below would
  // not exercise the case in question.
  ASSERT_LE(DefaultBottom, address);
  ASSERT_EQ(FreePages(address, 5), EFI_SUCCESS);
  for (const auto& entry : TypeBinSizes) {
    if (entry.Type == EfiConventionalMemory) EXPECT_EQ(entry.NumberOfPages, 0u);
  }
}

// Layout in pages from base: 0 and 1 code, 2 to 4 data, 5 OEM, with free memory on both sides.
// Freeing pages 1 to 5 cuts the first entry and swallows the other two.
TEST_F(Pages, FreeRunsAcrossAllocationsOfDifferentTypes) {
  const EFI_PHYSICAL_ADDRESS base = Middle();
  EFI_PHYSICAL_ADDRESS code = base, data = base + 2 * EFI_PAGE_SIZE, oem = base + 5 * EFI_PAGE_SIZE;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 2, &code), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 3, &data), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, static_cast<EFI_MEMORY_TYPE>(0x70000001), 1, &oem), EFI_SUCCESS);
  const size_t before = MapEntries().size();
  // One call frees the upper page of the code, all the data and the OEM page.
  EXPECT_EQ(FreePages(base + EFI_PAGE_SIZE, 5), EFI_SUCCESS);
  EXPECT_EQ(EntryAt(base)->Type, EfiLoaderCode);
  EXPECT_EQ(EntryAt(base)->End, base + EFI_PAGE_MASK);
  const MemoryMapEntry* freed = EntryAt(base + EFI_PAGE_SIZE);
  EXPECT_EQ(freed->Type, EfiConventionalMemory);
  EXPECT_EQ(freed->Start, base + EFI_PAGE_SIZE);
  EXPECT_GT(freed->End, base + 6 * EFI_PAGE_SIZE) << "merged with the free memory above";
  // The code entry shrinks but stays, the data and OEM entries vanish, and the freed pages join
  // the range above: five entries around the block become three.
  EXPECT_EQ(MapEntries().size(), before - 2);
  EXPECT_MEMORY_CONSISTENT();
}

// Filled in by OnMapChange through the event context, so it has to outlive the event. MapStatus
// starts as EFI_SUCCESS, which the null-buffer query is not expected to return, so an untouched
// value fails the test.
struct MapChangeWatch {
  int Calls = 0;
  bool PageLockHeld = false;
  EFI_STATUS MapStatus = EFI_SUCCESS;
};

void EFIAPI OnMapChange(EFI_EVENT, VOID* context) {
  auto* watch = static_cast<MapChangeWatch*>(context);
  ++watch->Calls;
  // The flag is ORed, so one notification under the lock stays visible after later ones.
  watch->PageLockHeld |= PageLock.State == LockState::Acquired;
  UINTN size = 0;
  watch->MapStatus = GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr);
}

// The counts are read right after each call returns, so the notification has to be delivered by
// then and not at some later event dispatch.
TEST_F(Pages, MapChangeGroupIsNotifiedOnceTheLockIsReleased) {
  MapChangeWatch watch;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(
      CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnMapChange, &watch, &EFI_EVENT_GROUP_MEMORY_MAP_CHANGE, &event),
      EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address), EFI_SUCCESS);
  EXPECT_EQ(watch.Calls, 1) << "one notification per released lock, however many insertions";
  EXPECT_FALSE(watch.PageLockHeld);
  EXPECT_EQ(watch.MapStatus, EFI_BUFFER_TOO_SMALL) << "the map can be read from the notify function";
  ASSERT_EQ(FreePages(address, 1), EFI_SUCCESS);
  EXPECT_EQ(watch.Calls, 2);
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 0, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(watch.Calls, 2) << "a failed request changes nothing";
  // Closed before watch leaves scope, because the event holds a pointer to it.
  EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
}

// Each block is followed by a free page, since adjacent blocks of one type would merge into a
// single entry. Every allocation thus adds two entries, itself and the gap, about 300 in all.
TEST_F(Pages, MapEntriesMoveFromTheStackIntoPoolPages) {
  // Many separate allocations need many entries: more than one page of them.
  std::vector<EFI_PHYSICAL_ADDRESS> held;
  for (int i = 0; i < 150; ++i) {
    EFI_PHYSICAL_ADDRESS address = Middle() + static_cast<UINT64>(i) * 2 * EFI_PAGE_SIZE;
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &address), EFI_SUCCESS) << i;
    held.push_back(address);
    ASSERT_EQ(EntryStackDepth, 0u) << "every change is refilled at once";
  }
  UINTN fromPages = 0;
  // FromPages adds 1 for each entry it is set on, so a sum equal to the entry count means that no
  // entry in the list lacks it.
  for (ListEntry* link : ListRange{&RangeList}) fromPages += EntryOf(link)->FromPages;
  EXPECT_EQ(fromPages, MapEntries().size());
  EXPECT_MEMORY_CONSISTENT();
  for (EFI_PHYSICAL_ADDRESS address : held) ASSERT_EQ(FreePages(address, 1), EFI_SUCCESS);
  EXPECT_MEMORY_CONSISTENT();
}

}  // namespace
