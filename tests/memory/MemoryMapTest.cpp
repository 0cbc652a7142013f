/*
 * Checks the page side of the memory services: the size, key and format of the reported map, the
 * joining of descriptors, the bins that keep allocations of one type together, and the behaviour
 * when map entries run out. Fixtures choose their boot HOBs through Options, mostly with
 * WithTypeBins, and the tests then allocate, free or retype pages. Results are compared between
 * two views, the descriptors from ReadMemoryMap and the internal entries from MapEntries and
 * EntryAt, with page totals as the link between them. Calls that go straight to RetypePages or
 * RefillEntries are made with PageLock held.
 */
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
// Entry ends are inclusive, hence the + 1 before the shift: 0x1000 to 0x2FFF is 0x2000 bytes, or 2
// pages.
UINT64 TotalPages(const std::vector<RangeView>& entries) {
  UINT64 pages = 0;
  for (const auto& e : entries) pages += (e.End - e.Start + 1) >> EFI_PAGE_SHIFT;
  return pages;
}
// The result points into map.Descriptors, so the MapView must outlive it; callers keep it in a
// named variable. The end is exclusive, and a descriptor of zero pages matches no address.
const EFI_MEMORY_DESCRIPTOR* DescriptorAt(const MapView& map, UINT64 address) {
  for (const auto& d : map.Descriptors) {
    if (d.PhysicalStart <= address && address < d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE) return &d;
  }
  return nullptr;
}

// With resourceAttributes of 0 the bin table is added to the default HOBs; any other value
// replaces the HOBs with one system memory resource over the whole arena that has those
// attributes. The list is passed on as it is, so a caller that wants an EfiMaxMemoryType
// terminator includes it.
HostBootOptions WithTypeBins(std::vector<EFI_MEMORY_TYPE_INFORMATION> bins, UINT32 resourceAttributes = 0) {
  HostBootOptions options;
  if (resourceAttributes == 0) {
    // `bins` is captured by value because the lambda runs at boot, after this function has
    // returned.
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
  // A size of 0 is the usual query: the call fails, yet the size, key, descriptor size and version
  // are all filled in.
  EXPECT_EQ(GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(descriptorSize, 48u);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(key, MapKeyCounter);
  EXPECT_EQ(size, MapEntries().size() * 48) << "one descriptor per entry when there are no bins";
  // 480 bytes are ten descriptors more than needed, so the size is sufficient and the null buffer
  // alone causes the error. It also shows that a size that is too large is lowered to the required
  // one.
  UINTN big = size + 480;
  EXPECT_EQ(GetMemoryMap(&big, nullptr, &key, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(big, size) << "the required size comes back on every outcome";
  // One byte short is the boundary case, and the null key, descriptor size and version pointers
  // are accepted here.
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
  // A request for zero pages is refused, and a refused call must leave the key alone.
  EXPECT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 0, &address), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(ReadMemoryMap().MapKey, key0);
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address), EFI_SUCCESS);
  UINTN key1 = ReadMemoryMap().MapKey;
  EXPECT_GT(key1, key0);
  ASSERT_EQ(FreePages(address, 1), EFI_SUCCESS);
  // Freeing the page restores the earlier layout but not the earlier key. The key counts changes,
  // so a caller holding an old one can tell that the map was touched in between.
  EXPECT_GT(ReadMemoryMap().MapKey, key1);
}

TEST_F(MemoryMap, AdjacentDescriptorsOfEqualTypeAndAttributeAreJoined) {
  // Allocated runs of one type separated by nothing but a type change
  // elsewhere: the reported map never holds two touching descriptors that
  // look alike.
  EFI_PHYSICAL_ADDRESS a = (Boot->Arena().Address() + (16 << 20)) & ~EFI_PAGE_MASK;
  // `b` starts exactly where the two pages at `a` end, so the two allocations must be reported as
  // a single descriptor of four pages.
  EFI_PHYSICAL_ADDRESS b = a + 2 * EFI_PAGE_SIZE;
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 2, &a), EFI_SUCCESS);
  ASSERT_EQ(AllocatePages(AllocateAddress, EfiLoaderCode, 2, &b), EFI_SUCCESS);
  MapView map = ReadMemoryMap();
  const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, a);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->PhysicalStart, a);
  EXPECT_EQ(d->NumberOfPages, 4u);
  // Every ordered pair is compared, not just neighbours in the array, so the check does not depend
  // on descriptors being sorted by address. The i != j test matters for a descriptor of zero
  // pages, whose end equals its own start.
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
  // Passing non-zero resource attributes selects the replaced HOBs, and the empty list means that
  // there are no bins to influence the result.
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
    // The guard has its own block so that PageLock is released before the map is read below.
    TplGuard guard(PageLock);
    // The false and 0 leave the type as it is, so only the attribute of the four pages changes;
    // the descriptor is expected to be conventional memory still.
    ASSERT_EQ(RetypePages(middle, 4, false, 0, original & ~EFI_MEMORY_RP), EFI_SUCCESS);
  }
  // Different entry pointers prove that the split took place; without it the joining checked below
  // would have nothing to join.
  EXPECT_NE(EntryAt(middle), EntryAt(middle - EFI_PAGE_SIZE));
  EXPECT_MEMORY_CONSISTENT();
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  for (const auto& d : map.Descriptors) EXPECT_EQ(d.Attribute & protection, 0u) << std::hex << d.PhysicalStart;
  const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, middle);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Type, EfiConventionalMemory);
  // Both comparisons are strict: the descriptor must reach beyond the four pages on either side.
  // Had they been reported alone, it would start at `middle` and end four pages later.
  EXPECT_LT(d->PhysicalStart, middle);
  EXPECT_GT(d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE, middle + 4 * EFI_PAGE_SIZE);
  EXPECT_EQ(d->Attribute & EFI_MEMORY_WP, EFI_MEMORY_WP) << "other capabilities stay";
  EXPECT_EQ(TotalPages(map.Descriptors), TotalPages(MapEntries()));
}

// --- Bins ------------------------------------------------------------------

class TypeBins : public FoundationTest {
 protected:
  HostBootOptions Options() override {
    // The order matters to the tests: runtime data comes first, so it gets the highest bin and
    // slot 0 of TypeBinSizes. The three bins take 16 + 8 + 20 = 44 pages.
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
  // DefaultTop is inclusive too, and sits just below the lowest bin.
  EXPECT_EQ(DefaultTop + 1, Bin(EfiBootServicesCode).BinBase);
  EXPECT_EQ(Bin(EfiLoaderData).BinTop, DefaultTop) << "types without a bin search the default range";
  EXPECT_EQ(Bin(EfiRuntimeServicesData).SizeSlot, 0u);
  // The system and runtime table copies of start-up landed in their bin.
  EXPECT_GE(reinterpret_cast<UINTN>(SystemTableCopy), Bin(EfiRuntimeServicesData).BinBase);
  EXPECT_LE(reinterpret_cast<UINTN>(SystemTableCopy), Bin(EfiRuntimeServicesData).BinTop);
  EXPECT_EQ(TypeBinSizes[0].NumberOfPages, 1u) << "peak use so far: the one pool page";
}

// Fixed bins are reported whole under their own type, so the descriptor stays the same while pages
// inside are allocated and freed.
TEST_F(TypeBins, FreeBinMemoryIsReportedAsTheBinTypeWithRuntimeMarking) {
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  const EFI_MEMORY_DESCRIPTOR* runtime = DescriptorAt(map, Bin(EfiRuntimeServicesData).BinBase);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->Type, EfiRuntimeServicesData);
  EXPECT_EQ(runtime->Attribute & EFI_MEMORY_RUNTIME, EFI_MEMORY_RUNTIME);
  EXPECT_EQ(runtime->PhysicalStart, Bin(EfiRuntimeServicesData).BinBase);
  // One page of this bin is in use after boot, as the recorded peak shows, and the other 15 are
  // free.
  EXPECT_EQ(runtime->NumberOfPages, 16u) << "used and free parts of the bin form one descriptor";
  const EFI_MEMORY_DESCRIPTOR* nvs = DescriptorAt(map, Bin(EfiACPIMemoryNVS).BinBase);
  ASSERT_NE(nvs, nullptr);
  EXPECT_EQ(nvs->Type, EfiACPIMemoryNVS);
  EXPECT_EQ(nvs->Attribute & EFI_MEMORY_RUNTIME, 0u);
  const EFI_MEMORY_DESCRIPTOR* code = DescriptorAt(map, Bin(EfiBootServicesCode).BinBase);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Type, EfiConventionalMemory) << "bins of types without FixedBin are not folded";
  // Folding changes the type under which free pages are reported but must neither add nor lose
  // pages.
  EXPECT_EQ(TotalPages(map.Descriptors), TotalPages(MapEntries()));
}

TEST_F(TypeBins, AllocationsPreferTheirBinAndOthersStayOut) {
  const UINT64 runtimeKey = RuntimeChangeKey;
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 3, &address), EFI_SUCCESS);
  EXPECT_TRUE(InBin(EfiRuntimeServicesData, address));
  EXPECT_EQ(RuntimeChangeKey, runtimeKey) << "inside its fixed bin the runtime layout does not change";
  // The page used since start-up plus these three makes a new peak of 4. PagesInUse falls back to
  // 1 after the free, while the peak stays.
  EXPECT_EQ(TypeBinSizes[0].NumberOfPages, 4u);
  ASSERT_EQ(FreePages(address, 3), EFI_SUCCESS);
  EXPECT_EQ(TypeBinSizes[0].NumberOfPages, 4u) << "the published table keeps the peak";
  EXPECT_EQ(Bin(EfiRuntimeServicesData).PagesInUse, 1u);

  // Too big for the bin: lands below it, and the runtime layout changed.
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 40, &address), EFI_SUCCESS);
  EXPECT_FALSE(InBin(EfiRuntimeServicesData, address));
  // An allocation outside the bin sets RuntimeChangeKey to the current map key, marking this
  // change as the latest one to affect the runtime layout.
  EXPECT_EQ(RuntimeChangeKey, MapKeyCounter);
  ASSERT_EQ(FreePages(address, 40), EFI_SUCCESS);

  EFI_PHYSICAL_ADDRESS other = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &other), EFI_SUCCESS);
  EXPECT_LE(other, DefaultTop) << "other types stay below the bins";
  EFI_PHYSICAL_ADDRESS inside = Bin(EfiACPIMemoryNVS).BinBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &inside), EFI_NOT_FOUND) << "inside a fixed bin";
  // The first of the two pages is the last page of the boot services code bin, which is not fixed
  // and would be allowed. The second is the first page of the NVS bin, and that one page is enough
  // to refuse the whole request.
  EFI_PHYSICAL_ADDRESS across = Bin(EfiACPIMemoryNVS).BinBase - EFI_PAGE_SIZE;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 2, &across), EFI_NOT_FOUND) << "reaching into it";
  EFI_PHYSICAL_ADDRESS own = Bin(EfiACPIMemoryNVS).BinBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiACPIMemoryNVS, 1, &own), EFI_SUCCESS) << "its own type may";
  EFI_PHYSICAL_ADDRESS loose = Bin(EfiBootServicesCode).BinBase;
  EXPECT_EQ(AllocatePages(AllocateAddress, EfiLoaderData, 1, &loose), EFI_SUCCESS) << "not a fixed bin";
  EXPECT_MEMORY_CONSISTENT();
}

// A RuntimeDataBin of 0 means that the HOB is expected to be ignored.
struct HobCase {
  const char* Name;
  std::vector<EFI_MEMORY_TYPE_INFORMATION> Data;
  UINTN DataBytes;  // bytes of Data actually put in the HOB
  UINT64 RuntimeDataBin;
};

// This is not a FoundationTest: the HOB depends on the parameter, and the test boots the
// foundation itself.
class TypeBinHob : public ::testing::TestWithParam<HobCase> {};

TEST_P(TypeBinHob, HobIsTakenOnlyWhenItsSizeIsPlausible) {
  const HobCase& c = GetParam();
  HostBootOptions options;
  options.AddHobs = [&c](HobBuilder& hobs, const HostArena&) {
    hobs.AddGuid(TypeBinSizesGuid, c.Data.data(), c.DataBytes);
  };
  // `boot` is kept to the end of the test because the checks below read the state that this boot
  // set up.
  auto boot = BootFoundation(options);
  EXPECT_EQ(TypeBinTable[EfiRuntimeServicesData].BinPages, c.RuntimeDataBin) << c.Name;
  EXPECT_MEMORY_CONSISTENT();
}

// The entries all name the same type, and the expected bin is still 16 pages with 17 of them, so
// repeats do not add up.
std::vector<EFI_MEMORY_TYPE_INFORMATION> Repeat(UINTN count) {
  return std::vector<EFI_MEMORY_TYPE_INFORMATION>(count, EFI_MEMORY_TYPE_INFORMATION{EfiRuntimeServicesData, 16});
}

// An entry takes 8 bytes. The limit lies between 17 entries, 136 bytes, which are accepted, and 18
// entries, 144 bytes, which are not. OneEntry shows that a table without a terminator is accepted.
INSTANTIATE_TEST_SUITE_P(Sizes, TypeBinHob,
                         ::testing::Values(HobCase{"Empty", Repeat(1), 0, 0}, HobCase{"OneEntry", Repeat(1), 8, 16},
                                           HobCase{"FullTable", Repeat(17), 136, 16},
                                           HobCase{"TooLong", Repeat(18), 144, 0},
                                           // Types that can never be allocated do not keep the others from their bins.
                                           HobCase{"UnusableTypeFirst",
                                                   {{EfiConventionalMemory, 4},
                                                    {EfiPersistentMemory, 4},
                                                    {EfiRuntimeServicesData, 9},
                                                    {EfiMaxMemoryType, 0}},
                                                   32,
                                                   9}),
                         [](const auto& info) { return std::string(info.param.Name); });

class BootDataBin : public FoundationTest {
 protected:
  // Boot services data has no fixed bin at first, and 200 pages leave room for 64 separate pages
  // with gaps between them.
  HostBootOptions Options() override { return WithTypeBins({{EfiBootServicesData, 200}, {EfiMaxMemoryType, 0}}); }
};

TEST_F(BootDataBin, SixtyFourPiecesInTheBinMakeItFixed) {
  const TypeBinRecord& bin = TypeBinTable[EfiBootServicesData];
  ASSERT_EQ(bin.FixedBin, 0);
  // Counts the map entries of this type that overlap the bin or merely touch it: an entry whose
  // End + 1 equals BinBase counts, and so does one that starts at BinTop + 1.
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
    // Pages in use already are passed over. The step of two pages leaves a gap after each
    // allocation, without which neighbours would join into one entry and the count would stop
    // rising.
    if (EntryAt(at)->Type != EfiConventionalMemory) continue;
    ASSERT_EQ(AllocatePages(AllocateAddress, EfiBootServicesData, 1, &at), EFI_SUCCESS);
  }
  (void)ReadMemoryMap();
  EXPECT_EQ(bin.FixedBin, 0) << "63 pieces";
  for (UINT64 page = bin.BinBase; pieces() < 64; page += 2 * EFI_PAGE_SIZE) {
    EFI_PHYSICAL_ADDRESS at = page;
    // The new page must have no boot services data on either side. Touching one piece would leave
    // the count at 63, and closing the gap between two would lower it.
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
  // The bounds are inequalities because boot services data just outside the bin may be joined to
  // it in the report.
  EXPECT_LE(folded->PhysicalStart, bin.BinBase);
  EXPECT_GE(folded->PhysicalStart + folded->NumberOfPages * EFI_PAGE_SIZE - 1, bin.BinTop)
      << "the fragmented bin is reported as one range";
}

// --- Running out of map entries ----------------------------------------------

class EntryExhaustion : public FoundationTest {};

TEST_F(EntryExhaustion, NoPageForEntriesKeepsTheMapIntactAndRefusesOnlyWhenFull) {
  // Take every spare entry away and every free page, so RefillEntries can
  // find neither.
  ListEntry held;
  // The list head is a local variable, so the entries parked on it have to go back to SpareEntries
  // before the test ends.
  InitializeList(&held);
  auto holdSpares = [&] {
    while (!IsListEmpty(&SpareEntries)) {
      ListEntry* link = SpareEntries.Forward;
      RemoveEntryList(link);
      InsertTailList(&held, link);
    }
  };
  holdSpares();
  // Starts with runs of 4096 pages, 16 MiB, repeats a size while it succeeds and halves it on
  // failure. When even a single page fails, 1 / 2 gives 0 and the loop ends with no free page
  // left.
  for (UINTN pages = 4096; pages > 0;) {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &address))) {
      pages /= 2;
      continue;
    }
    // An allocation may have restocked the spare entries from a page that was still free, so they
    // are taken away again after each success and once more after the loop.
    holdSpares();
  }
  holdSpares();
  // The largest range is chosen because the changes below reach page 13 from its start and must
  // all fall inside one entry.
  const MemoryMapEntry* big = nullptr;
  for (ListEntry* link : ListRange{&RangeList}) {
    if (EntryOf(link)->Type == EfiLoaderData &&
        (big == nullptr || EntryOf(link)->End - EntryOf(link)->Start > big->End - big->Start)) {
      big = EntryOf(link);
    }
  }
  ASSERT_NE(big, nullptr);
  // Start and attribute are copied now, since the changes below split this entry and `big` will no
  // longer describe the whole range.
  const UINT64 base = big->Start;
  const UINT64 attribute = big->Attribute;
  const std::string serialBefore = Boot->Serial();
  const size_t entriesBefore = MapEntries().size();

  // Each attribute change in the middle of the range needs two entries.
  for (int change = 0; change < 3; ++change) {
    TplGuard guard(PageLock);
    // The changes hit pages 1, 5 and 9. Each cuts an entry into a part before, the page itself and
    // a part after, which is two entries more, so three changes add six.
    ASSERT_EQ(RetypePages(base + (4 * change + 1) * EFI_PAGE_SIZE, 1, false, 0, attribute | EFI_MEMORY_XP), EFI_SUCCESS)
        << change;
  }
  EXPECT_EQ(EntryStackDepth, 6u);
  EXPECT_EQ(MapEntries().size(), entriesBefore + 6);
  EXPECT_MEMORY_CONSISTENT();
  {
    TplGuard guard(PageLock);
    // Page 13 needs two more entries while six slots are still pending and no spare or free page
    // exists. The request must fail before the map is altered, not halfway through the split.
    EXPECT_EQ(RetypePages(base + 13 * EFI_PAGE_SIZE, 1, false, 0, attribute | EFI_MEMORY_XP), EFI_OUT_OF_RESOURCES);
  }
  EXPECT_EQ(MapEntries().size(), entriesBefore + 6) << "a refused change leaves the map as it was";
  EXPECT_EQ(EntryAt(base + 13 * EFI_PAGE_SIZE)->Attribute, attribute);
  EXPECT_MEMORY_CONSISTENT();
  const std::string report = Boot->Serial().substr(serialBefore.size());
  const std::string line = "memory map: no page for map entries";
  ASSERT_NE(report.find(line), std::string::npos) << report;
  // The search resumes one character after the first match, so a second copy of the line would be
  // found.
  EXPECT_EQ(report.find(line, report.find(line) + 1), std::string::npos) << "reported once";

  // With entries back, the pending slots drain.
  while (!IsListEmpty(&held)) {
    ListEntry* link = held.Forward;
    RemoveEntryList(link);
    InsertTailList(&SpareEntries, link);
  }
  {
    TplGuard guard(PageLock);
    // Nothing else in this test would move the pending slots once the spares are back, so the
    // refill is called directly, with the lock it needs.
    RefillEntries();
  }
  EXPECT_EQ(EntryStackDepth, 0u);
  EXPECT_MEMORY_CONSISTENT();
  for (int change = 0; change < 3; ++change) {
    // The entries for pages 1, 5 and 9 were created while slots were pending; draining must carry
    // them over with their attributes unchanged.
    EXPECT_EQ(EntryAt(base + (4 * change + 1) * EFI_PAGE_SIZE)->Attribute, attribute | EFI_MEMORY_XP);
  }
}

}  // namespace
