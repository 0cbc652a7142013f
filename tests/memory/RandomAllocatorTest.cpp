// Thousands of mixed page and pool operations of every allocatable type
// against a shadow model. After each step: the map's own invariants hold,
// the map tiles exactly the memory it was given, every live allocation lies
// in memory of its type, no byte is handed out twice, and the contents of
// every live allocation are intact. At the end everything is freed and each
// type's pages are back to what they were after start-up.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "MemoryTestSupport.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"

namespace {

struct Interval {
  UINT64 Start;
  UINT64 End;  // inclusive
};

// Model record of one live page allocation; its start address is the key in Pages. Pages shrinks
// when only the upper part is freed, while Type and Tag stay the same.
struct PageAlloc {
  UINT64 Pages;
  UINT32 Type;
  UINT8 Tag;
};
// Model record of one live pool buffer. Size is the size asked for, before rounding, and exactly
// that many bytes hold Tag.
struct PoolAlloc {
  UINTN Size;
  UINT32 Type;
  UINT8 Tag;
};

// Free memory is not in the list, since a live allocation could not be told from free pages by
// type. The last three values lie in the OEM and OS ranges, which get their pool heads on demand
// instead of from StaticPoolHeads.
const UINT32 kTypes[] = {EfiReservedMemoryType,
                         EfiLoaderCode,
                         EfiLoaderData,
                         EfiBootServicesCode,
                         EfiBootServicesData,
                         EfiRuntimeServicesCode,
                         EfiRuntimeServicesData,
                         EfiUnusableMemory,
                         EfiACPIReclaimMemory,
                         EfiACPIMemoryNVS,
                         EfiMemoryMappedIO,
                         EfiMemoryMappedIOPortSpace,
                         EfiPalCode,
                         0x70000000u,
                         0x7FFFFFFFu,
                         0x80000001u};

// Joins adjacent map entries whatever their type, so the result depends on what the map covers and
// not on how it is split. For example, [0x1000, 0x1FFF] and [0x2000, 0x4FFF] become [0x1000,
// 0x4FFF]. A hole or an overlap stays visible as an extra interval.
std::vector<Interval> MergedMap() {
  std::vector<Interval> all;
  for (const auto& e : MapEntries()) all.push_back({e.Start, e.End});
  std::sort(all.begin(), all.end(), [](const Interval& a, const Interval& b) { return a.Start < b.Start; });
  std::vector<Interval> merged;
  for (const auto& i : all) {
    if (!merged.empty() && merged.back().End + 1 == i.Start) {
      merged.back().End = i.End;
    } else {
      merged.push_back(i);
    }
  }
  return merged;
}

std::map<UINT32, UINT64> PagesByType() {
  std::map<UINT32, UINT64> pages;
  for (const auto& e : MapEntries()) pages[e.Type] += (e.End - e.Start + 1) >> EFI_PAGE_SHIFT;
  return pages;
}

// Number of pages the map uses for its own entries: those in use that came from pages, plus the
// spare ones. The final check needs it because these pages may grow during a run.
UINT64 EntryPages() {
  UINT64 entries = 0;
  for (ListEntry* link : ListRange{&RangeList}) entries += EntryOf(link)->FromPages;
  for (ListEntry* link : ListRange{&SpareEntries}) (void)link, ++entries;
  return entries / kEntriesPerPage;
}

// Bytes a pool request is charged: the size rounded up to 8, plus the overhead. A request of 13
// counts as 16 plus overhead, a request of 0 as the overhead alone. Check compares sums of this
// with the Used counters, so it must follow the pool's own accounting.
UINT64 PoolBlockSize(UINTN size) {
  return ((size + 7) & ~UINT64(7)) + kPoolOverhead;
}

// Shadow model and the driver that compares it with the real allocator. Construct it after boot
// and before the test allocates anything, because the constructor takes the baseline. Set Arena
// before Run, since random addresses are drawn from it.
class RandomRun {
 public:
  explicit RandomRun(UINT32 startValue) : Random(startValue) {
    InitialTiling = MergedMap();
    InitialPages = PagesByType();
    InitialEntryPages = EntryPages();
    // Start-up itself leaves pool blocks allocated, so later checks compare against these values
    // and not against zero.
    for (UINT32 type = 0; type < kStaticPoolHeads; ++type) InitialUsed[type] = StaticPoolHeads[type].Used;
  }

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      Step();
      Check();
      // An ASSERT in a helper leaves only that helper, so the run has to stop here; otherwise
      // later steps would work with a model that no longer matches memory.
      if (::testing::Test::HasFailure()) return;
      MaxEntries = std::max<size_t>(MaxEntries, MapEntries().size());
    }
    std::printf("random run: %zu page and %zu pool allocations live at the end, up to %zu map entries\n", Pages.size(),
                Pools.size(), MaxEntries);
    while (!Pages.empty()) FreeSomePages(Pages.begin()->first, true);
    while (!Pools.empty()) FreeSomePool(Pools.begin()->first);
    Check();
    CheckEverythingReturned();
  }

 private:
  // Both ends are included and low must not exceed high. Callers that pass size() - 1 must rule
  // out an empty container first, or the value wraps around.
  UINT64 Uniform(UINT64 low, UINT64 high) { return std::uniform_int_distribution<UINT64>(low, high)(Random); }
  UINT32 RandomType() { return kTypes[Uniform(0, sizeof(kTypes) / sizeof(kTypes[0]) - 1)]; }
  // 70 % of requests are 1 to 4 pages, 25 % are 5 to 64 and 5 % are 65 to 600.
  UINT64 RandomPages() {
    UINT64 roll = Uniform(0, 99);
    return roll < 70 ? Uniform(1, 4) : roll < 95 ? Uniform(5, 64) : Uniform(65, 600);
  }
  // 60 % of requests are at most 300 bytes, zero included, 30 % go up to 2700, and 10 % up to
  // 40000, which is well beyond one page.
  UINTN RandomPoolSize() {
    UINT64 roll = Uniform(0, 99);
    return roll < 60 ? Uniform(0, 300) : roll < 90 ? Uniform(301, 2700) : Uniform(2701, 40000);
  }

  // Marks only the first 64 bytes of each page, which keeps the check after thousands of steps
  // cheap. A page handed out twice is still noticed, as its second owner stamps the same bytes.
  static void Stamp(UINT64 start, UINT64 pages, UINT8 tag) {
    for (UINT64 p = 0; p < pages; ++p) std::memset(reinterpret_cast<void*>(start + p * EFI_PAGE_SIZE), tag, 64);
  }
  static bool StampIntact(UINT64 start, UINT64 pages, UINT8 tag) {
    for (UINT64 p = 0; p < pages; ++p) {
      auto* bytes = reinterpret_cast<const UINT8*>(start + p * EFI_PAGE_SIZE);
      for (int i = 0; i < 64; ++i) {
        if (bytes[i] != tag) return false;
      }
    }
    return true;
  }

  void Step() {
    UINT64 roll = Uniform(0, 99);
    // Bounded live set, so the map stays at a few hundred entries.
    if (LivePages > 6000 || Pages.size() + Pools.size() > 120) roll = Uniform(0, 1) ? 30 : 80;
    if (roll < 20) return AllocateSomePages();
    if (roll < 28) return AllocateAtAddress();
    // Three out of four frees take the whole allocation, the rest only its upper part.
    if (roll < 48) return Pages.empty() ? void() : FreeSomePages(PickPages(), Uniform(0, 3) != 0);
    if (roll < 78) return AllocateSomePool();
    if (roll < 95) return Pools.empty() ? void() : FreeSomePool(PickPool());
    if (roll < 98) return FreeTwice();
    return FreeBadPool();
  }

  UINT64 PickPages() {
    auto it = Pages.begin();
    std::advance(it, Uniform(0, Pages.size() - 1));
    return it->first;
  }
  UINTN PickPool() {
    auto it = Pools.begin();
    std::advance(it, Uniform(0, Pools.size() - 1));
    return it->first;
  }

  void Record(UINT64 start, UINT64 pages, UINT32 type) {
    // The tag is the low byte of a running counter, so it repeats after 256 allocations; the 257th
    // gets 1 again.
    UINT8 tag = static_cast<UINT8>(++Tags);
    Pages[start] = {pages, type, tag};
    LivePages += pages;
    Stamp(start, pages, tag);
  }

  void AllocateSomePages() {
    UINT32 type = RandomType();
    UINT64 pages = RandomPages();
    bool bounded = Uniform(0, 3) == 0;
    // The limit may fall anywhere in the arena and need not be page aligned. It is saved
    // separately because the call replaces address with its result.
    EFI_PHYSICAL_ADDRESS address = bounded ? Uniform(Arena.Start, Arena.End) : 0;
    EFI_PHYSICAL_ADDRESS limit = address;
    EFI_STATUS status = AllocatePages(bounded ? AllocateMaxAddress : AllocateAnyPages,
                                      static_cast<EFI_MEMORY_TYPE>(type), pages, &address);
    // A low random limit or a fragmented arena can make this legitimate, and the model then stays
    // unchanged.
    if (status == EFI_OUT_OF_RESOURCES) return;
    ASSERT_EQ(status, EFI_SUCCESS) << "type " << type << " pages " << pages;
    ASSERT_EQ(address & EFI_PAGE_MASK, 0u);
    if (bounded) ASSERT_LE(address + pages * EFI_PAGE_SIZE - 1, limit) << "above the maximum address";
    Record(address, pages, type);
  }

  void AllocateAtAddress() {
    UINT32 type = RandomType();
    UINT64 pages = RandomPages();
    UINT64 address = (Uniform(Arena.Start, Arena.End) & ~EFI_PAGE_MASK);
    UINT64 end = address + pages * EFI_PAGE_SIZE - 1;
    // The expected result has to be worked out before the call, which changes the map. The range
    // must fit in a single free entry; reaching into the next entry counts as not free.
    const MemoryMapEntry* entry = EntryAt(address);
    bool expectFree = entry != nullptr && entry->Type == EfiConventionalMemory && entry->End >= end;
    for (UINT32 binType = 0; binType < kBinTypeCount; ++binType) {
      const TypeBinRecord& bin = TypeBinTable[binType];
      // A type may allocate in its own bin, so only bins of other types stand in the way. OEM and
      // OS types match no bin and are kept out of all of them.
      if (binType == type || !bin.FixedBin || bin.BinPages == 0) continue;
      // Overlap of two inclusive ranges: pages 0x5000 to 0x6FFF collide with a bin at 0x6000 to
      // 0x7FFF, but not with one that starts at 0x7000.
      if (!(end < bin.BinBase || address > bin.BinTop)) expectFree = false;
    }
    EFI_PHYSICAL_ADDRESS at = address;
    EFI_STATUS status = AllocatePages(AllocateAddress, static_cast<EFI_MEMORY_TYPE>(type), pages, &at);
    ASSERT_EQ(status, expectFree ? EFI_SUCCESS : EFI_NOT_FOUND) << std::hex << address << " pages " << pages;
    if (status == EFI_SUCCESS) {
      ASSERT_EQ(at, address);
      Record(address, pages, type);
    }
  }

  // Frees a whole allocation, or only its upper part.
  void FreeSomePages(UINT64 start, bool whole) {
    PageAlloc alloc = Pages[start];
    ASSERT_TRUE(StampIntact(start, alloc.Pages, alloc.Tag)) << "pages at " << std::hex << start << " were overwritten";
    // Pages that stay allocated at the bottom. With 10 pages and keep 4, the 6 pages from start +
    // 0x4000 are freed and the model entry keeps its key with a count of 4. A single page is
    // always freed whole.
    UINT64 keep = whole || alloc.Pages == 1 ? 0 : Uniform(1, alloc.Pages - 1);
    UINT64 freeStart = start + keep * EFI_PAGE_SIZE;
    ASSERT_EQ(FreePages(freeStart, alloc.Pages - keep), EFI_SUCCESS) << std::hex << freeStart;
    LivePages -= alloc.Pages - keep;
    if (keep == 0) {
      Pages.erase(start);
    } else {
      Pages[start].Pages = keep;
    }
    FreedRanges.push_back({freeStart, alloc.Pages - keep});
  }

  void FreeTwice() {
    if (FreedRanges.empty()) return;
    auto [start, pages] = FreedRanges[Uniform(0, FreedRanges.size() - 1)];
    // Only meaningful while nothing was allocated there again.
    const MemoryMapEntry* entry = EntryAt(start);
    // Looking at the first page is enough: a free that starts in free memory must be refused even
    // if later pages of the range are in use again.
    if (entry == nullptr || entry->Type != EfiConventionalMemory) return;
    ASSERT_EQ(FreePages(start, pages), EFI_NOT_FOUND) << "second free of " << std::hex << start;
  }

  void AllocateSomePool() {
    UINT32 type = RandomType();
    UINTN size = RandomPoolSize();
    VOID* buffer = nullptr;
    EFI_STATUS status = AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), size, &buffer);
    if (status == EFI_OUT_OF_RESOURCES) return;
    ASSERT_EQ(status, EFI_SUCCESS) << "type " << type << " size " << size;
    ASSERT_EQ(reinterpret_cast<UINTN>(buffer) & 7, 0u);
    UINT8 tag = static_cast<UINT8>(++Tags);
    std::memset(buffer, tag, size);
    Pools[reinterpret_cast<UINTN>(buffer)] = {size, type, tag};
  }

  void FreeSomePool(UINTN at) {
    // A copy, because the type is still needed after the model entry is erased.
    PoolAlloc alloc = Pools[at];
    auto* bytes = reinterpret_cast<const UINT8*>(at);
    const UINT8* wrong = std::find_if(bytes, bytes + alloc.Size, [&](UINT8 b) { return b != alloc.Tag; });
    ASSERT_EQ(wrong, bytes + alloc.Size) << "pool block at " << std::hex << at << " overwritten at +"
                                         << (wrong - bytes);
    ASSERT_EQ(FreePool(reinterpret_cast<VOID*>(at)), EFI_SUCCESS) << std::hex << at;
    Pools.erase(at);
    // A freed block that is still pool memory must refuse a second free.
    const MemoryMapEntry* entry = EntryAt(at);
    // If the pool has given the page back, the address may lie in free memory or in another type,
    // and the second free is not tried.
    if (entry != nullptr && entry->Type == alloc.Type) {
      ASSERT_EQ(FreePool(reinterpret_cast<VOID*>(at)), EFI_INVALID_PARAMETER) << "second free of " << std::hex << at;
    }
  }

  // A pointer into the middle of a live page allocation is not a pool block.
  void FreeBadPool() {
    if (Pages.empty()) return;
    UINT64 start = PickPages();
    // The header FreePool would expect in front of this address falls within the stamped bytes, so
    // it holds nothing but the repeated tag.
    ASSERT_EQ(FreePool(reinterpret_cast<VOID*>(start + 64)), EFI_INVALID_PARAMETER);
  }

  // Compares the whole real state with the model and changes neither. The invariants come first,
  // because the comparisons after them rely on sound lists.
  void Check() {
    const char* failure = CheckMemoryMapInvariants();
    ASSERT_EQ(failure, nullptr) << failure;
    failure = CheckPoolInvariants();
    ASSERT_EQ(failure, nullptr) << failure;

    std::vector<Interval> tiling = MergedMap();
    ASSERT_EQ(tiling.size(), InitialTiling.size()) << "the map no longer covers exactly what was added";
    for (size_t i = 0; i < tiling.size(); ++i) {
      ASSERT_EQ(tiling[i].Start, InitialTiling[i].Start);
      ASSERT_EQ(tiling[i].End, InitialTiling[i].End);
    }

    CheckReportedMap();
    std::vector<RangeView> sorted = MapEntries();
    std::sort(sorted.begin(), sorted.end(), [](const RangeView& a, const RangeView& b) { return a.Start < b.Start; });
    // Finds the first entry that ends at or after the address, then makes sure it also starts at
    // or before it; otherwise the address lies in a hole. This needs the entries sorted and free
    // of overlaps.
    auto entryAt = [&](UINT64 address) -> const RangeView* {
      auto it = std::lower_bound(sorted.begin(), sorted.end(), address,
                                 [](const RangeView& e, UINT64 a) { return e.End < a; });
      return it != sorted.end() && it->Start <= address ? &*it : nullptr;
    };
    std::vector<Interval> handedOut;
    for (const auto& [start, alloc] : Pages) {
      const RangeView* entry = entryAt(start);
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(entry->Type, alloc.Type) << "pages at " << std::hex << start;
      ASSERT_GE(entry->End, start + alloc.Pages * EFI_PAGE_SIZE - 1) << "pages at " << std::hex << start;
      handedOut.push_back({start, start + alloc.Pages * EFI_PAGE_SIZE - 1});
    }
    std::map<UINT32, UINT64> used;
    for (const auto& [at, alloc] : Pools) {
      // The block begins at its header, ahead of the buffer the caller got, so header and overhead
      // take part in the overlap test too.
      UINT64 block = at - sizeof(PoolBlockHeader);
      const RangeView* entry = entryAt(block);
      ASSERT_NE(entry, nullptr);
      ASSERT_EQ(entry->Type, alloc.Type) << "pool block at " << std::hex << at;
      handedOut.push_back({block, block + PoolBlockSize(alloc.Size) - 1});
      used[alloc.Type] += PoolBlockSize(alloc.Size);
    }
    std::sort(handedOut.begin(), handedOut.end(),
              [](const Interval& a, const Interval& b) { return a.Start < b.Start; });
    // With the ranges sorted by start, comparing neighbours is enough to find any overlap.
    for (size_t i = 1; i < handedOut.size(); ++i) {
      ASSERT_GT(handedOut[i].Start, handedOut[i - 1].End)
          << "handed out twice: " << std::hex << handedOut[i - 1].Start << " and " << handedOut[i].Start;
    }
    // Heads of OEM and OS types are boot-services-data pool blocks themselves.
    for (ListEntry* link : ListRange{&OnDemandPoolHeads})
      (void)link, used[EfiBootServicesData] += PoolBlockSize(sizeof(PoolHead));
    // Runs after the on-demand heads were added to used, or the boot-services-data total would
    // come out too low.
    for (UINT32 type = 0; type < kStaticPoolHeads; ++type) {
      ASSERT_EQ(StaticPoolHeads[type].Used, InitialUsed[type] + used[type]) << "pool type " << type;
    }
    for (ListEntry* link : ListRange{&OnDemandPoolHeads}) {
      const PoolHead* head = LIST_RECORD(link, PoolHead, Link);
      ASSERT_EQ(head->Used, used[head->MemoryType]) << "pool type " << std::hex << head->MemoryType;
    }
  }

  // The reported map fits the size GetMemoryMap asks for and covers exactly
  // the map, without overlaps.
  void CheckReportedMap() {
    UINTN size = 0;
    // With a size of 0 the call must fail and write the size it needs, which the next call then
    // uses.
    ASSERT_EQ(GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<UINT8> buffer(size);
    ASSERT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), nullptr, nullptr, nullptr),
              EFI_SUCCESS);
    std::vector<Interval> reported;
    UINT64 pages = 0;
    // Descriptors are 48 bytes apart in the buffer. The stride differs from
    // sizeof(EFI_MEMORY_DESCRIPTOR), so indexing the buffer as an array would misread it.
    for (UINTN at = 0; at < size; at += 48) {
      const auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(buffer.data() + at);
      ASSERT_EQ(d->Attribute & (EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO), 0u);
      reported.push_back({d->PhysicalStart, d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1});
      pages += d->NumberOfPages;
    }
    std::sort(reported.begin(), reported.end(), [](const Interval& a, const Interval& b) { return a.Start < b.Start; });
    for (size_t i = 1; i < reported.size(); ++i) ASSERT_GT(reported[i].Start, reported[i - 1].End);
    UINT64 mapPages = 0;
    for (const auto& i : InitialTiling) mapPages += (i.End - i.Start + 1) >> EFI_PAGE_SHIFT;
    // Without overlaps, an equal page total means nothing was left out. InitialTiling can stand
    // for the current map because Check has just compared the two.
    ASSERT_EQ(pages, mapPages);
  }

  void CheckEverythingReturned() {
    std::map<UINT32, UINT64> pages = PagesByType();
    // Signed, as the result may be negative. Pages taken for map entries move from free memory to
    // boot-services data: with 2 more of them, the first is expected 2 lower and the second 2
    // higher.
    INT64 grown = static_cast<INT64>(EntryPages()) - static_cast<INT64>(InitialEntryPages);
    for (const auto& [type, count] : InitialPages) {
      INT64 expected = static_cast<INT64>(count);
      if (type == EfiBootServicesData) expected += grown;
      if (type == EfiConventionalMemory) expected -= grown;
      EXPECT_EQ(static_cast<INT64>(pages[type]), expected) << "pages of type " << type << " after freeing everything";
    }
    for (const auto& [type, count] : pages) {
      // A type that had no pages after start-up must not keep any.
      if (InitialPages.count(type) == 0) EXPECT_EQ(count, 0u) << "type " << type << " left behind";
    }
    EXPECT_TRUE(IsListEmpty(&OnDemandPoolHeads));
  }

  std::mt19937_64 Random;
  std::vector<Interval> InitialTiling;
  std::map<UINT32, UINT64> InitialPages;
  UINT64 InitialEntryPages = 0;
  UINT64 InitialUsed[kStaticPoolHeads] = {};
  std::map<UINT64, PageAlloc> Pages;
  std::map<UINTN, PoolAlloc> Pools;
  // Start and page count of every range freed so far. Entries are not removed when the memory is
  // allocated again, so FreeTwice looks at the map first.
  std::vector<std::pair<UINT64, UINT64>> FreedRanges;
  UINT64 LivePages = 0;
  size_t MaxEntries = 0;
  unsigned Tags = 0;

 public:
  // Inclusive bounds of the memory that random addresses and limits are drawn from.
  Interval Arena{0, 0};
};

// Boot options that hand over a list of page counts per memory type, so that start-up sets up type
// bins. The EfiMaxMemoryType entry ends the list and has to stay last.
HostBootOptions WithBins() {
  HostBootOptions options;
  options.AddHobs = [](HobBuilder& hobs, const HostArena&) {
    const EFI_MEMORY_TYPE_INFORMATION bins[] = {{EfiRuntimeServicesCode, 40}, {EfiRuntimeServicesData, 64},
                                                {EfiACPIMemoryNVS, 16},       {EfiReservedMemoryType, 8},
                                                {EfiBootServicesData, 128},   {EfiMaxMemoryType, 0}};
    hobs.AddGuid(TypeBinSizesGuid, bins, sizeof(bins));
  };
  return options;
}

struct RunCase {
  const char* Name;
  UINT32 StartValue;
  bool Bins;
};

class RandomAllocator : public ::testing::TestWithParam<RunCase> {};

TEST_P(RandomAllocator, ModelAndMapAgreeAfterEveryStep) {
  const RunCase& c = GetParam();
  SCOPED_TRACE(std::string("random start value ") + std::to_string(c.StartValue));
  auto boot = BootFoundation(c.Bins ? WithBins() : HostBootOptions{});
  // Built after boot because the constructor reads the map and the pool heads; boot stays in scope
  // for the whole run, as its arena is the memory under test.
  RandomRun run(c.StartValue);
  // The arena's End() is exclusive, while Interval wants the last byte.
  run.Arena = {boot->Arena().Address(), boot->Arena().End() - 1};
  run.Run(2500);
}

INSTANTIATE_TEST_SUITE_P(Runs, RandomAllocator,
                         ::testing::Values(RunCase{"Plain", 20261223, false}, RunCase{"WithBins", 77031, true},
                                           RunCase{"WithBinsOther", 5, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
