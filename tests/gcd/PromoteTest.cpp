// Promotion of untested memory as the GCD map sees it: which entries are
// promoted, who owns them afterwards, and that the GCD map stays merged.
// Each boot has 16 MiB of tested memory below 16 MiB of untested memory.
#include "GcdTestSupport.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/memory/GcdInternal.h"
#include "foundation/start/Globals.h"
#include "memory/MemoryTestSupport.h"

namespace {

constexpr UINT64 kMiB = 1ull << 20;
constexpr UINT64 kTooManyPages = (64 * kMiB) >> EFI_PAGE_SHIFT;

class Promote : public UntestedUpperHalfTest {
 protected:
  // One allocation larger than all memory: fails, promoting what it may.
  void PromoteByFailedAllocation() {
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, kTooManyPages, &address), EFI_OUT_OF_RESOURCES);
  }
};

TEST_F(Promote, OwnedUntestedRangesStayWithTheirOwners) {
  // A driver takes another megabyte of the untested range for itself.
  EFI_PHYSICAL_ADDRESS taken = Upper + 4 * kMiB;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, kMiB, &taken, TestOwner(0),
                                TestOwner(1)),
            EFI_SUCCESS);
  ASSERT_EQ(MemoryDescriptorAt(Upper).ImageHandle, GcdFoundationOwner()) << "the allocation HOB's range";
  PromoteByFailedAllocation();

  struct Owned {
    const char* What;
    UINT64 Base;
    EFI_HANDLE Owner;
    EFI_HANDLE Device;
  } const owned[] = {
      {"allocation HOB", Upper, GcdFoundationOwner(), nullptr},
      {"AllocateMemorySpace", taken, TestOwner(0), TestOwner(1)},
  };
  for (const Owned& o : owned) {
    SCOPED_TRACE(o.What);
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(o.Base);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeReserved) << "owned ranges are not promoted";
    EXPECT_EQ(d.BaseAddress, o.Base);
    EXPECT_EQ(d.Length, kMiB);
    EXPECT_EQ(d.ImageHandle, o.Owner);
    EXPECT_EQ(d.DeviceHandle, o.Device);
    EXPECT_EQ(MapEntryAt(o.Base), nullptr) << "an owner's memory never becomes free memory";
    EXPECT_EQ(MapEntryAt(o.Base + kMiB - 1), nullptr);
  }
  // The unowned parts between and above are promoted.
  for (const UINT64 free : {Upper + kMiB, Upper + 5 * kMiB}) {
    const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(free);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory) << std::hex << free;
    const MemoryMapEntry* entry = MapEntryAt(free);
    ASSERT_NE(entry, nullptr) << std::hex << free;
    EXPECT_EQ(entry->Type, EfiConventionalMemory);
  }
  // Every page the allocator can hand out now lies outside the owned ranges.
  for (UINT64 pages = 1024; pages > 0;) {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &address))) {
      pages /= 2;
      continue;
    }
    const UINT64 end = address + pages * EFI_PAGE_SIZE - 1;
    for (const Owned& o : owned) EXPECT_TRUE(end < o.Base || address > o.Base + kMiB - 1) << o.What;
  }
  EXPECT_GCD_CONSISTENT();
  EXPECT_MEMORY_CONSISTENT();
}

TEST_F(Promote, PromotedMemoryIsOwnedEvenWithoutAnImageHandle) {
  // Should the foundation's image handle be missing, the promoted range must
  // still be owned: unowned system memory could be claimed a second time
  // while the memory map hands it out.
  const EFI_HANDLE handle = FoundationImageHandle;
  FoundationImageHandle = nullptr;
  PromoteByFailedAllocation();
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(Upper + kMiB);
  FoundationImageHandle = handle;
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_NE(d.ImageHandle, nullptr);
  EXPECT_EQ(d.DeviceHandle, nullptr);
  ASSERT_NE(MapEntryAt(Upper + kMiB), nullptr) << "in the memory map as free memory";
  EFI_PHYSICAL_ADDRESS again = Upper + kMiB;
  EXPECT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 0, kMiB, &again, TestOwner(0),
                                nullptr),
            EFI_NOT_FOUND)
      << "memory the page allocator owns cannot be claimed";
  EXPECT_GCD_CONSISTENT();
}

TEST_F(Promote, RangesPromotedAtDifferentTimesBecomeOneEntry) {
  EFI_PHYSICAL_ADDRESS taken = Upper + 4 * kMiB;
  ASSERT_EQ(AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeReserved, 0, kMiB, &taken, TestOwner(0),
                                nullptr),
            EFI_SUCCESS);
  PromoteByFailedAllocation();
  EXPECT_GCD_CONSISTENT();
  // Given back, the range is promoted next and then equals both neighbours.
  ASSERT_EQ(FreeMemorySpace(taken, kMiB), EFI_SUCCESS);
  ASSERT_EQ(MemoryDescriptorAt(taken).GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_TRUE(PromoteUntestedMemory());
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(taken);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.BaseAddress, Upper + kMiB) << "joined with the range below";
  EXPECT_EQ(d.Length, 15 * kMiB) << "and with the range above";
  EXPECT_GCD_CONSISTENT();
  EXPECT_MEMORY_CONSISTENT();
  // The entries merged away serve later changes; the map stays sound.
  for (UINT64 i = 0; i < 4; ++i) {
    ASSERT_EQ(AddMemorySpace(EfiGcdMemoryTypeReserved, kFarSpace + 2 * i * kMiB, kMiB, EFI_MEMORY_UC), EFI_SUCCESS);
  }
  EXPECT_GCD_CONSISTENT();
}

class PromoteUnaligned : public Promote {
 protected:
  static constexpr UINT64 kHalfPage = EFI_PAGE_SIZE / 2;
  void AddUntested(HobBuilder& hobs) override {
    // Neither end on a page boundary; and a range with no whole page at all.
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, Upper + kHalfPage, 8 * kMiB);
    hobs.AddResource(EFI_RESOURCE_SYSTEM_MEMORY, kUntestedAttributes, Upper + 9 * kMiB + 0x100, kHalfPage);
  }
};

TEST_F(PromoteUnaligned, OnlyWholePagesJoinTheMemoryMap) {
  PromoteByFailedAllocation();
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR d = MemoryDescriptorAt(Upper + kHalfPage);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.ImageHandle, GcdFoundationOwner()) << "the partial pages stay with the foundation";
  const MemoryMapEntry* entry = MapEntryAt(Upper + EFI_PAGE_SIZE);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Type, EfiConventionalMemory);
  EXPECT_EQ(entry->Start, Upper + EFI_PAGE_SIZE);
  EXPECT_EQ(entry->End, Upper + 8 * kMiB - 1);
  EXPECT_EQ(MapEntryAt(Upper + kHalfPage), nullptr);
  EXPECT_EQ(MapEntryAt(Upper + 8 * kMiB), nullptr);
  EXPECT_EQ(MemoryDescriptorAt(Upper + 9 * kMiB + 0x100).GcdMemoryType, EfiGcdMemoryTypeReserved)
      << "nothing the page allocator could use: left as it is";
  EXPECT_EQ(MapEntryAt(Upper + 9 * kMiB), nullptr);
  EXPECT_FALSE(PromoteUntestedMemory());
  EXPECT_GCD_CONSISTENT();
  EXPECT_MEMORY_CONSISTENT();
}

// A processor driver that needs a page (say, for a page table) to apply an
// attribute change, called while the GCD memory map is being changed.
struct PagingCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  EFI_STATUS PageStatus = EFI_SUCCESS;
  bool LockStillHeld = false;
};
PagingCpu* ThePagingCpu = nullptr;

EFI_STATUS EFIAPI PagingSetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  EFI_PHYSICAL_ADDRESS page = 0;
  ThePagingCpu->PageStatus = AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page);
  ThePagingCpu->LockStillHeld = GcdMemoryLock.State == LockState::Acquired;
  return ThePagingCpu->PageStatus;
}
EFI_STATUS EFIAPI PagingInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  return EFI_SUCCESS;
}

class PromoteDuringChange : public Promote {
 protected:
  void TearDown() override {
    CpuArch = nullptr;
    ThePagingCpu = nullptr;
  }
};

TEST_F(PromoteDuringChange, NoPromotionWhileTheGcdMapIsBeingChanged) {
  // The untested range looks uninitialized while every tested page is used.
  GcdRange* untested = FindGcdRange(GcdMemorySpaceMap, Upper + kMiB);
  ASSERT_EQ(untested->GcdMemoryType, EfiGcdMemoryTypeReserved);
  untested->Capabilities &= ~kGcdInitialized;
  // Pool blocks for the change's two spare entries, freed once the pages
  // are gone, so the change itself needs no page.
  VOID* blocks[4] = {};
  for (VOID*& block : blocks) ASSERT_EQ(AllocatePool(EfiBootServicesData, sizeof(GcdRange), &block), EFI_SUCCESS);
  for (UINT64 pages = 1024; pages > 0;) {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (EFI_ERROR(AllocatePages(AllocateAnyPages, EfiLoaderData, pages, &address))) pages /= 2;
  }
  ASSERT_EQ(FreePool(blocks[0]), EFI_SUCCESS);
  ASSERT_EQ(FreePool(blocks[1]), EFI_SUCCESS);
  untested->Capabilities |= kGcdInitialized;

  PagingCpu cpu;
  cpu.Protocol.EnableInterrupt = &PagingInterrupt;
  cpu.Protocol.DisableInterrupt = &PagingInterrupt;
  cpu.Protocol.SetMemoryAttributes = &PagingSetMemoryAttributes;
  ThePagingCpu = &cpu;
  CpuArch = &cpu.Protocol;
  const auto before = MemoryEntries();
  // The page the processor asks for could only come from promotion, which
  // would change the map under the change in progress.
  EXPECT_EQ(SetMemorySpaceAttributes(Lower + 8 * kMiB, EFI_PAGE_SIZE, EFI_MEMORY_WB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(cpu.PageStatus, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(cpu.LockStillHeld) << "the change in progress keeps its lock";
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION) << "the level is restored";
  EXPECT_EQ(GcdMemoryLock.State, LockState::Released);
  const auto after = MemoryEntries();
  ASSERT_EQ(after.size(), before.size()) << "a refused change leaves the map as it was";
  EXPECT_EQ(MemoryDescriptorAt(Upper + kMiB).GcdMemoryType, EfiGcdMemoryTypeReserved);
  EXPECT_GCD_CONSISTENT();

  // An allocation outside any change promotes the memory; then the change
  // finds its page.
  EFI_PHYSICAL_ADDRESS page = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page), EFI_SUCCESS);
  EXPECT_EQ(MemoryDescriptorAt(Upper + kMiB).GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(SetMemorySpaceAttributes(Lower + 8 * kMiB, EFI_PAGE_SIZE, EFI_MEMORY_WB), EFI_SUCCESS);
  EXPECT_EQ(cpu.PageStatus, EFI_SUCCESS);
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
  EXPECT_GCD_CONSISTENT();
}

}  // namespace
