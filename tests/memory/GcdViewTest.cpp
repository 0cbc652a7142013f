// What memory services read from the GCD memory map: ranges only the GCD map
// knows are reported by GetMemoryMap, and untested memory is promoted when
// an allocation cannot otherwise be met. The GCD map is filled by hand here.
#include "MemoryTestSupport.h"
#include "foundation/memory/GcdInternal.h"

namespace {

constexpr UINT64 MiB = 1ull << 20;

class GcdView : public FoundationTest {
 protected:
  void TearDown() override { ResetGcdMaps(); }
  GcdRange& Add(EFI_GCD_MEMORY_TYPE type, UINT64 base, UINT64 length, UINT64 capabilities, UINT64 attributes) {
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

TEST_F(GcdView, GcdOnlyRangesAreReportedByKind) {
  constexpr UINT64 kCaps = EFI_MEMORY_UC | EFI_MEMORY_WB | EFI_MEMORY_RP | EFI_MEMORY_RUNTIME;
  // Two touching reserved entries that look alike become one descriptor.
  Add(EfiGcdMemoryTypeReserved, 0xF0000000, 1 * MiB, kCaps, 0);
  Add(EfiGcdMemoryTypeReserved, 0xF0100000, 1 * MiB, kCaps, 0);
  // The GCD gives every memory-mapped I/O range the port-space capability;
  // only a range whose attributes select it is port space.
  Add(EfiGcdMemoryTypeMemoryMappedIo, 0xF0200000, 1 * MiB, kCaps | kGcdPortSpace, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC);
  Add(EfiGcdMemoryTypeMemoryMappedIo, 0xF0300000, 1 * MiB, kCaps | kGcdPortSpace, EFI_MEMORY_RUNTIME | kGcdPortSpace);
  Add(EfiGcdMemoryTypeMemoryMappedIo, 0xF0400000, 1 * MiB, kCaps, 0);  // not runtime: not reported
  Add(EfiGcdMemoryTypePersistent, 0xF0500000, 1 * MiB, EFI_MEMORY_WB | kGcdPresent, 0);
  Add(EfiGcdMemoryTypeUnaccepted, 0xF0600000, 1 * MiB, EFI_MEMORY_WB | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME, 0);
  Add(EfiGcdMemoryTypeSystemMemory, 0xF0700000, 1 * MiB, EFI_MEMORY_WB, 0);  // in the memory map already

  UINTN required = 0;
  ASSERT_EQ(GetMemoryMap(&required, nullptr, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, (MapEntries().size() + 6) * 48) << "room for every reported GCD entry";
  MapView map = ReadMemoryMap();
  ASSERT_EQ(map.Status, EFI_SUCCESS);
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

// Only the lower 16 MiB are tested memory; resource descriptors describe
// ranges above as present and initialized but not tested, so the GCD map
// holds them as reserved memory until they are promoted.
constexpr UINT32 kUntestedWriteBack = EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                                      EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;

class Untested : public FoundationTest {
 protected:
  HostBootOptions Options() override {
    HostBootOptions options;
    options.ArenaBytes = 32 * MiB;
    options.ReplaceHobs = [this](HobBuilder& hobs, const HostArena& arena) {
      Upper = arena.Address() + 16 * MiB;
      hobs.Handoff()->EfiFreeMemoryTop = Upper;
      hobs.AddCpu(48, 16);
      hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kTestedMemoryAttributes, arena.Address(), 16 * MiB);
      AddUntested(hobs);
    };
    return options;
  }
  virtual void AddUntested(HobBuilder& hobs) = 0;
  static EFI_GCD_MEMORY_SPACE_DESCRIPTOR GcdAt(UINT64 address) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(GetMemorySpaceDescriptor(address, &d), EFI_SUCCESS) << std::hex << address;
    return d;
  }
  UINT64 Upper = 0;
};

class UntestedKinds : public Untested {
 protected:
  static constexpr UINT64 kAbsent = 0xF0000000;
  void AddUntested(HobBuilder& hobs) override {
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedWriteBack | EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE, Upper,
                     8 * MiB);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedWriteBack, Upper + 8 * MiB, 8 * MiB);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY,
                     EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE, kAbsent, MiB);
  }
};

TEST_F(UntestedKinds, AllocationThatDoesNotFitPromotesUntestedMemory) {
  ASSERT_EQ(GcdAt(Upper).GcdMemoryType, EfiGcdMemoryTypeReserved);
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 20 * 256, &address), EFI_OUT_OF_RESOURCES)
      << "more than everything";
  EXPECT_EQ(GcdAt(Upper).GcdMemoryType, EfiGcdMemoryTypeMoreReliable) << "promoted by the failed attempt";
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR plain = GcdAt(Upper + 8 * MiB);
  EXPECT_EQ(plain.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(plain.Capabilities & kGcdTested, kGcdTested);
  EXPECT_EQ(GcdAt(kAbsent).GcdMemoryType, EfiGcdMemoryTypeReserved) << "present only: left alone";
  const MemoryMapEntry* entry = EntryAt(Upper + 8 * MiB);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Type, EfiConventionalMemory);
  EXPECT_EQ(entry->Attribute, EFI_MEMORY_WB) << "without the state bits and the runtime bit";
  EXPECT_EQ(EntryAt(Upper)->Attribute, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);
  // Now an allocation of 6 MiB fits in the promoted memory.
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 6 * 256, &address), EFI_SUCCESS);
  EXPECT_GE(address, Upper);
  EXPECT_FALSE(PromoteUntestedMemory()) << "nothing left to promote";
  EXPECT_MEMORY_CONSISTENT();
  const char* gcd = CheckGcdInvariants();
  EXPECT_EQ(gcd, nullptr) << gcd;
}

class UntestedPieces : public Untested {
 protected:
  static constexpr UINT64 kPieces = 6;
  void AddUntested(HobBuilder& hobs) override {
    for (UINT64 i = 0; i < kPieces; ++i) hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedWriteBack, Piece(i), MiB);
  }
  UINT64 Piece(UINT64 i) const { return Upper + 2 * i * MiB; }
};

TEST_F(UntestedPieces, PromotionDuringAnEntryRefillNeverLosesARange) {
  // Every spare entry and every tested page taken: the next map change must
  // promote untested memory to get a page for its entries, while its own
  // change still occupies entry slots. The pieces look uninitialized (not
  // promotable) while the tested memory is used up.
  auto setInitialized = [&](bool initialized) {
    for (UINT64 i = 0; i < kPieces; ++i) {
      GcdRange* range = FindGcdRange(GcdMemorySpaceMap, Piece(i));
      ASSERT_EQ(range->BaseAddress, Piece(i));
      range->Capabilities = initialized ? range->Capabilities | kGcdInitialized : range->Capabilities & ~kGcdInitialized;
    }
  };
  setInitialized(false);
  HeldSpareEntries held;
  for (UINTN pages = 1024; pages > 0;) {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &address))) {
      pages /= 2;
      continue;
    }
    held.Take();
  }
  held.Take();
  setInitialized(true);
  for (UINT64 i = 0; i < kPieces; ++i) ASSERT_EQ(GcdAt(Piece(i)).GcdMemoryType, EfiGcdMemoryTypeReserved);
  const MemoryMapEntry* used = EntryAt(Upper - 8 * MiB);
  ASSERT_EQ(used->Type, EfiLoaderData);
  const UINT64 page = used->Start + EFI_PAGE_SIZE;
  {
    TplGuard guard(PageLock);
    ASSERT_EQ(RetypePages(page, 1, false, 0, used->Attribute | EFI_MEMORY_XP), EFI_SUCCESS);
  }
  EXPECT_EQ(EntryStackDepth, 0u) << "the promoted memory gave the page for the entries";
  UINTN promoted = 0;
  for (UINT64 i = 0; i < kPieces; ++i) {
    const bool inMap = EntryAt(Piece(i)) != nullptr;
    EXPECT_EQ(GcdAt(Piece(i)).GcdMemoryType == EfiGcdMemoryTypeSystemMemory, inMap)
        << std::hex << Piece(i) << ": promoted in the GCD map but missing from the memory map";
    promoted += inMap ? 1 : 0;
  }
  EXPECT_GT(promoted, 0u);
  EXPECT_MEMORY_CONSISTENT();
  // What was left untested comes in with the next allocation that needs it.
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiLoaderData, 5 * 256, &address), EFI_OUT_OF_RESOURCES);
  for (UINT64 i = 0; i < kPieces; ++i) EXPECT_EQ(GcdAt(Piece(i)).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  for (UINT64 i = 0; i < kPieces; ++i) EXPECT_NE(EntryAt(Piece(i)), nullptr);
  EXPECT_MEMORY_CONSISTENT();
  const char* gcd = CheckGcdInvariants();
  EXPECT_EQ(gcd, nullptr) << gcd;
}

}  // namespace
