// What memory services read from the GCD memory map: ranges only the GCD map
// knows are reported by GetMemoryMap, and untested memory is promoted when
// an allocation cannot otherwise be met. The GCD map is filled by hand here.
#include "MemoryTestSupport.h"
#include "foundation/memory/Gcd.h"

namespace {

constexpr UINT64 MiB = 1ull << 20;

// TearDown runs before the fixture's destructor, so ResetGcdMaps is called while Ranges still owns
// the entries that Add linked into GcdMemorySpaceMap.
class GcdView : public FoundationTest {
 protected:
  void TearDown() override { ResetGcdMaps(); }
  // The stored end is inclusive: base 0xF0000000 with a length of 1 MiB ends at 0xF00FFFFF, so a
  // length of zero would put the end below the base. Add appends to the list without sorting or
  // checking for overlap, which leaves order and spacing to the caller.
  GcdRange& Add(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length, UINT64 capabilities, UINT64 attributes) {
    // Each entry has its own heap allocation because its Link is threaded into a global list. When
    // the vector grows it moves the pointers and not the entries, so the links and the references
    // Add returned earlier stay valid.
    Ranges.push_back(std::make_unique<GcdRange>(GcdRange{kGcdRangeSignature,
                                                         {nullptr, nullptr},
                                                         base,
                                                         base + length - 1,
                                                         capabilities,
                                                         attributes,
                                                         type,
                                                         EfiGcdIoTypeNonExistent,
                                                         nullptr,
                                                         nullptr}));
    InsertTailList(&GcdMemorySpaceMap, &Ranges.back()->Link);
    return *Ranges.back();
  }
  std::vector<std::unique_ptr<GcdRange>> Ranges;
};

// Each entry tests one rule about what is reported. The addresses are 1 MiB apart, so every range
// touches the next and a missing or wrong join shows up as a wrong start or page count.
TEST_F(GcdView, GcdOnlyRangesAreReportedByKind) {
  // These capabilities include RP and RUNTIME, yet the reserved range is expected with UC and WB
  // alone: RP is dropped, and RUNTIME is reported when it is set in the attributes, not when it is
  // merely a capability.
  constexpr UINT64 kCaps = EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RP | EFI_MEMORY_RUNTIME;
  // Two touching reserved entries that look alike become one descriptor.
  Add(EfiGcdMemoryTypeReserved, 0xF0000000, 1 * MiB, kCaps, 0);
  Add(EfiGcdMemoryTypeReserved, 0xF0100000, 1 * MiB, kCaps, 0);
  // UC is the one cache attribute set here, but the descriptor is expected to carry UC and WB,
  // since cache bits are taken from the capabilities.
  Add(EfiGcdMemoryTypeMemoryMappedIo, 0xF0200000, 1 * MiB, kCaps, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
  Add(EfiGcdMemoryTypeMemoryMappedIo, 0xF0300000, 1 * MiB, kCaps | kGcdPortSpace, EFI_MEMORY_RUNTIME);
  Add(EfiGcdMemoryTypeMemoryMappedIo, 0xF0400000, 1 * MiB, kCaps, 0);  // not runtime: not reported
  // The expected descriptor gains EFI_MEMORY_NV, which is not among the capabilities given here,
  // and loses kGcdPresent, which is internal state.
  Add(EfiGcdMemoryTypePersistent, 0xF0500000, 1 * MiB, EFI_MEMORY_WB | kGcdPresent, 0);
  Add(EfiGcdMemoryTypeUnaccepted, 0xF0600000, 1 * MiB, EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME, 0);
  Add(EfiGcdMemoryTypeSystemMemory, 0xF0700000, 1 * MiB, EFI_MEMORY_WB, 0);  // in the memory map already

  UINTN required = 0;
  ASSERT_EQ(GetMemoryMap(&required, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  // Six of the eight entries are counted: two reserved, two runtime MMIO, one persistent and one
  // unaccepted. The size is computed before joining, so the two reserved entries need room for two
  // descriptors although they end up as one.
  EXPECT_EQ(required, (MapEntries().size() + 6) * 48) << "room for every reported GCD entry";
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
  // One MiB is 256 pages of 4 KiB, and the joined reserved pair therefore has 512.
  struct Expected {
    UINT64 Start;
    UINT32 Type;
    UINT64 Pages;
    UINT64 Attribute;
  } const expected[] = {
      {0xF0000000, EfiReservedMemoryType, 512, EFI_MEMORY_UC | EFI_MEMORY_WB},
      {0xF0200000, EfiMemoryMappedIO, 256, EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {0xF0300000, EfiMemoryMappedIOPortSpace, 256, EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
      {0xF0500000, EfiPersistentMemory, 256, EFI_MEMORY_WB | EFI_MEMORY_NV},
      {0xF0600000, EfiUnacceptedMemoryType, 256, EFI_MEMORY_WB | EFI_MEMORY_WP},
  };
  for (const auto& e : expected) {
    const EFI_MEMORY_DESCRIPTOR* found = nullptr;
    // The match is on the exact start, so a range that was wrongly joined into its lower neighbour
    // is not found and fails the assertion below.
    for (const auto& d : map.Descriptors) found = d.PhysicalStart == e.Start ? &d : found;
    ASSERT_NE(found, nullptr) << std::hex << e.Start;
    EXPECT_EQ(found->Type, e.Type) << std::hex << e.Start;
    EXPECT_EQ(found->NumberOfPages, e.Pages) << std::hex << e.Start;
    EXPECT_EQ(found->Attribute, e.Attribute) << std::hex << e.Start;
  }
  for (const auto& d : map.Descriptors) {
    EXPECT_NE(d.PhysicalStart, 0xF0400000u) << "non-runtime MMIO is not reported";
    EXPECT_NE(d.PhysicalStart, 0xF0700000u) << "system memory comes from the memory map only";
    EXPECT_NE(d.PhysicalStart, 0xF0100000u) << "joined into the range below";
  }
}

// The resource HOB stops at 16 MiB of a 32 MiB arena, so the memory map starts without the upper
// half and can gain it only through the GCD entries that the test adds.
class Untested : public GcdView {
 protected:
  // Only the lower 16 MiB are tested memory; the GCD map describes the
  // upper 16 MiB as present and initialized but not tested.
  HostBootOptions Options() override {
    HostBootOptions options;
    options.ArenaBytes = 32 * MiB;
    options.ReplaceHobs = [](HobBuilder& hobs, const HostArena& arena) {
      hobs.Handoff()->EfiFreeMemoryTop = arena.Address() + 16 * MiB;
      hobs.AddCpu(48, 16);
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), 16 * MiB);
    };
    return options;
  }
};

// The request of 20 * 256 pages is 20 MiB, more than the 16 MiB of tested memory. It fails, but
// the attempt to meet it has a lasting side effect, which the checks after it look for.
TEST_F(Untested, AllocationThatDoesNotFitPromotesUntestedMemory) {
  const UINT64 upper = Boot->Arena().Address() + 16 * MiB;
  GcdRange& reliable =
      Add(EfiGcdMemoryTypeReserved, upper, 8 * MiB,
          EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE | kGcdPresent | kGcdInitialized | EFI_MEMORY_RUNTIME, 0);
  GcdRange& plain = Add(EfiGcdMemoryTypeReserved, upper + 8 * MiB, 8 * MiB,
                        EFI_MEMORY_WB | kGcdPresent | kGcdInitialized | EFI_MEMORY_RUNTIME, 0);
  // This entry lacks kGcdInitialized, the one state bit that sets it apart from `plain` apart from
  // its address and size.
  GcdRange& absent = Add(EfiGcdMemoryTypeReserved, 0xF0000000, MiB, EFI_MEMORY_WB | kGcdPresent, 0);

  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 20 * 256, &address), EFI_OUT_OF_RESOURCES)
      << "more than everything";
  EXPECT_EQ(reliable.GcdMemoryType, EfiGcdMemoryTypeMoreReliable) << "promoted by the failed attempt";
  EXPECT_EQ(plain.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(absent.GcdMemoryType, EfiGcdMemoryTypeReserved) << "present only: left alone";
  EXPECT_EQ(plain.Capabilities & kGcdTested, kGcdTested);
  // A changed GCD type alone would not make the memory usable; the range must also have become
  // free memory in the memory map.
  const MemoryMapEntry* entry = EntryAt(upper + 8 * MiB);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Type, EfiConventionalMemory);
  EXPECT_EQ(entry->Attribute, EFI_MEMORY_WB) << "without the state bits and the runtime bit";
  EXPECT_EQ(EntryAt(upper)->Attribute, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);
  // Now an allocation of 6 MiB fits in the promoted memory.
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 6 * 256, &address), EFI_SUCCESS);
  // Either promoted half can hold the 6 MiB, so the check accepts both and asks only that the
  // address is not in the lower 16 MiB.
  EXPECT_GE(address, upper);
  // Both candidates have changed type by now, and `absent` still does not qualify, so a second
  // pass finds no work and reports that.
  EXPECT_FALSE(PromoteUntestedMemory()) << "nothing left to promote";
  EXPECT_MEMORY_CONSISTENT();
}

}  // namespace
