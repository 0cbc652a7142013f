#include <algorithm>
#include <cstring>

#include "MemoryTestSupport.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "uefi/Guids.h"

namespace {

UINT64 TotalPages(const std::vector<EFI_MEMORY_DESCRIPTOR>& descriptors) {
  UINT64 pages = 0;
  for (const auto& d : descriptors) pages += d.NumberOfPages;
  return pages;
}
UINT64 TotalPages(const std::vector<RangeView>& entries) {
  UINT64 pages = 0;
  for (const auto& e : entries) pages += (e.End - e.Start + 1) >> EFI_PAGE_SHIFT;
  return pages;
}
const EFI_MEMORY_DESCRIPTOR* DescriptorAt(const MapView& map, UINT64 address) {
  for (const auto& d : map.Descriptors) {
    if (d.PhysicalStart <= address && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return &d;
  }
  return nullptr;
}

HostBootOptions WithTypeBins(std::vector<EFI_MEMORY_TYPE_INFORMATION> bins, UINT32 resourceAttributes = 0) {
  HostBootOptions options;
  if (resourceAttributes == 0) {
    options.AddHobs = [bins](HobBuilder& hobs, const HostArena&) {
      hobs.AddGuid(TypeBinSizesGuid, bins.data(), bins.size() * sizeof(bins[0]));
    };
    return options;
  }
  options.ReplaceHobs = [bins, resourceAttributes](HobBuilder& hobs, const HostArena& arena) {
    hobs.AddCpu(48, 16);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, resourceAttributes, arena.Address(), arena.Size());
    if (!bins.empty()) hobs.AddGuid(TypeBinSizesGuid, bins.data(), bins.size() * sizeof(bins[0]));
  };
  return options;
}

// --- GetMemoryMap ----------------------------------------------------------

class MemoryMap : public FoundationTest {};

TEST_F(MemoryMap, SizeQueryReturnsRequiredSizeKeyAndDescriptorFormat) {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  EXPECT_EQ(GetMemoryMap(nullptr, nullptr, &key, &descriptorSize, &version), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptorSize, 48u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(key, MapKeyCounter);
  EXPECT_EQ(size, MapEntries().size() * 48) << "one descriptor per entry when there are no bins";
  UINTN big = size + 480;
  EXPECT_EQ(GetMemoryMap(&big, nullptr, &key, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(big, size) << "the required size comes back on every outcome";
  UINTN small = size - 1;
  EXPECT_EQ(GetMemoryMap(&small, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, size);

  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  EXPECT_EQ(TotalPages(map.Descriptors), TotalPages(MapEntries())) << "descriptors cover exactly the map";
}

TEST_F(MemoryMap, KeyChangesWithEveryMapChangeOnly) {
  UINTN key0 = ReadMemoryMap().MapKey;
  EXPECT_EQ(ReadMemoryMap().MapKey, key0) << "reading the map changes nothing";
  EFI_PHYSICAL_ADDRESS address = 0;
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ReadMemoryMap().MapKey, key0);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_SUCCESS);
  UINTN key1 = ReadMemoryMap().MapKey;
  EXPECT_GT(key1, key0);
  ASSERT_EQ(FreePages(address, 1), EFI_SUCCESS);
  EXPECT_GT(ReadMemoryMap().MapKey, key1);
}

TEST_F(MemoryMap, AdjacentDescriptorsOfEqualTypeAndAttributeAreJoined) {
  // Two touching allocations of one type that differ only in XP: two map
  // entries, but one descriptor once the protection bits are cleared. The
  // reported map never holds two touching descriptors that look alike.
  EFI_PHYSICAL_ADDRESS a = (Boot->Arena().Address() + (16 << 20)) & ~EFI_PAGE_MASK;
  EFI_PHYSICAL_ADDRESS b = a + 2 * EFI_PAGE_SIZE;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 2, &b), EFI_SUCCESS);
  {
    TplGuard guard(PageLock);
    ASSERT_EQ(RetypePages(b, 2, false, 0, EntryAt(b)->Attribute | EFI_MEMORY_XP), EFI_SUCCESS);
  }
  ASSERT_NE(EntryAt(a), EntryAt(b));
  MapView map = ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, a);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PhysicalStart, a);
  EXPECT_EQ(d->NumberOfPages, 4u);
  for (size_t i = 0; i < map.Descriptors.size(); ++i) {
    for (size_t j = 0; j < map.Descriptors.size(); ++j) {
      const auto& x = map.Descriptors[i];
      const auto& y = map.Descriptors[j];
      EXPECT_FALSE(i != j && x.Type == y.Type && x.Attribute == y.Attribute &&
                   x.PhysicalStart + x.NumberOfPages * EFI_PAGE_SIZE == y.PhysicalStart)
          << "descriptors " << i << " and " << j << " touch and look alike";
    }
  }
}

// Memory with protection capabilities: the internal map keeps them, the
// reported map drops RP, XP and RO and joins what became equal.
class ProtectableMemoryMap : public FoundationTest {
 protected:
  HostBootOptions Options() override {
    return WithTypeBins({}, kTestedMemoryAttributes | EFI_RESOURCE_ATTRIBUTE_READ_PROTECTABLE |
                                EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTABLE |
                                EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTABLE |
                                EFI_RESOURCE_ATTRIBUTE_READ_ONLY_PROTECTABLE);
  }
};

TEST_F(ProtectableMemoryMap, ReportedMapNeverCarriesRpXpRo) {
  const UINT64 protection = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
  EFI_PHYSICAL_ADDRESS middle = (Boot->Arena().Address() + (20 << 20)) & ~EFI_PAGE_MASK;
  ASSERT_EQ((EntryAt(middle)->Attribute & protection), protection) << "capabilities from the resource descriptor";
  // Give four free pages in the middle a different attribute: internally
  // three entries, reported as one after clearing the protection bits.
  const UINT64 original = EntryAt(middle)->Attribute;
  {
    TplGuard guard(PageLock);
    ASSERT_EQ(RetypePages(middle, 4, false, 0, original & ~EFI_MEMORY_RP), EFI_SUCCESS);
  }
  EXPECT_NE(EntryAt(middle), EntryAt(middle - EFI_PAGE_SIZE));
  EXPECT_MEMORY_CONSISTENT();
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  for (const auto& d : map.Descriptors) EXPECT_EQ(d.Attribute & protection, 0u) << std::hex << d.PhysicalStart;
  const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, middle);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Type, EfiConventionalMemory);
  EXPECT_LT(d->PhysicalStart, middle);
  EXPECT_GT(d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE, middle + 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(d->Attribute & EFI_MEMORY_WP, EFI_MEMORY_WP) << "other capabilities stay";
  EXPECT_EQ(TotalPages(map.Descriptors), TotalPages(MapEntries()));
}

// --- Bins ------------------------------------------------------------------

class TypeBins : public FoundationTest {
 protected:
  HostBootOptions Options() override {
    return WithTypeBins(
        {{EfiRuntimeServicesData, 16}, {EfiACPIMemoryNVS, 8}, {EfiBootServicesCode, 20}, {EfiMaxMemoryType, 0}});
  }
  const TypeBinRecord& Bin(UINT32 type) { return TypeBinTable[type]; }
};

TEST_F(TypeBins, BinsArePlacedAtTheTopAndTheirSizesRecorded) {
  EXPECT_EQ(BinsReady, 1);
  EXPECT_EQ(Bin(EfiRuntimeServicesData).BinPages, 16u);
  EXPECT_EQ(Bin(EfiACPIMemoryNVS).BinPages, 8u);
  EXPECT_EQ(Bin(EfiBootServicesCode).BinPages, 20u);
  // Stacked downwards in table order, just below the foundation's image and
  // the first page of map entries.
  EXPECT_EQ(Bin(EfiRuntimeServicesData).BinTop + 1 + EFI_PAGE_SIZE, Boot->ImageBase());
  EXPECT_EQ(EntryAt(Boot->ImageBase() - EFI_PAGE_SIZE)->Type, EfiBootServicesData);
  EXPECT_EQ(Bin(EfiACPIMemoryNVS).BinTop + 1, Bin(EfiRuntimeServicesData).BinBase);
  EXPECT_EQ(Bin(EfiBootServicesCode).BinTop + 1, Bin(EfiACPIMemoryNVS).BinBase);
  EXPECT_EQ(DefaultTop + 1, Bin(EfiBootServicesCode).BinBase);
  EXPECT_EQ(Bin(EfiLoaderData).BinTop, DefaultTop) << "types without a bin search the default range";
  EXPECT_EQ(Bin(EfiRuntimeServicesData).SizeSlot, 0u);
  // The system and runtime table copies of start-up landed in their bin.
  EXPECT_GE(reinterpret_cast<UINTN>(SystemTableCopy), Bin(EfiRuntimeServicesData).BinBase);
  EXPECT_LE(reinterpret_cast<UINTN>(SystemTableCopy), Bin(EfiRuntimeServicesData).BinTop);
  EXPECT_EQ(TypeBinSizes[0].NumberOfPages, 1u) << "peak use so far: the one pool page";
}

TEST_F(TypeBins, FreeBinMemoryIsReportedAsTheBinTypeWithRuntimeMarking) {
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  const EFI_MEMORY_DESCRIPTOR* runtime = DescriptorAt(map, Bin(EfiRuntimeServicesData).BinBase);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->Type, EfiRuntimeServicesData);
  EXPECT_EQ(runtime->Attribute & EFI_MEMORY_RUNTIME, EFI_MEMORY_RUNTIME);
  EXPECT_EQ(runtime->PhysicalStart, Bin(EfiRuntimeServicesData).BinBase);
  EXPECT_EQ(runtime->NumberOfPages, 16u) << "used and free parts of the bin form one descriptor";
  const EFI_MEMORY_DESCRIPTOR* nvs = DescriptorAt(map, Bin(EfiACPIMemoryNVS).BinBase);
  ASSERT_NE(nvs, nullptr);
  EXPECT_EQ(nvs->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(nvs->Attribute & EFI_MEMORY_RUNTIME, 0u);
  const EFI_MEMORY_DESCRIPTOR* code = DescriptorAt(map, Bin(EfiBootServicesCode).BinBase);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Type, EfiConventionalMemory) << "bins of types without FixedBin are not folded";
  EXPECT_EQ(TotalPages(map.Descriptors), TotalPages(MapEntries()));
}

TEST_F(TypeBins, AllocationsPreferTheirBinAndOthersStayOut) {
  const UINT64 runtimeKey = RuntimeChangeKey;
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &address), EFI_SUCCESS);
  EXPECT_TRUE(InBin(EfiRuntimeServicesData, address));
  EXPECT_EQ(RuntimeChangeKey, runtimeKey) << "inside its fixed bin the runtime layout does not change";
  EXPECT_EQ(TypeBinSizes[0].NumberOfPages, 4u);
  ASSERT_EQ(FreePages(address, 3), EFI_SUCCESS);
  EXPECT_EQ(TypeBinSizes[0].NumberOfPages, 4u) << "the published table keeps the peak";
  EXPECT_EQ(Bin(EfiRuntimeServicesData).PagesInUse, 1u);

  // Too big for the bin: lands below it, and the runtime layout changed.
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 40, &address), EFI_SUCCESS);
  EXPECT_FALSE(InBin(EfiRuntimeServicesData, address));
  EXPECT_EQ(RuntimeChangeKey, MapKeyCounter);
  ASSERT_EQ(FreePages(address, 40), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS other = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &other), EFI_SUCCESS);
  EXPECT_LE(other, DefaultTop) << "other types stay below the bins";
  EFI_PHYSICAL_ADDRESS inside = Bin(EfiACPIMemoryNVS).BinBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &inside), EFI_NOT_FOUND) << "inside a fixed bin";
  EFI_PHYSICAL_ADDRESS across = Bin(EfiACPIMemoryNVS).BinBase - EFI_PAGE_SIZE;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &across), EFI_NOT_FOUND) << "reaching into it";
  EFI_PHYSICAL_ADDRESS own = Bin(EfiACPIMemoryNVS).BinBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiACPIMemoryNVS, 1, &own), EFI_SUCCESS) << "its own type may";
  EFI_PHYSICAL_ADDRESS loose = Bin(EfiBootServicesCode).BinBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &loose), EFI_SUCCESS) << "not a fixed bin";
  EXPECT_MEMORY_CONSISTENT();
}

TEST_F(TypeBins, ShortEstimateAsksForMoreRoomInsteadOfWritingPastTheBuffer) {
  // Free pages of the runtime bin with alternating attributes: each is a
  // descriptor of its own until the protection bits are cleared, which the
  // required size does not foresee.
  const TypeBinRecord& bin = Bin(EfiRuntimeServicesData);
  for (UINT64 page = 1; page < 12; page += 2) {
    TplGuard guard(PageLock);
    const UINT64 at = bin.BinBase + page * EFI_PAGE_SIZE;
    ASSERT_EQ(EntryAt(at)->Type, EfiConventionalMemory);
    ASSERT_EQ(RetypePages(at, 1, false, 0, EntryAt(at)->Attribute | EFI_MEMORY_XP), EFI_SUCCESS);
  }
  UINTN required = 0;
  ASSERT_EQ(GetMemoryMap(&required, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  constexpr UINTN kGuard = 16 * 48;
  std::vector<UINT8> buffer(required + kGuard, 0xCC);
  UINTN size = required;
  ASSERT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), nullptr, nullptr, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_GT(size, required) << "room for every descriptor before they are joined";
  EXPECT_TRUE(std::all_of(buffer.begin() + required, buffer.end(), [](UINT8 b) { return b == 0xCC; }))
      << "written past the size the caller gave";

  buffer.assign(size, 0);
  ASSERT_EQ(GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()), nullptr, nullptr, nullptr),
            EFI_SUCCESS);
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(size / 48);
  for (UINTN i = 0; i < descriptors.size(); ++i)
    std::memcpy(&descriptors[i], buffer.data() + i * 48, sizeof(descriptors[i]));
  EXPECT_EQ(TotalPages(descriptors), TotalPages(MapEntries()));
  MapView map;
  map.Descriptors = descriptors;
  const EFI_MEMORY_DESCRIPTOR* runtime = DescriptorAt(map, bin.BinBase);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->Type, EfiRuntimeServicesData);
  EXPECT_EQ(runtime->NumberOfPages, 16u) << "joined again once XP is cleared";
}

struct HobCase {
  const char* Name;
  std::vector<EFI_MEMORY_TYPE_INFORMATION> Data;
  UINTN DataBytes;  // bytes of Data actually put in the HOB
  UINT64 RuntimeDataBin;
};

class TypeBinHob : public ::testing::TestWithParam<HobCase> {};

TEST_P(TypeBinHob, HobIsTakenOnlyWhenItsSizeIsPlausible) {
  const HobCase& c = GetParam();
  HostBootOptions options;
  options.AddHobs = [&c](HobBuilder& hobs, const HostArena&) {
    hobs.AddGuid(TypeBinSizesGuid, c.Data.data(), c.DataBytes);
  };
  auto boot = BootFoundation(options);
  EXPECT_EQ(TypeBinTable[EfiRuntimeServicesData].BinPages, c.RuntimeDataBin) << c.Name;
  UINT64 runtimePages = 0;
  for (const auto& e : MapEntries()) {
    if (e.Type == EfiRuntimeServicesData) runtimePages += (e.End - e.Start + 1) >> EFI_PAGE_SHIFT;
  }
  // Start-up's runtime pool needs one page; a type placed twice would keep
  // its first block allocated.
  EXPECT_EQ(runtimePages, 1u) << c.Name;
  EXPECT_MEMORY_CONSISTENT();
}

std::vector<EFI_MEMORY_TYPE_INFORMATION> Repeat(UINTN count) {
  return std::vector<EFI_MEMORY_TYPE_INFORMATION>(count, EFI_MEMORY_TYPE_INFORMATION{EfiRuntimeServicesData, 16});
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TypeBinHob,
    ::testing::Values(
        HobCase{"Empty", Repeat(1), 0, 0}, HobCase{"OneEntry", Repeat(1), 8, 16},
        HobCase{"FullTable", Repeat(17), 136, 16}, HobCase{"TooLong", Repeat(18), 144, 0},
        // Types that can never be allocated do not keep the others from their bins.
        HobCase{
            "UnusableTypeFirst",
            {{EfiConventionalMemory, 4}, {EfiPersistentMemory, 4}, {EfiRuntimeServicesData, 9}, {EfiMaxMemoryType, 0}},
            32,
            9},
        HobCase{"SameTypeTwice",
                {{EfiRuntimeServicesData, 16}, {EfiRuntimeServicesData, 8}, {EfiMaxMemoryType, 0}},
                24,
                16}),
    [](const auto& info) { return std::string(info.param.Name); });

// --- AddMapRange ---------------------------------------------------------------

TEST_F(MemoryMap, AddMapRangeTakesGoodRangesAndIgnoresBadOnes) {
  constexpr UINT64 kFar = 0x7F00000000ull;  // beyond the arena; reserved types only, never touched
  struct Case {
    const char* Name;
    UINT32 Type;
    UINT64 Start;
    UINT64 Pages;
  } const ignored[] = {
      {"unaligned start", EfiReservedMemoryType, kFar + 8, 1},
      {"type 16", EfiMaxMemoryType, kFar, 1},
      {"type below the OEM types", 0x6FFFFFFF, kFar, 1},
      {"no pages", EfiReservedMemoryType, kFar, 0},
      {"more pages than addresses", EfiReservedMemoryType, 0, 1ull << 52},
      {"wraps the address space", EfiReservedMemoryType, 0xFFFFFFFFFFFFF000ull, 2},
  };
  const size_t entries = MapEntries().size();
  const UINT64 key = MapKeyCounter;
  for (const auto& c : ignored) {
    AddMapRange(c.Type, c.Start, c.Pages, 0);
    EXPECT_EQ(MapEntries().size(), entries) << c.Name;
    EXPECT_EQ(MapKeyCounter, key) << c.Name;
  }
  EXPECT_MEMORY_CONSISTENT();
  AddMapRange(EfiReservedMemoryType, kFar, 4, EFI_MEMORY_UC);
  AddMapRange(0x70000000, kFar + 4 * EFI_PAGE_SIZE, 2, EFI_MEMORY_UC);
  ASSERT_NE(EntryAt(kFar), nullptr);
  EXPECT_EQ(EntryAt(kFar)->Type, EfiReservedMemoryType);
  EXPECT_EQ(EntryAt(kFar)->End, kFar + 4 * EFI_PAGE_SIZE - 1);
  ASSERT_NE(EntryAt(kFar + 4 * EFI_PAGE_SIZE), nullptr);
  EXPECT_EQ(EntryAt(kFar + 4 * EFI_PAGE_SIZE)->Type, 0x70000000u);
  EXPECT_EQ(MapEntries().size(), entries + 2);
  EXPECT_MEMORY_CONSISTENT();
}

// No range reaches the minimum size, so start-up goes on with the last one
// examined, too small for the bins asked for: placement fails, leaves
// nothing behind, and succeeds once a larger range is added.
class BinsRetried : public FoundationTest {
 protected:
  HostBootOptions Options() override {
    HostBootOptions options;
    options.ReplaceHobs = [](HobBuilder& hobs, const HostArena& arena) {
      hobs.Handoff()->EfiFreeMemoryTop = arena.Address() + kLowerBytes;
      hobs.AddCpu(48, 16);
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), kLowerBytes);
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address() + kLowerBytes,
                       kInitialBytes);
      const EFI_MEMORY_TYPE_INFORMATION bins[] = {
          {EfiRuntimeServicesData, 256}, {EfiACPIMemoryNVS, 4096}, {EfiMaxMemoryType, 0}};
      hobs.AddGuid(TypeBinSizesGuid, bins, sizeof(bins));
    };
    return options;
  }
  static constexpr UINT64 kLowerBytes = 8ull << 20;
  static constexpr UINT64 kInitialBytes = 4ull << 20;
};

TEST_F(BinsRetried, FailedPlacementLeavesNoBinsAndIsRetriedWithTheNextRange) {
  const UINT64 initial = Boot->Arena().Address() + kLowerBytes;
  ASSERT_NE(EntryAt(initial), nullptr) << "the last candidate became the initial range";
  EXPECT_EQ(BinsReady, 0);
  EXPECT_EQ(DefaultTop, ~0ull);
  for (UINT32 type = 0; type < kBinTypeCount; ++type) {
    EXPECT_EQ(TypeBinTable[type].BinBase, 0u) << type;
    EXPECT_EQ(TypeBinTable[type].BinTop, ~0ull) << type;
    EXPECT_EQ(TypeBinTable[type].BinPages, 0u) << type;
  }
  UINT64 runtimePages = 0;
  for (const auto& e : MapEntries()) {
    EXPECT_NE(e.Type, EfiACPIMemoryNVS);
    if (e.Type == EfiRuntimeServicesData) runtimePages += (e.End - e.Start + 1) >> EFI_PAGE_SHIFT;
  }
  EXPECT_LT(runtimePages, 256u) << "the bin placed before the failure was given back";
  EXPECT_MEMORY_CONSISTENT();

  const UINT64 upper = initial + kInitialBytes;
  AddMapRange(EfiConventionalMemory, upper, (Boot->Arena().End() - upper) >> EFI_PAGE_SHIFT, EFI_MEMORY_WB);
  EXPECT_EQ(BinsReady, 1);
  const TypeBinRecord& runtime = TypeBinTable[EfiRuntimeServicesData];
  const TypeBinRecord& nvs = TypeBinTable[EfiACPIMemoryNVS];
  EXPECT_EQ(runtime.BinPages, 256u);
  EXPECT_EQ(nvs.BinPages, 4096u);
  EXPECT_GE(nvs.BinBase, upper);
  EXPECT_LE(Boot->Arena().End() - (runtime.BinTop + 1), EFI_PAGE_SIZE)
      << "at the top of the new range, below at most a page of map entries";
  EXPECT_EQ(nvs.BinTop + 1, runtime.BinBase);
  EXPECT_EQ(DefaultTop + 1, nvs.BinBase);
  EXPECT_EQ(EntryAt(nvs.BinBase)->Type, EfiConventionalMemory) << "placed, then released";
  EXPECT_MEMORY_CONSISTENT();
}

class BootDataBin : public FoundationTest {
 protected:
  HostBootOptions Options() override { return WithTypeBins({{EfiBootServicesData, 200}, {EfiMaxMemoryType, 0}}); }
};

TEST_F(BootDataBin, SixtyFourPiecesInTheBinMakeItFixed) {
  const TypeBinRecord& bin = TypeBinTable[EfiBootServicesData];
  ASSERT_EQ(bin.FixedBin, 0);
  auto pieces = [&] {
    UINTN n = 0;
    for (const auto& e : MapEntries()) {
      n += e.Type == EfiBootServicesData && e.Start <= bin.BinTop + 1 && e.End + 1 >= bin.BinBase;
    }
    return n;
  };
  // Every other page of the bin, until 63 pieces touch it.
  for (UINT64 page = bin.BinBase; pieces() < 63; page += 2 * EFI_PAGE_SIZE) {
    EFI_PHYSICAL_ADDRESS at = page;
    if (EntryAt(at)->Type != EfiConventionalMemory) continue;
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  }
  (void)ReadMemoryMap();
  EXPECT_EQ(bin.FixedBin, 0) << "63 pieces";
  for (UINT64 page = bin.BinBase; pieces() < 64; page += 2 * EFI_PAGE_SIZE) {
    EFI_PHYSICAL_ADDRESS at = page;
    if (EntryAt(at)->Type != EfiConventionalMemory || EntryAt(at - EFI_PAGE_SIZE)->Type == EfiBootServicesData ||
        EntryAt(at + EFI_PAGE_SIZE)->Type == EfiBootServicesData) {
      continue;
    }
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  }
  MapView map = ReadMemoryMap();
  EXPECT_EQ(bin.FixedBin, 1) << "the 64th piece";
  const EFI_MEMORY_DESCRIPTOR* folded = DescriptorAt(map, bin.BinBase);
  ASSERT_NE(folded, nullptr);
  EXPECT_EQ(folded->Type, EfiBootServicesData);
  EXPECT_LE(folded->PhysicalStart, bin.BinBase);
  EXPECT_GE(folded->PhysicalStart + folded->NumberOfPages * EFI_PAGE_SIZE - 1, bin.BinTop)
      << "the fragmented bin is reported as one range";
}

// --- Running out of map entries ----------------------------------------------

class EntryExhaustion : public FoundationTest {
 protected:
  // Takes every spare entry away and every free page, so RefillEntries can
  // find neither; returns the largest allocated entry.
  const MemoryMapEntry* Exhaust() {
    Held.Take();
    for (UINTN pages = 4096; pages > 0;) {
      EFI_PHYSICAL_ADDRESS address = 0;
      if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &address))) {
        pages /= 2;
        continue;
      }
      Held.Take();
    }
    Held.Take();
    const MemoryMapEntry* big = nullptr;
    for (ListEntry* link : ListRange{&RangeList}) {
      if (EntryOf(link)->Type == EfiLoaderData &&
          (big == nullptr || EntryOf(link)->End - EntryOf(link)->Start > big->End - big->Start)) {
        big = EntryOf(link);
      }
    }
    return big;
  }
  // An attribute change of one page in the middle of an entry: two entries.
  static EFI_STATUS SetXp(UINT64 page, UINT64 attribute) {
    TplGuard guard(PageLock);
    return RetypePages(page, 1, false, 0, attribute | EFI_MEMORY_XP);
  }
  HeldSpareEntries Held;
};

TEST_F(EntryExhaustion, NoPageForEntriesKeepsTheMapIntactReportsOnceAndRefuses) {
  const MemoryMapEntry* big = Exhaust();
  ASSERT_NE(big, nullptr);
  const UINT64 base = big->Start;
  const UINT64 attribute = big->Attribute;
  const std::string serialBefore = Boot->Serial();
  const size_t entriesBefore = MapEntries().size();

  ASSERT_EQ(SetXp(base + EFI_PAGE_SIZE, attribute), EFI_SUCCESS);
  EXPECT_EQ(EntryStackDepth, 2u) << "both entries stay in their slots";
  EXPECT_EQ(MapEntries().size(), entriesBefore + 2);
  EXPECT_MEMORY_CONSISTENT();
  // With changes pending, only a free (which brings a page) is accepted.
  EXPECT_EQ(SetXp(base + 5 * EFI_PAGE_SIZE, attribute), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(MapEntries().size(), entriesBefore + 2) << "a refused change leaves the map as it was";
  EXPECT_EQ(EntryAt(base + 5 * EFI_PAGE_SIZE)->Attribute, attribute);
  EXPECT_MEMORY_CONSISTENT();
  const std::string report = Boot->Serial().substr(serialBefore.size());
  const std::string line = "memory map: no page for map entries";
  ASSERT_NE(report.find(line), std::string::npos) << report;
  EXPECT_EQ(report.find(line, report.find(line) + 1), std::string::npos) << "reported once";

  // With entries back, the pending slots drain.
  Held.GiveBack();
  {
    TplGuard guard(PageLock);
    RefillEntries();
  }
  EXPECT_EQ(EntryStackDepth, 0u);
  EXPECT_MEMORY_CONSISTENT();
  EXPECT_EQ(EntryAt(base + EFI_PAGE_SIZE)->Attribute, attribute | EFI_MEMORY_XP);
}

TEST_F(EntryExhaustion, FreeingPagesAlwaysRecovers) {
  const MemoryMapEntry* big = Exhaust();
  ASSERT_NE(big, nullptr);
  const UINT64 base = big->Start;
  const UINT64 attribute = big->Attribute;
  // As many changes as are accepted while no page for entries exists.
  for (UINT64 page = 1; page < 16 && SetXp(base + page * EFI_PAGE_SIZE, attribute) == EFI_SUCCESS; page += 4) {
  }
  ASSERT_GT(EntryStackDepth, 0u);
  ASSERT_EQ(FreePages(base + 20 * EFI_PAGE_SIZE, 2), EFI_SUCCESS);
  EXPECT_EQ(EntryStackDepth, 0u) << "the freed memory gave the page for the entries";
  EXPECT_MEMORY_CONSISTENT();
  EXPECT_EQ(FreePages(base + 30 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  EXPECT_EQ(SetXp(base + 40 * EFI_PAGE_SIZE, attribute), EFI_SUCCESS);
  EXPECT_EQ(EntryStackDepth, 0u);
  EXPECT_MEMORY_CONSISTENT();
}

}  // namespace
