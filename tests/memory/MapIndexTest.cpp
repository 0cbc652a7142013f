// The memory map's index against the list walks it replaced: random page
// and pool traffic that fragments the map into hundreds of entries and
// gives them back, with the index kept built (thresholds 0) or built and
// dropped as the map grows and shrinks across its thresholds. After every
// step the map's invariants hold (the index mirrors RangeList, balanced,
// with correct free sizes), and lookups of addresses and searches for free
// ranges give the walks' answers.
#include <random>
#include <vector>

#include "MemoryTestSupport.h"

namespace {

struct Thresholds {
  UINTN BuildAbove;
  UINTN DropBelow;
};

class MapIndex : public FoundationTest, public ::testing::WithParamInterface<Thresholds> {
 protected:
  void SetUp() override {
    SavedBuild = MapIndexBuildAbove;
    SavedDrop = MapIndexDropBelow;
    MapIndexBuildAbove = GetParam().BuildAbove;
    MapIndexDropBelow = GetParam().DropBelow;
    FoundationTest::SetUp();
  }
  void TearDown() override {
    MapIndexBuildAbove = SavedBuild;
    MapIndexDropBelow = SavedDrop;
  }
  UINTN SavedBuild = 0, SavedDrop = 0;
};

struct Held {
  EFI_PHYSICAL_ADDRESS At;
  UINT64 Pages;
};

TEST_P(MapIndex, AnswersAsTheWalksDo) {
  std::mt19937_64 random(0x6D6D6170 + GetParam().BuildAbove);
  const UINT64 arenaStart = Boot->Arena().Address();
  const UINT64 arenaPages = Boot->Arena().Size() >> EFI_PAGE_SHIFT;
  auto arenaPage = [&](UINT64 page) { return arenaStart + (page % arenaPages) * EFI_PAGE_SIZE; };
  const UINT32 kTypes[] = {EfiLoaderData, EfiBootServicesData, EfiBootServicesCode, EfiRuntimeServicesData};
  std::vector<Held> held;
  std::vector<VOID*> pool;
  bool wasBuilt = false, wasDropped = false;
  size_t mostEntries = 0;

  for (int step = 0; step < 1500; ++step) {
    // Grow for a while, then shrink, twice, so the map crosses the
    // thresholds both ways.
    const bool growing = (step / 375) % 2 == 0;
    const UINT64 pick = random() % 10;
    if ((growing && pick < 6) || (!growing && pick < 1)) {
      EFI_PHYSICAL_ADDRESS at = arenaPage(random());
      const UINT64 pages = 1 + random() % 3;
      const UINT32 type = kTypes[random() % 4];
      EFI_ALLOCATE_TYPE how = random() % 3 == 0 ? AllocateMaxAddress : AllocateAddress;
      if (random() % 5 == 0) how = AllocateAnyPages;
      if (AllocatePages(how, static_cast<EFI_MEMORY_TYPE>(type), pages, &at) == EFI_SUCCESS) held.push_back({at, pages});
    } else if ((pick < 8 || !growing) && !held.empty()) {
      const size_t index = random() % held.size();
      ASSERT_EQ(FreePages(held[index].At, held[index].Pages), EFI_SUCCESS) << "step " << step;
      held[index] = held.back();
      held.pop_back();
    } else if (pick == 8) {
      VOID* buffer = nullptr;
      if (AllocatePool(EfiBootServicesData, 1 + random() % 9000, &buffer) == EFI_SUCCESS) pool.push_back(buffer);
    } else if (!pool.empty()) {
      const size_t index = random() % pool.size();
      ASSERT_EQ(FreePool(pool[index]), EFI_SUCCESS);
      pool[index] = pool.back();
      pool.pop_back();
    }

    const char* failure = CheckMemoryMapInvariants();
    ASSERT_EQ(failure, nullptr) << "step " << step << ": " << failure;
    ASSERT_FALSE(MapIndexBroken) << "step " << step;
    wasBuilt |= MapIndexValid;
    wasDropped |= wasBuilt && !MapIndexValid;
    if (MapEntryCount > mostEntries) mostEntries = MapEntryCount;

    TplGuard guard(PageLock);
    for (int probe = 0; probe < 6; ++probe) {
      const UINT64 address = arenaPage(random()) + (random() % EFI_PAGE_SIZE);
      ASSERT_EQ(FindEntryContaining(address), FindEntryContainingByWalk(address)) << "step " << step;
      const UINT64 maxAddress = arenaPage(random()) + (random() % 2 ? EFI_PAGE_MASK : random() % EFI_PAGE_SIZE);
      const UINT64 minAddress = random() % 2 ? 0 : arenaPage(random());
      const UINT64 pages = random() % 4 == 0 ? 1 + random() % 64 : 1 + random() % 3;
      ASSERT_EQ(SearchFreeRange(maxAddress, minAddress, pages, EFI_PAGE_SIZE),
                SearchFreeRangeByWalk(maxAddress, minAddress, pages, EFI_PAGE_SIZE))
          << "step " << step << std::hex << ": max " << maxAddress << " min " << minAddress << " pages " << pages;
    }
  }
  EXPECT_GT(mostEntries, 300u) << "the map was meant to fragment";
  EXPECT_LT(MapEntryCount, 60u) << "and to shrink again";
  EXPECT_TRUE(wasBuilt);
  if (GetParam().BuildAbove != 0) EXPECT_TRUE(wasDropped) << "the shrinking map drops the index";
  for (const Held& h : held) ASSERT_EQ(FreePages(h.At, h.Pages), EFI_SUCCESS);
  for (VOID* buffer : pool) ASSERT_EQ(FreePool(buffer), EFI_SUCCESS);
  EXPECT_MEMORY_CONSISTENT();
}

// Overlapping ranges are never produced by the map operations; added from
// outside, they switch the index off for good and the walks answer.
TEST_P(MapIndex, OverlappingRangeSwitchesItOff) {
  const UINT64 middle = (Boot->Arena().Address() + Boot->Arena().Size() / 2) & ~EFI_PAGE_MASK;
  EFI_PHYSICAL_ADDRESS at = middle;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 4, &at), EFI_SUCCESS);
  AddMapRange(EfiLoaderCode, middle + EFI_PAGE_SIZE, 1, 0);
  {
    TplGuard guard(PageLock);
    MapIndexFollowSize();
  }
  EXPECT_FALSE(MapIndexValid);
  EXPECT_TRUE(MapIndexBroken || GetParam().BuildAbove != 0);
  TplGuard guard(PageLock);
  EXPECT_EQ(FindEntryContaining(middle + EFI_PAGE_SIZE), FindEntryContainingByWalk(middle + EFI_PAGE_SIZE));
}

INSTANTIATE_TEST_SUITE_P(Thresholds, MapIndex,
                         ::testing::Values(Thresholds{0, 0}, Thresholds{120, 60}),
                         [](const ::testing::TestParamInfo<Thresholds>& info) {
                           return info.param.BuildAbove == 0 ? std::string("AlwaysBuilt")
                                                             : std::string("BuiltAndDropped");
                         });

}  // namespace
