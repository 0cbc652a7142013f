// The GCD services of the DXE Services Table on a freshly booted
// foundation. Test ranges live far above the host arena (kFarSpace) as
// memory-mapped I/O, which nothing reads or writes.
#include <cstring>

#include "GcdTestSupport.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/start/Globals.h"

namespace {

constexpr UINT64 kMiB = 1ull << 20;
// The last valid address, not the size: kSpaceEnd + 1 is the first address outside the space, and
// kSpaceEnd - 0xFFF is the base of its last 4 KiB page.
constexpr UINT64 kSpaceEnd = (1ull << 48) - 1;  // CPU HOB of the harness: 48 address bits

class GcdServices : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests do not walk a
    // list that was never filled.
    ASSERT_FALSE(IsListEmpty(&GcdMemorySpaceMap)) << "GCD initialisation did not build the maps";
  }

  // The fatal assertion returns from this helper only. The calling test is marked as failed but
  // carries on with its next statement.
  void AddMmio(UINT64 base, UINT64 length, UINT64 capabilities = kMmioCapabilities) {
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, base, length, capabilities), EFI_SUCCESS)
        << std::hex << base;
  }
};

// Comparing the sizes first keeps memcmp within both arrays. As whole entries are compared byte by
// byte, a change to any field shows up, not just a change of the boundaries.
bool SameEntries(const std::vector<GcdEntry>& a, const std::vector<GcdEntry>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(GcdEntry)) == 0;
}

TEST_F(GcdServices, AddOverPresentSpaceIsDeniedAndChangesNothing) {
  AddMmio(kFarSpace, kMiB);
  // The snapshot is taken after the range is added, so it is the state that all the refused
  // requests must leave behind, without even a split entry. The third case matters most here: its
  // first page is free to add and only its second is present, yet nothing of it may be added.
  const auto before = MemoryEntries();
  struct Case {
    UINT64 Base, Length;
  } const cases[] = {
      {kFarSpace, kMiB},                  // the same range
      {kFarSpace + kMiB / 2, kMiB},       // overlapping its top
      {kFarSpace - 0x1000, 0x2000},       // overlapping its bottom
      {Boot->Arena().Address(), 0x1000},  // system memory of the arena
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, c.Base, c.Length, kMmioCapabilities), EFI_ACCESS_DENIED)
        << std::hex << c.Base;
    EXPECT_TRUE(SameEntries(before, MemoryEntries())) << std::hex << c.Base;
  }
  EXPECT_GCD_CONSISTENT();
}

// The cases share one map and only the last row succeeds, so the earlier rows meet an empty far
// space. In the wrapping row, 0xFFFFFFFFFFFFF000 + 0x2000 comes to 0x1000, which a check of the
// sum alone would accept as inside the space.
TEST_F(GcdServices, AddChecksTypeLengthAndTheAddressWidth) {
  struct Case {
    EFI_GCD_MEMORY_TYPE Type;
    UINT64 Base, Length;
    EFI_STATUS Expected;
  } const cases[] = {
      {EfiGcdMemoryTypeNonExistent, kFarSpace, 0x1000, EFI_INVALID_PARAMETER},
      {EfiGcdMemoryTypeMaximum, kFarSpace, 0x1000, EFI_INVALID_PARAMETER},
      {EfiGcdMemoryTypeMemoryMappedIo, kFarSpace, 0, EFI_INVALID_PARAMETER},
      {EfiGcdMemoryTypeMemoryMappedIo, kSpaceEnd + 1, 0x1000, EFI_UNSUPPORTED},          // beyond the width
      {EfiGcdMemoryTypeMemoryMappedIo, kSpaceEnd - 0xFFF, 0x2000, EFI_UNSUPPORTED},      // runs past the end
      {EfiGcdMemoryTypeMemoryMappedIo, 0xFFFFFFFFFFFFF000ull, 0x2000, EFI_UNSUPPORTED},  // wraps around
      {EfiGcdMemoryTypeMemoryMappedIo, kSpaceEnd - 0xFFF, 0x1000, EFI_SUCCESS},          // the last page fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddMemorySpace(c.Type, c.Base, c.Length, kMmioCapabilities), c.Expected)
        << "type " << c.Type << " base " << std::hex << c.Base << " length " << c.Length;
    EXPECT_GCD_CONSISTENT();
  }
  // Looks up the very last address of the space, which the final case has just covered.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR top = MemoryDescriptorAt(kSpaceEnd);
  EXPECT_EQ(top.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  EXPECT_EQ(top.Capabilities, kMmioCapabilities | EFI_MEMORY_RUNTIME | kGcdPortSpace)
      << "memory-mapped I/O gets the runtime and port-space bits";
}

TEST_F(GcdServices, AdjacentRangesWithEqualStateFormOneEntry) {
  struct Case {
    const char* Name;
    UINT64 SecondCapabilities;
    bool SecondBelow;
    size_t ExpectedEntries;  // entries covering both ranges
  } const cases[] = {
      {"above, equal capabilities", kMmioCapabilities, false, 1},
      {"below, equal capabilities", kMmioCapabilities, true, 1},
      {"above, other capabilities", EFI_MEMORY_UC, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The first range takes the middle one of three 1 MiB slots, which leaves room for the second
    // range directly below or directly above it.
    const UINT64 first = kFarSpace + kMiB;
    const UINT64 second = c.SecondBelow ? kFarSpace : kFarSpace + 2 * kMiB;
    AddMmio(first, kMiB);
    AddMmio(second, kMiB, c.SecondCapabilities);
    size_t covering = 0;
    for (const auto& e : MemoryEntries()) {
      // Selects entries that touch the three slots. End is inclusive while the upper bound is
      // exclusive, hence >= on one side and < on the other. The type check leaves out the
      // non-existent space around the ranges.
      if (e.End >= kFarSpace && e.Base < kFarSpace + 3 * kMiB && e.MemoryType == EfiGcdMemoryTypeMemoryMappedIo) {
        ++covering;
      }
    }
    EXPECT_EQ(covering, c.ExpectedEntries);
    EXPECT_GCD_CONSISTENT();
    // The two ranges are removed one by one even where they have merged, so a removal may cut an
    // entry in two. Both must go, or the next case would be denied when it adds the same
    // addresses.
    ASSERT_EQ(RemoveMemorySpace(first, kMiB), EFI_SUCCESS);
    ASSERT_EQ(RemoveMemorySpace(second, kMiB), EFI_SUCCESS);
  }
  // Filling the gap between two equal ranges joins all three.
  AddMmio(kFarSpace, kMiB);
  AddMmio(kFarSpace + 2 * kMiB, kMiB);
  AddMmio(kFarSpace + kMiB, kMiB);
  // The lookup uses the address of the middle range, but the descriptor returned is that of the
  // joined entry, so it starts 1 MiB lower.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(kFarSpace + kMiB);
  EXPECT_EQ(d.BaseAddress, kFarSpace);
  EXPECT_EQ(d.Length, 3 * kMiB);
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdServices, FreeTwiceReportsNotFound) {
  AddMmio(kFarSpace, kMiB);
  EFI_PHYSICAL_ADDRESS base = kFarSpace + 0x4000;
  // The alignment argument is an exponent: 12 asks for a multiple of 0x1000, which kFarSpace +
  // 0x4000 satisfies. The allocation cuts the 1 MiB entry into a free part, the owned 0x3000 bytes
  // and another free part.
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x3000, &base, TestOwner(0),
                                TestOwner(1)),
            EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(base);
  EXPECT_EQ(d.BaseAddress, kFarSpace + 0x4000);
  EXPECT_EQ(d.Length, 0x3000u);
  EXPECT_EQ(d.ImageHandle, TestOwner(0));
  EXPECT_EQ(d.DeviceHandle, TestOwner(1));
  EXPECT_EQ(FreeMemorySpace(base + 0x1000, 0x1000), EFI_SUCCESS) << "a part of an allocation can be freed";
  EXPECT_EQ(FreeMemorySpace(base + 0x1000, 0x1000), EFI_NOT_FOUND);
  // The refusal has to leave the two outer pages owned, since the next two calls free them one at
  // a time and expect success. Freeing a range is therefore all or nothing.
  EXPECT_EQ(FreeMemorySpace(base, 0x3000), EFI_NOT_FOUND) << "the freed middle page fails the whole range";
  EXPECT_EQ(FreeMemorySpace(base, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(FreeMemorySpace(base + 0x2000, 0x1000), EFI_SUCCESS);
  d = MemoryDescriptorAt(base);
  EXPECT_EQ(d.BaseAddress, kFarSpace) << "freed space merges back into one entry";
  EXPECT_EQ(d.Length, kMiB);
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdServices, RemoveNeedsPresentUnownedSpace) {
  // Counted before the range is added, so that the final comparison shows that no leftover entry
  // remains after the removal.
  const size_t entriesAtBoot = MemoryEntries().size();
  AddMmio(kFarSpace, kMiB);
  EFI_PHYSICAL_ADDRESS base = kFarSpace;
  // Only the lowest page gets an owner. That is enough to block the removal of the whole MiB
  // further down, until the page is freed.
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &base, TestOwner(0),
                                nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(RemoveMemorySpace(kFarSpace + kMiB, 0x1000), EFI_NOT_FOUND) << "non-existent space";
  EXPECT_EQ(RemoveMemorySpace(kFarSpace, kMiB), EFI_ACCESS_DENIED) << "an allocated page inside";
  // The first page of this range is present and unowned and only the second is missing, so the
  // status comes from a check of the whole range and not of its start.
  EXPECT_EQ(RemoveMemorySpace(kFarSpace + kMiB - 0x1000, 0x2000), EFI_NOT_FOUND) << "runs into non-existent space";
  ASSERT_EQ(FreeMemorySpace(kFarSpace, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(RemoveMemorySpace(kFarSpace, kMiB), EFI_SUCCESS);
  EXPECT_EQ(MemoryEntries().size(), entriesAtBoot) << "removed space merges with the non-existent neighbours";
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace).Capabilities, 0u);
  EXPECT_GCD_CONSISTENT();
}

// --- Attributes -------------------------------------------------------------

struct FakeCpu {
  // The protocol structure whose address CpuArch receives; its function pointers are filled in by
  // the fixture. The other fields either steer the fake (Result) or record what it was last told.
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  EFI_STATUS Result = EFI_SUCCESS;
  int Calls = 0;
  UINT64 Base = 0, Length = 0, Attributes = 0;
  bool LockHeld = false;
};
// The callback is a plain function and ignores its protocol argument, so it reaches the running
// test's object through this pointer. It must be set before any request gets as far as the
// processor.
FakeCpu* TheCpu = nullptr;

// Keeps only the arguments of the latest call, while Calls counts them all. Tests that check the
// arguments therefore check the count as well.
EFI_STATUS EFIAPI FakeSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                          UINT64 attributes) {
  ++TheCpu->Calls;
  TheCpu->Base = base;
  TheCpu->Length = length;
  TheCpu->Attributes = attributes;
  // The lock has to be sampled during the call, because it is released again by the time the
  // service returns to the test.
  TheCpu->LockHeld = GcdMemoryLock.State == LockState::Acquired;
  return TheCpu->Result;
}
// Serves for both enabling and disabling interrupts. It changes nothing on the host and just
// reports success.
EFI_STATUS EFIAPI FakeInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  return EFI_SUCCESS;
}

// Every test starts with the CPU protocol absent, although the fake is fully prepared. A test
// calls ArriveCpu when it wants requests to reach the processor.
class GcdAttributes : public GcdServices {
 protected:
  void SetUp() override {
    GcdServices::SetUp();
    Cpu.Protocol.EnableInterrupt = &FakeInterrupt;
    Cpu.Protocol.DisableInterrupt = &FakeInterrupt;
    Cpu.Protocol.SetMemoryAttributes = &FakeSetMemoryAttributes;
    TheCpu = &Cpu;
    // XP and NV are added to the usual capabilities so that tests may request them. RO and RP stay
    // out, and the capability checks below rely on their being refused.
    AddMmio(kFarSpace, kMiB, kMmioCapabilities | EFI_MEMORY_XP | EFI_MEMORY_NV);
  }
  void TearDown() override {
    // CpuArch may point into the Cpu member of this fixture. It is cleared before the base
    // teardown runs and the object goes away, so no later code can follow a dangling pointer.
    CpuArch = nullptr;
    TheCpu = nullptr;
    GcdServices::TearDown();
  }
  // Sets the global directly instead of installing a protocol, so a test can choose the moment of
  // arrival and also undo it by setting CpuArch back to null.
  void ArriveCpu() { CpuArch = &Cpu.Protocol; }
  FakeCpu Cpu;
};

TEST_F(GcdAttributes, WithoutCpuProtocolOnlyRequestsTheProcessorNeedNotSeeSucceed) {
  const auto before = MemoryEntries();
  EXPECT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x1000, EFI_MEMORY_WB), EFI_NOT_AVAILABLE_YET);
  // RUNTIME alone is accepted further down, but a single processor bit beside it, here XP, is
  // enough to make the whole request wait for the protocol.
  EXPECT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x1000, EFI_MEMORY_XP | EFI_MEMORY_RUNTIME), EFI_NOT_AVAILABLE_YET);
  EXPECT_TRUE(SameEntries(before, MemoryEntries())) << "a refused request changes nothing";

  // RUNTIME and NV exist only in the GCD map as far as this service is concerned, so they can be
  // recorded without a processor. Two different pages are used so that each result can be read on
  // its own.
  EXPECT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x1000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace).Attributes, EFI_MEMORY_RUNTIME);
  EXPECT_EQ(SetMemorySpaceAttributes(kFarSpace + 0x1000, 0x1000, EFI_MEMORY_NV), EFI_SUCCESS);
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace + 0x1000).Attributes, EFI_MEMORY_NV);
  EXPECT_EQ(Cpu.Calls, 0);
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdAttributes, RequestsAreCheckedAgainstCapabilitiesAndAlignment) {
  ArriveCpu();
  struct Case {
    UINT64 Base, Length, Attributes;
    EFI_STATUS Expected;
  } const cases[] = {
      {kFarSpace, 0x1000, EFI_MEMORY_RO, EFI_UNSUPPORTED},                     // not a capability
      {kFarSpace, 0x1000, EFI_MEMORY_WB | EFI_MEMORY_RP, EFI_UNSUPPORTED},     // one bit missing is enough
      {kFarSpace + 0x800, 0x1000, EFI_MEMORY_RUNTIME, EFI_INVALID_PARAMETER},  // runtime needs whole pages
      {kFarSpace, 0x800, EFI_MEMORY_RUNTIME, EFI_INVALID_PARAMETER},
      {kFarSpace + 0x800, 0x800, EFI_MEMORY_UC, EFI_SUCCESS},               // other requests need not
      {kFarSpace + kMiB - 0x1000, 0x2000, EFI_MEMORY_UC, EFI_UNSUPPORTED},  // runs into non-existent space
      {kFarSpace, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetMemorySpaceAttributes(c.Base, c.Length, c.Attributes), c.Expected)
        << std::hex << c.Base << " " << c.Length << " " << c.Attributes;
  }
  // Six of the seven rows are refused, for a missing capability, poor alignment, a zero length or
  // missing space, and all of them before the processor is told. Only the UC request on half a
  // page gets through.
  EXPECT_EQ(Cpu.Calls, 1) << "only the accepted request reaches the processor";
  EXPECT_GCD_CONSISTENT();
}

// Compares what is pushed with what is recorded. Of several cache types one is pushed: UC | WB
// becomes UC, and WT | WB | XP becomes WT | XP. RUNTIME and NV are filtered out, yet the map still
// keeps the full request.
TEST_F(GcdAttributes, ProcessorGetsTheProtectionBitsAndTheFirstCacheType) {
  ArriveCpu();
  struct Case {
    UINT64 Request, Pushed;
  } const cases[] = {
      {EFI_MEMORY_WB, EFI_MEMORY_WB},
      {EFI_MEMORY_UC | EFI_MEMORY_WB, EFI_MEMORY_UC},
      {EFI_MEMORY_WT | EFI_MEMORY_WB | EFI_MEMORY_XP, EFI_MEMORY_WT | EFI_MEMORY_XP},
      {EFI_MEMORY_XP | EFI_MEMORY_RUNTIME | EFI_MEMORY_NV, EFI_MEMORY_XP},
  };
  for (const auto& c : cases) {
    // Reset for each row so that the count below means exactly one call per request, even though
    // every row targets the same range.
    Cpu.Calls = 0;
    ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace + 0x2000, 0x3000, c.Request), EFI_SUCCESS) << std::hex << c.Request;
    EXPECT_EQ(Cpu.Calls, 1);
    EXPECT_EQ(Cpu.Base, kFarSpace + 0x2000);
    EXPECT_EQ(Cpu.Length, 0x3000u);
    EXPECT_EQ(Cpu.Attributes, c.Pushed) << std::hex << c.Request;
    EXPECT_TRUE(Cpu.LockHeld) << "the processor is told with the GCD lock held";
    EXPECT_EQ(MemoryDescriptorAt(kFarSpace + 0x2000).Attributes, c.Request) << "the map records the whole request";
  }
  // Both must be back at their starting values once the service has returned; a lock left held or
  // a raised task priority would carry over into the following calls.
  EXPECT_EQ(GcdMemoryLock.State, LockState::Released);
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);

  // A processor failure is the result, and the map stays as it was.
  const auto before = MemoryEntries();
  Cpu.Result = EFI_DEVICE_ERROR;
  // By now the pages set above form an entry of their own, so this request spans several entries.
  // An implementation that updated some of them before hearing of the processor's failure would
  // not match the snapshot.
  EXPECT_EQ(SetMemorySpaceAttributes(kFarSpace, kMiB, EFI_MEMORY_UC), EFI_DEVICE_ERROR);
  EXPECT_TRUE(SameEntries(before, MemoryEntries()));
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdAttributes, RequestWithoutProcessorBitsKeepsEachEntrysOwnCacheBits) {
  ArriveCpu();
  // Three neighbouring pages get different attributes, so one later request covers three entries:
  // UC with XP, WB alone, and NV alone.
  ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_XP), EFI_SUCCESS);
  ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace + 0x1000, 0x1000, EFI_MEMORY_WB), EFI_SUCCESS);
  ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace + 0x2000, 0x1000, EFI_MEMORY_NV), EFI_SUCCESS);
  CpuArch = nullptr;  // no processor involvement from here on
  // RUNTIME holds no cache or protection bit, so each entry is expected to combine it with its own
  // existing ones. The request therefore succeeds without a processor, even over pages whose cache
  // type had to be pushed earlier.
  ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x3000, EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace).Attributes, EFI_MEMORY_RUNTIME | EFI_MEMORY_UC | EFI_MEMORY_XP);
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace + 0x1000).Attributes, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB)
      << "an entry keeps its own bits, not those of the entry before it";
  // This entry has nothing worth keeping, so the new request replaces NV instead of adding to it.
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace + 0x2000).Attributes, EFI_MEMORY_RUNTIME)
      << "NV is not a cache or protection bit";
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdAttributes, CapabilitiesMustKeepTheCurrentAttributes) {
  ArriveCpu();
  // Puts WB in force on two pages. From here on, a capability set without WB would leave these
  // pages with an attribute they are not capable of.
  ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x2000, EFI_MEMORY_WB), EFI_SUCCESS);
  struct Case {
    UINT64 Base, Length, Capabilities;
    EFI_STATUS Expected;
  } const cases[] = {
      {kFarSpace, 0x2000, EFI_MEMORY_UC, EFI_UNSUPPORTED},                // would drop the WB in force
      {kFarSpace + 0x800, 0x1000, EFI_MEMORY_WB, EFI_INVALID_PARAMETER},  // whole pages only
      {kFarSpace, 0x1800, EFI_MEMORY_WB, EFI_INVALID_PARAMETER},
      {kFarSpace, 0x2000, EFI_MEMORY_WB | EFI_MEMORY_RO, EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetMemorySpaceCapabilities(c.Base, c.Length, c.Capabilities), c.Expected)
        << std::hex << c.Base << " " << c.Capabilities;
  }
  // The exact comparison shows that the new set replaces the old one: UC, XP and the bits that
  // adding memory-mapped I/O had supplied are gone.
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace).Capabilities, EFI_MEMORY_WB | EFI_MEMORY_RO);
  // RO was not among the capabilities the range was added with, so its acceptance shows that
  // attribute checks use the new set.
  EXPECT_EQ(SetMemorySpaceAttributes(kFarSpace, 0x1000, EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdServices, NewCapabilitiesOfSystemMemoryReachTheMemoryMap) {
  EFI_PHYSICAL_ADDRESS pages = 0;
  // Four pages are taken so that the two in the middle can be changed while an untouched page of
  // the same allocation remains on either side.
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &pages), EFI_SUCCESS);
  const UINT64 capabilities = EFI_MEMORY_WB | EFI_MEMORY_XP | EFI_MEMORY_RUNTIME;
  ASSERT_EQ(SetMemorySpaceCapabilities(pages + 0x1000, 0x2000, capabilities), EFI_SUCCESS);
  EXPECT_EQ(MemoryDescriptorAt(pages + 0x1000).Capabilities, capabilities);
  // The allocation began as one run of pages with equal attributes. Changing pages 1 and 2 has to
  // split the memory map as well, so the entry found must start and end exactly with those two
  // pages.
  const MemoryMapEntry* entry = MapEntryAt(pages + 0x1000);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Type, EfiBootServicesData);
  EXPECT_EQ(entry->Attribute, EFI_MEMORY_WB | EFI_MEMORY_XP) << "the memory map gets them without RUNTIME";
  EXPECT_EQ(entry->Start, pages + 0x1000);
  EXPECT_EQ(entry->End, pages + 0x2FFF);
  // Page 0 lies just below the changed range and serves as the control.
  EXPECT_NE(MapEntryAt(pages)->Attribute, entry->Attribute) << "pages outside the range keep theirs";
  // Capabilities copied from a promoted range carry its state bits; they are
  // the GCD's own and never become attributes of the memory map.
  ASSERT_EQ(SetMemorySpaceCapabilities(pages, 0x1000, capabilities | kGcdPresent | kGcdInitialized | kGcdTested),
            EFI_SUCCESS);
  // Page 0 ends up with the same attributes as page 1, although its request also carried the three
  // state bits.
  EXPECT_EQ(MapEntryAt(pages)->Attribute, EFI_MEMORY_WB | EFI_MEMORY_XP);
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdAttributes, RemovedSpaceForgetsItsAttributes) {
  ArriveCpu();
  ASSERT_EQ(SetMemorySpaceAttributes(kFarSpace, kMiB, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  ASSERT_EQ(RemoveMemorySpace(kFarSpace, kMiB), EFI_SUCCESS);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(kFarSpace);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(d.Attributes, 0u);
  // Both bounds are strict because the entry must reach beyond the removed range on each side. An
  // entry that still carried attributes would differ from its neighbours and stay separate.
  EXPECT_LT(d.BaseAddress, kFarSpace) << "removed space merges with the non-existent neighbours";
  EXPECT_GT(d.BaseAddress + d.Length, kFarSpace + kMiB);
  // Space added again starts without the attributes of what was removed: no
  // cache type outside its capabilities, and not published for runtime use.
  AddMmio(kFarSpace, kMiB, EFI_MEMORY_UC);
  d = MemoryDescriptorAt(kFarSpace);
  EXPECT_EQ(d.Attributes, 0u);
  EXPECT_EQ(d.Capabilities, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME | kGcdPortSpace);
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdAttributes, OnlyMemoryMappedIoCanBeMarkedAsPortSpace) {
  // No processor bits: accepted before the CPU protocol exists.
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kFarSpace + kMiB, kMiB, kMmioCapabilities), EFI_SUCCESS);
  // Rows one and three ask for the same bits and differ only in the type of space. The first two
  // rows can pass because memory-mapped I/O is given the port-space capability when it is added.
  struct Case {
    UINT64 Base, Attributes;
    EFI_STATUS Expected;
  } const cases[] = {
      {kFarSpace, EFI_MEMORY_RUNTIME | kGcdPortSpace, EFI_SUCCESS},
      {kFarSpace + 0x1000, kGcdPortSpace, EFI_SUCCESS},
      {kFarSpace + kMiB, EFI_MEMORY_RUNTIME | kGcdPortSpace, EFI_UNSUPPORTED},  // reserved space
      {Boot->Arena().Address(), kGcdPortSpace, EFI_UNSUPPORTED},                // system memory
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetMemorySpaceAttributes(c.Base, 0x1000, c.Attributes), c.Expected) << std::hex << c.Base;
    if (c.Expected == EFI_SUCCESS) EXPECT_EQ(MemoryDescriptorAt(c.Base).Attributes, c.Attributes) << std::hex << c.Base;
  }
  EXPECT_EQ(Cpu.Calls, 0);
  EXPECT_GCD_CONSISTENT();
}

// --- Allocation -----------------------------------------------------------

TEST_F(GcdServices, AllocationTypesFindTheirRanges) {
  // The expected results count on this being the only free memory-mapped I/O, so that searches
  // over the whole space end up in these 16 MiB.
  AddMmio(kFarSpace, 16 * kMiB);
  // Despite its name this snapshot already includes the 16 MiB range. It is the state that every
  // row has to restore or leave untouched.
  const auto atBoot = MemoryEntries();
  struct Case {
    const char* Name;
    EFI_GCD_ALLOCATE_TYPE Type;
    // An exponent, so 20 means 1 MiB. Searching downward for 0x3000 bytes, the highest possible
    // start is 0x3000 below the top; rounded down to 1 MiB this gives the 15 MiB mark. With
    // exponent 12 it can stay where it is.
    UINTN Alignment;
    UINT64 Length;
    // An inclusive maximum: with kFarSpace + 0xFFF a single page at kFarSpace just fits, and with
    // kFarSpace - 1 nothing does. The searches without a limit pass 0.
    UINT64 Base;  // address or maximum
    EFI_STATUS Expected;
    UINT64 Result;
  } const cases[] = {
      {"top-down, 1 MiB aligned: highest 1 MiB fit", EfiGcdAllocateAnySearchTopDown, 20, 0x3000, 0, EFI_SUCCESS,
       kFarSpace + 15 * kMiB},
      {"top-down, page aligned: the very top", EfiGcdAllocateAnySearchTopDown, 12, 0x3000, 0, EFI_SUCCESS,
       kFarSpace + 16 * kMiB - 0x3000},
      {"bottom-up: the lowest fit", EfiGcdAllocateAnySearchBottomUp, 20, 0x3000, 0, EFI_SUCCESS, kFarSpace},
      {"bottom-up below the range", EfiGcdAllocateMaxAddressSearchBottomUp, 12, 0x1000, kFarSpace - 1, EFI_NOT_FOUND,
       0},
      {"bottom-up below a maximum inside", EfiGcdAllocateMaxAddressSearchBottomUp, 12, 0x1000, kFarSpace + 0xFFF,
       EFI_SUCCESS, kFarSpace},
      {"top-down below a maximum", EfiGcdAllocateMaxAddressSearchTopDown, 20, kMiB, kFarSpace + 4 * kMiB - 1,
       EFI_SUCCESS, kFarSpace + 3 * kMiB},
      {"top-down, an entry whose first page ends at the maximum", EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x1000,
       kFarSpace + 0xFFF, EFI_SUCCESS, kFarSpace},
      {"top-down, maximum below the range", EfiGcdAllocateMaxAddressSearchTopDown, 12, 0x1000, kFarSpace - 1,
       EFI_NOT_FOUND, 0},
      {"address", EfiGcdAllocateAddress, 12, 0x2000, kFarSpace + 0x5000, EFI_SUCCESS, kFarSpace + 0x5000},
      {"address not aligned to the exponent", EfiGcdAllocateAddress, 16, 0x2000, kFarSpace + 0x5000, EFI_NOT_FOUND, 0},
      {"address running out of the range", EfiGcdAllocateAddress, 12, 0x2000, kFarSpace + 16 * kMiB - 0x1000,
       EFI_NOT_FOUND, 0},
      {"too long for any range", EfiGcdAllocateAnySearchBottomUp, 0, 17 * kMiB, 0, EFI_NOT_FOUND, 0},
      {"alignment exponent 64", EfiGcdAllocateAnySearchBottomUp, 64, 0x1000, 0, EFI_NOT_FOUND, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The argument is both input and output, so each row works on a copy and can compare it with
    // the untouched table value afterwards.
    EFI_PHYSICAL_ADDRESS base = c.Base;
    ASSERT_EQ(AllocateMemorySpace(c.Type, EfiGcdMemoryTypeMemoryMappedIo, c.Alignment, c.Length, &base, TestOwner(2),
                                  nullptr),
              c.Expected);
    EXPECT_GCD_CONSISTENT();
    if (c.Expected != EFI_SUCCESS) {
      EXPECT_EQ(base, c.Base) << "a failed allocation leaves the base alone";
      EXPECT_TRUE(SameEntries(atBoot, MemoryEntries()));
      continue;
    }
    EXPECT_EQ(base, c.Result) << std::hex << base;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(base);
    EXPECT_EQ(d.BaseAddress, base);
    EXPECT_EQ(d.Length, c.Length);
    EXPECT_EQ(d.ImageHandle, TestOwner(2));
    // Makes the rows independent of one another. Without it, the second top-down search would meet
    // the pages of the first.
    ASSERT_EQ(FreeMemorySpace(base, c.Length), EFI_SUCCESS);
    EXPECT_TRUE(SameEntries(atBoot, MemoryEntries())) << "freeing restores the map";
  }
}

TEST_F(GcdServices, SearchesStepOverOwnedAndForeignSpace) {
  // [0, 1M) MMIO owned, [1M, 2M) reserved, [2M, 3M) MMIO free, [3M, 4M) MMIO owned.
  AddMmio(kFarSpace, kMiB);
  ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kFarSpace + kMiB, kMiB, kMmioCapabilities), EFI_SUCCESS);
  AddMmio(kFarSpace + 2 * kMiB, 2 * kMiB);
  // The first and last MiB get an owner, which leaves the third MiB as the only free memory-mapped
  // I/O between owned and reserved space.
  for (UINT64 at : {kFarSpace, kFarSpace + 3 * kMiB}) {
    EFI_PHYSICAL_ADDRESS base = at;
    ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, kMiB, &base, TestOwner(0),
                                  nullptr),
              EFI_SUCCESS);
  }
  // Both directions must arrive at the same block: from below the search passes the owned and the
  // reserved MiB, from above the owned one. Freeing it at the end of the loop lets the second
  // direction find it too.
  for (auto type : {EfiGcdAllocateAnySearchBottomUp, EfiGcdAllocateAnySearchTopDown}) {
    EFI_PHYSICAL_ADDRESS base = 0;
    ASSERT_EQ(AllocateMemorySpace(type, EfiGcdMemoryTypeMemoryMappedIo, 12, kMiB, &base, TestOwner(1), nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(base, kFarSpace + 2 * kMiB) << "search type " << type;
    ASSERT_EQ(FreeMemorySpace(base, kMiB), EFI_SUCCESS);
  }
  EFI_PHYSICAL_ADDRESS base = 0;
  // One page more than the free block. It could only be met by running into owned or reserved
  // space, so nothing is found.
  EXPECT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 12, kMiB + 0x1000,
                                &base, TestOwner(1), nullptr),
            EFI_NOT_FOUND);
  base = 0;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeReserved, 12, 0x1000, &base,
                                TestOwner(1), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(base, kFarSpace + 2 * kMiB - 0x1000) << "only space of the requested type is taken";
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdServices, AnAllocationMaySpanEntriesOfTheSameType) {
  AddMmio(kFarSpace, kMiB, EFI_MEMORY_UC);
  AddMmio(kFarSpace + kMiB, kMiB, EFI_MEMORY_WB);
  // The last page of the lower range. Two pages from here cross the border between the UC and the
  // WB entry.
  EFI_PHYSICAL_ADDRESS base = kFarSpace + kMiB - 0x1000;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x2000, &base, TestOwner(3),
                                nullptr),
            EFI_SUCCESS);
  // One allocation shows up as two descriptors, because the different capabilities keep the
  // entries apart. Both must carry the owner, or half of the range would still look free.
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR low = MemoryDescriptorAt(base);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR high = MemoryDescriptorAt(base + 0x1000);
  EXPECT_EQ(low.Length, 0x1000u);
  EXPECT_EQ(high.BaseAddress, kFarSpace + kMiB);
  EXPECT_EQ(high.Length, 0x1000u);
  EXPECT_EQ(low.ImageHandle, TestOwner(3));
  EXPECT_EQ(high.ImageHandle, TestOwner(3));
  EXPECT_GCD_CONSISTENT();
}

TEST_F(GcdServices, AllocationParametersAreChecked) {
  AddMmio(kFarSpace, kMiB);
  EFI_PHYSICAL_ADDRESS base = kFarSpace;
  // Every row is valid but for one argument: the allocation type, the memory type, the length, the
  // base pointer or the owner. The expected status can thus be traced to a single check.
  struct Case {
    EFI_GCD_ALLOCATE_TYPE Type;
    EFI_GCD_MEMORY_TYPE MemoryType;
    UINT64 Length;
    EFI_PHYSICAL_ADDRESS* Base;
    EFI_HANDLE Owner;
  } const cases[] = {
      {EfiGcdMaxAllocateType, EfiGcdMemoryTypeMemoryMappedIo, 0x1000, &base, TestOwner(0)},
      {EfiGcdAllocateAddress, EfiGcdMemoryTypeMaximum, 0x1000, &base, TestOwner(0)},
      {EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, &base, TestOwner(0)},
      {EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0x1000, nullptr, TestOwner(0)},
      {EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0x1000, &base, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllocateMemorySpace(c.Type, c.MemoryType, 12, c.Length, c.Base, c.Owner, nullptr), EFI_INVALID_PARAMETER);
  }
  // Confirms that none of the refused calls took the page they all point at.
  EXPECT_EQ(MemoryDescriptorAt(kFarSpace).ImageHandle, nullptr);
}

// --- Descriptors and maps ----------------------------------------------------

TEST_F(GcdServices, MemorySpaceMapDescribesEveryEntry) {
  AddMmio(kFarSpace, kMiB);
  UINTN count = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(GetMemorySpaceMap(&count, &map), EFI_SUCCESS);
  // Read after the service has allocated its array, so the comparison also covers any effect that
  // this allocation might have had on the map.
  const auto entries = MemoryEntries();
  // Has to be fatal: the loop below indexes both arrays with the same counter.
  ASSERT_EQ(count, entries.size());
  for (UINTN i = 0; i < count; ++i) {
    EXPECT_EQ(map[i].BaseAddress, entries[i].Base);
    // Entries store an inclusive end while descriptors store a length, hence the + 1.
    EXPECT_EQ(map[i].Length, entries[i].End - entries[i].Base + 1);
    EXPECT_EQ(map[i].GcdMemoryType, entries[i].MemoryType);
    EXPECT_EQ(map[i].Capabilities, entries[i].Capabilities);
    EXPECT_EQ(map[i].ImageHandle, entries[i].Owner);
  }
  EXPECT_EQ(FreePool(map), EFI_SUCCESS) << "the array is pool the caller frees";
  EXPECT_EQ(GetMemorySpaceMap(nullptr, &map), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetMemorySpaceMap(&count, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetMemorySpaceDescriptor(0, nullptr), EFI_INVALID_PARAMETER);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(GetMemorySpaceDescriptor(kSpaceEnd + 1, &d), EFI_NOT_FOUND);
}

TEST_F(GcdServices, IoSpaceFollowsTheSameRules) {
  // Nothing has been added to the I/O space yet, so a single entry covers all of it.
  ASSERT_EQ(IoEntries().size(), 1u);
  EXPECT_EQ(IoEntries()[0].End, 0xFFFFu) << "16 I/O address bits";
  EXPECT_EQ(AddIoSpace(EfiGcdIoTypeNonExistent, 0x1000, 0x100), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddIoSpace(EfiGcdIoTypeMaximum, 0x1000, 0x100), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AddIoSpace(EfiGcdIoTypeIo, 0xFF00, 0x200), EFI_UNSUPPORTED) << "beyond 16 bits";
  ASSERT_EQ(AddIoSpace(EfiGcdIoTypeIo, 0x1000, 0x100), EFI_SUCCESS);
  ASSERT_EQ(AddIoSpace(EfiGcdIoTypeIo, 0x1100, 0x100), EFI_SUCCESS);
  ASSERT_EQ(AddIoSpace(EfiGcdIoTypeReserved, 0x2000, 0x10), EFI_SUCCESS);
  // The range 0x10F0 to 0x110F lies across the border of the two blocks added above, and both of
  // its halves are already present.
  EXPECT_EQ(AddIoSpace(EfiGcdIoTypeIo, 0x10F0, 0x20), EFI_ACCESS_DENIED);

  EFI_GCD_IO_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(GetIoSpaceDescriptor(0x1150, &d), EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0x1000u) << "equal neighbours merge";
  EXPECT_EQ(d.Length, 0x200u);
  EXPECT_EQ(d.GcdIoType, EfiGcdIoTypeIo);

  EFI_PHYSICAL_ADDRESS port = 0;
  // Exponent 4 asks for multiples of 16. The free block ends at 0x11FF, so the highest start for
  // 0x20 ports is 0x1200 - 0x20 = 0x11E0, which is already aligned.
  ASSERT_EQ(AllocateIoSpace(EfiGcdAllocateAnySearchTopDown, EfiGcdIoTypeIo, 4, 0x20, &port, TestOwner(0), TestOwner(1)),
            EFI_SUCCESS);
  EXPECT_EQ(port, 0x11E0u);
  port = 0;
  // Exponent 8 asks for multiples of 0x100; the block's own base meets that, so the search from
  // below stops there.
  ASSERT_EQ(AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, 8, 0x20, &port, TestOwner(0), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(port, 0x1000u);
  // Denied while both small allocations are in place; the same call succeeds further down, once
  // each of them has been freed.
  EXPECT_EQ(RemoveIoSpace(0x1000, 0x200), EFI_ACCESS_DENIED);
  EXPECT_EQ(FreeIoSpace(0x1000, 0x20), EFI_SUCCESS);
  EXPECT_EQ(FreeIoSpace(0x1000, 0x20), EFI_NOT_FOUND);
  EXPECT_EQ(FreeIoSpace(0x11E0, 0x20), EFI_SUCCESS);
  EXPECT_EQ(RemoveIoSpace(0x1000, 0x200), EFI_SUCCESS);
  EXPECT_EQ(RemoveIoSpace(0x1000, 0x200), EFI_NOT_FOUND);
  EXPECT_GCD_CONSISTENT();

  UINTN count = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(GetIoSpaceMap(&count, &map), EFI_SUCCESS);
  ASSERT_EQ(count, 3u);  // non-existent, reserved [0x2000, 0x200F], non-existent
  EXPECT_EQ(map[1].BaseAddress, 0x2000u);
  EXPECT_EQ(map[1].GcdIoType, EfiGcdIoTypeReserved);
  EXPECT_EQ(map[2].BaseAddress + map[2].Length - 1, 0xFFFFu);
  EXPECT_EQ(FreePool(map), EFI_SUCCESS);
  EXPECT_EQ(GetIoSpaceMap(&count, nullptr), EFI_INVALID_PARAMETER);
  // 0x10000 is the first address that 16 bits cannot hold.
  EXPECT_EQ(GetIoSpaceDescriptor(0x10000, &d), EFI_NOT_FOUND);
}

// The other tests call the services directly. Matching pointers show that callers going through
// the table reach the same functions, and one call is made through the table to prove it usable.
TEST_F(GcdServices, DxeServicesTableHoldsTheServices) {
  EXPECT_EQ(DxeServicesTable.AddMemorySpace, &AddMemorySpace);
  EXPECT_EQ(DxeServicesTable.GetMemorySpaceMap, &GetMemorySpaceMap);
  EXPECT_EQ(DxeServicesTable.SetMemorySpaceCapabilities, &SetMemorySpaceCapabilities);
  EXPECT_EQ(DxeServicesTable.GetIoSpaceMap, &GetIoSpaceMap);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
  EXPECT_EQ(DxeServicesTable.GetMemorySpaceDescriptor(Boot->Arena().Address(), &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
}

}  // namespace
