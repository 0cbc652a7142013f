// What start-up does with memory: the initial range it chooses, the table
// copies of step 3, the system table pointer page of step 11, and a fresh
// memory state at every boot.
#include <cstring>

#include "MemoryTestSupport.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT64 MiB = 1ull << 20;
const EFI_GUID kAllocationName = {0x1b2c3d4e, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// The single range start-up added: the union of every map entry. The cases
// boot without a CPU HOB, so no GCD maps hand further ranges to the map.
struct Covered {
  UINT64 Start;
  UINT64 End;  // exclusive
};
Covered InitialRange() {
  Covered c{~0ull, 0};
  for (const auto& e : MapEntries()) {
    c.Start = std::min(c.Start, e.Start);
    c.End = std::max(c.End, e.End + 1);
  }
  return c;
}

struct RangeCase {
  const char* Name;
  // Offsets in MiB from the arena start.
  UINT64 MemoryTop, FreeTop;
  std::vector<std::pair<UINT64, UINT64>> Allocations;         // base, length (MiB offsets)
  std::vector<std::tuple<UINT64, UINT64, UINT32>> Resources;  // start, length, attributes; empty: whole arena
  UINT64 ExpectStart, ExpectEnd;                              // byte offsets; ExpectEnd exclusive
};

class InitialRangeChoice : public ::testing::TestWithParam<RangeCase> {};

TEST_P(InitialRangeChoice, PicksTheExpectedRange) {
  const RangeCase& c = GetParam();
  HostBootOptions options;
  options.ImageBytes = 0;  // no module HOB at the top: the cases place their own allocations
  options.ReplaceHobs = [&c](HobBuilder& hobs, const HostArena& arena) {
    const UINT64 base = arena.Address();
    hobs.Handoff()->EfiMemoryTop = base + c.MemoryTop * MiB;
    hobs.Handoff()->EfiFreeMemoryTop = base + c.FreeTop * MiB;
    if (c.Resources.empty()) {
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base, arena.Size());
    }
    for (auto [start, length, attributes] : c.Resources) {
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, attributes, base + start * MiB, length * MiB);
    }
    for (auto [at, length] : c.Allocations) {
      hobs.AddMemoryAllocation(kAllocationName, base + at * MiB, length * MiB, EfiBootServicesData);
    }
  };
  auto boot = BootFoundation(options);
  const UINT64 base = boot->Arena().Address();
  Covered range = InitialRange();
  EXPECT_EQ(range.Start, base + c.ExpectStart) << c.Name << ": start at +" << (range.Start - base) / double(MiB);
  EXPECT_EQ(range.End, base + c.ExpectEnd) << c.Name << ": end at +" << (range.End - base) / double(MiB);
  EXPECT_EQ(StartupSteps[2], StepState::Done);
  EXPECT_MEMORY_CONSISTENT();
}

constexpr UINT32 kUntested = kTestedMemoryAttributes & ~EFI_RESOURCE_ATTRIBUTE_TESTED;

INSTANTIATE_TEST_SUITE_P(
    Candidates, InitialRangeChoice,
    ::testing::Values(
        // Above the hand-off memory top, narrowed: the larger part below the allocation.
        RangeCase{"AboveMemoryTopNarrowed", 8, 4, {{40, 1}}, {}, 8 * MiB, 40 * MiB},
        // Equal parts: the upper one.
        RangeCase{"TieTakesTheUpperPart", 8, 4, {{35, 2}}, {}, 37 * MiB, 64 * MiB},
        // The first allocation inside splits; the next ones narrow each part.
        RangeCase{"LaterAllocationsNarrowTheParts", 8, 4, {{30, 2}, {12, 1}, {50, 1}}, {}, 32 * MiB, 50 * MiB},
        // An allocation that overlaps an end of the range cuts that end off:
        // none of its pages becomes free memory.
        RangeCase{"AllocationOverTheBottomCutsItOff", 8, 4, {{6, 4}}, {}, 10 * MiB, 64 * MiB},
        RangeCase{"AllocationOverTheTopCutsItOff", 8, 4, {{60, 8}}, {}, 8 * MiB, 60 * MiB},
        // Nothing above the memory top: the hand-off free memory from the page
        // after the list, never narrowed.
        RangeCase{"HandoffFreeMemory", 64, 20, {{2, 1}}, {}, EFI_PAGE_SIZE, 20 * MiB},
        // Several descriptors, nothing usable in the home one (no hand-off free
        // memory): the highest qualifying other one.
        RangeCase{"HighestOtherDescriptor",
                  1,
                  0,
                  {},
                  {{0, 1, kTestedMemoryAttributes},
                   {4, 12, kTestedMemoryAttributes},
                   {20, 10, kTestedMemoryAttributes},
                   {40, 20, kUntested}},
                  20 * MiB,
                  30 * MiB}),
    [](const auto& info) { return std::string(info.param.Name); });

// HOB list at the arena start; free memory bottom is the list's end, so the
// hand-off free range starts one page above the arena start.
TEST(InitialRange, HandoffFreeRangeStartsAfterTheList) {
  HostBootOptions options;
  options.ReplaceHobs = [](HobBuilder& hobs, const HostArena& arena) {
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), arena.Size());
  };
  auto boot = BootFoundation(options);
  Covered range = InitialRange();
  const auto* handoff = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(boot->HandedOverList());
  EXPECT_EQ(range.Start, (handoff->EfiFreeMemoryBottom + EFI_PAGE_MASK) & ~EFI_PAGE_MASK);
  EXPECT_EQ(range.End, handoff->EfiFreeMemoryTop);
  // Capabilities of the range come from the descriptor's capability bits only.
  EXPECT_EQ(EntryAt(range.Start)->Attribute, EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB);
}

// The hand-off list is read until GCD initialisation copies it, so no
// candidate may hand out its pages: not a hand-off table whose memory top
// lies below the list's end, not a small descriptor holding the list that
// stays as the fallback when nothing is big enough. When nothing is, the
// largest candidate stays, not the last (emptied) one.
TEST(InitialRange, NeverHoldsTheHandOffList) {
  constexpr UINT64 KiB = 1ull << 10;
  struct Case {
    const char* Name;
    UINT64 MemoryTop, FreeTop;                             // byte offsets
    std::vector<std::pair<UINT64, UINT64>> Resources;      // tested memory: start, length (byte offsets)
    UINT64 ExpectStart, ExpectEnd;                         // byte offsets; ExpectEnd exclusive
  };
  const Case cases[] = {
      // The home descriptor above a memory top of 0: the list's page is cut off.
      {"MemoryTopBelowTheList", 0, 0, {{0, MiB}}, EFI_PAGE_SIZE, MiB},
      // No home descriptor and nothing big enough: the 16 KiB descriptor
      // holding the list is examined last and loses its first page; the
      // largest candidate (48 KiB above it) stays.
      {"SmallDescriptorHoldingTheList", 64 * MiB, 32 * KiB, {{0, 16 * KiB}, {MiB, 48 * KiB}}, MiB, MiB + 48 * KiB},
      // The descriptor holding the list, cut, is smaller than the free memory
      // offered before it (a tie before the cut).
      {"DescriptorHoldingTheListLosesToFreeMemory", 64 * MiB, 16 * KiB + EFI_PAGE_SIZE, {{0, 16 * KiB}}, EFI_PAGE_SIZE,
       16 * KiB + EFI_PAGE_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    HostBootOptions options;
    options.ImageBytes = 0;
    options.ReplaceHobs = [&c](HobBuilder& hobs, const HostArena& arena) {
      const UINT64 base = arena.Address();
      hobs.Handoff()->EfiMemoryTop = base + c.MemoryTop;
      hobs.Handoff()->EfiFreeMemoryTop = base + c.FreeTop;
      for (auto [start, length] : c.Resources) {
        hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, base + start, length);
      }
    };
    auto boot = BootFoundation(options);
    const UINT64 base = boot->Arena().Address();
    const auto* list = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(boot->HandedOverList());
    ASSERT_EQ(reinterpret_cast<UINT64>(list), base);
    EXPECT_EQ(StartupSteps[2], StepState::Done);
    const Covered range = InitialRange();
    EXPECT_EQ(range.Start, base + c.ExpectStart);
    EXPECT_EQ(range.End, base + c.ExpectEnd);
    for (const RangeView& entry : MapEntries()) {
      EXPECT_TRUE(entry.End < base || entry.Start >= list->EfiFreeMemoryBottom)
          << "map entry [" << std::hex << entry.Start << ", " << entry.End << "] holds the list";
    }
    // The list is as it was handed over: its walk still reaches the end HOB
    // where the hand-off table says it is.
    const auto* end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list->EfiEndOfHobList);
    EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(list->Header.HobType, EFI_HOB_TYPE_HANDOFF);
    EXPECT_EQ(list->EfiMemoryBottom, base);
    EXPECT_MEMORY_CONSISTENT();
  }
}

TEST(InitialRange, NoQualifyingMemoryIsReportedAndStartUpGoesOn) {
  HostBootOptions options;
  options.ReplaceHobs = [](HobBuilder& hobs, const HostArena& arena) {
    hobs.Handoff()->EfiFreeMemoryTop = hobs.Handoff()->EfiFreeMemoryBottom;  // no hand-off free memory
    hobs.AddCpu(48, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntested, arena.Address(), arena.Size());
    // The messages below go to the legacy UART only when the list says so.
    hobs.AddGuid(DebugOutputConfigHobGuid, kHostDebugOutputConfig, sizeof(kHostDebugOutputConfig));
  };
  auto boot = BootFoundation(options);
  EXPECT_TRUE(MapEntries().empty());
  EXPECT_EQ(StartupSteps[2], StepState::Skipped);
  EXPECT_NE(boot->Serial().find("no tested system memory range"), std::string::npos);
  EXPECT_EQ(StartupSteps[3], StepState::Skipped) << "no pool for the table copies";
  EXPECT_NE(boot->Serial().find("no runtime pool for the system table copy"), std::string::npos);
  EXPECT_EQ(StartupSteps[kStartupStepCount], StepState::Done);
  VOID* buffer = nullptr;
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 8, &buffer), EFI_OUT_OF_RESOURCES);
}

// --- Steps 3 and 11 -------------------------------------------------------------

TEST(StartupTables, SystemAndRuntimeCopiesLiveInRuntimePool) {
  auto boot = BootFoundation();
  ASSERT_EQ(StartupSteps[3], StepState::Done);
  ASSERT_NE(SystemTableCopy, nullptr);
  ASSERT_NE(RuntimeServicesCopy, &RuntimeServicesTemplate);
  EXPECT_EQ(SystemTableCopy->RuntimeServices, RuntimeServicesCopy);
  EXPECT_EQ(SystemTableCopy->BootServices, &BootServicesTable);
  EFI_SYSTEM_TABLE expected = SystemTableTemplate;
  expected.RuntimeServices = RuntimeServicesCopy;
  // The configuration-table fields belong to InstallConfigurationTable,
  // which start-up uses after making the copy.
  expected.NumberOfTableEntries = SystemTableCopy->NumberOfTableEntries;
  expected.ConfigurationTable = SystemTableCopy->ConfigurationTable;
  expected.Hdr.CRC32 = SystemTableCopy->Hdr.CRC32;
  EXPECT_EQ(std::memcmp(SystemTableCopy, &expected, sizeof(expected)), 0);
  // Library start-up replaces ResetSystem in the copy only.
  EFI_RUNTIME_SERVICES runtime = *RuntimeServicesCopy;
  runtime.ResetSystem = RuntimeServicesTemplate.ResetSystem;
  EXPECT_EQ(std::memcmp(&runtime, &RuntimeServicesTemplate, sizeof(runtime)), 0);
  for (const VOID* copy : {static_cast<const VOID*>(SystemTableCopy), static_cast<const VOID*>(RuntimeServicesCopy)}) {
    const auto* header = reinterpret_cast<const PoolBlockHeader*>(static_cast<const UINT8*>(copy) - 24);
    EXPECT_EQ(header->Signature, kPoolHeaderSignature);
    EXPECT_EQ(header->MemoryType, EfiRuntimeServicesData);
    EXPECT_EQ(EntryAt(reinterpret_cast<UINTN>(copy))->Type, EfiRuntimeServicesData);
  }
}

TEST(StartupTables, SystemTablePointerKeepsExactlyOnePageOnA4MiBBoundary) {
  auto boot = BootFoundation();
  ASSERT_EQ(StartupSteps[11], StepState::Done);
  const UINTN page = reinterpret_cast<UINTN>(SystemTablePointerPage);
  EXPECT_EQ(page % 0x400000, 0u);
  EXPECT_EQ(SystemTablePointerPage->Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(SystemTablePointerPage->EfiSystemTableBase, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(SystemTableCopy));
  const MemoryMapEntry* entry = EntryAt(page);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Type, EfiBootServicesData);
  EXPECT_EQ(entry->Start, page);
  EXPECT_EQ(entry->End, page + EFI_PAGE_MASK) << "exactly one page kept";
  EXPECT_EQ(EntryAt(page - EFI_PAGE_SIZE)->Type, EfiConventionalMemory);
  EXPECT_EQ(EntryAt(page + EFI_PAGE_SIZE)->Type, EfiConventionalMemory);
}

// --- Each boot starts fresh ------------------------------------------------------

TEST(StartupFresh, EveryBootSeesTheSameMemoryState) {
  std::vector<RangeView> first;
  UINT64 firstKey = 0;
  {
    auto boot = BootFoundation();
    first = MapEntries();
    firstKey = MapKeyCounter;
    // Leave a mess behind: allocations, an OEM pool head, fragmented pool.
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 10, &address), EFI_SUCCESS);
    VOID* buffer = nullptr;
    ASSERT_EQ(AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x71000000), 100, &buffer), EFI_SUCCESS);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(AllocatePool(EfiBootServicesData, 10 * i, &buffer), EFI_SUCCESS);
    LockAcquire(PoolLock);  // even a lock left held
  }
  auto boot = BootFoundation();
  std::vector<RangeView> second = MapEntries();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].Type, first[i].Type) << i;
    EXPECT_EQ(second[i].Start, first[i].Start) << i;
    EXPECT_EQ(second[i].End, first[i].End) << i;
  }
  EXPECT_EQ(MapKeyCounter, firstKey);
  EXPECT_TRUE(IsListEmpty(&OnDemandPoolHeads));
  EXPECT_EQ(PoolLock.State, LockState::Released);
  EXPECT_MEMORY_CONSISTENT();
}

}  // namespace
