/*
 * Tests the pool and page helpers by what they ask of the services below them. For pool, a PoolSpy
 * records requests and frees, and can be told to refuse or to hand out blocks the test prepared.
 * For pages, two fakes replace the entries in the boot services table and report through the
 * global Pages, which must point to a live PageFake before the helper is called. The last test
 * uses the foundation's own page services and judges the helper by the change in the memory map.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/TestBoot.h"
#include "libhelpers/ServiceSpies.h"
#include "support/MemoryLib.h"

namespace {

class MemoryLibTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Pool = std::make_unique<PoolSpy>();
  }
  std::unique_ptr<PoolSpy> Pool;
};

TEST_F(MemoryLibTest, PoolHelpersAskForTheirTypes) {
  struct Case {
    const char* What;
    VOID* (*Allocate)(UINTN);
    EFI_MEMORY_TYPE Type;
  };
  // The last row fixes the type in a lambda without captures, which converts to the plain function
  // pointer the column holds.
  const Case cases[] = {
      {"AllocateBootData", &AllocateBootData, EfiBootServicesData},
      {"AllocateRuntimeData", &AllocateRuntimeData, EfiRuntimeServicesData},
      {"AllocatePoolOfType(loader data)", [](UINTN n) { return AllocatePoolOfType(EfiLoaderData, n); }, EfiLoaderData},
  };
  for (const auto& c : cases) {
    // Drops the records of the row before, so the count of 1 and index 0 below refer to this row.
    Pool->Clear();
    VOID* buffer = c.Allocate(40);
    ASSERT_NE(buffer, nullptr) << c.What;
    ASSERT_EQ(Pool->Allocations.size(), 1u) << c.What;
    EXPECT_EQ(Pool->Allocations[0].Type, c.Type) << c.What;
    EXPECT_EQ(Pool->Allocations[0].Size, 40u) << c.What;
    FreeLibPool(buffer);
    EXPECT_TRUE(Pool->WasFreed(buffer)) << c.What;
    Pool->Fail = [](EFI_MEMORY_TYPE, UINTN) { return true; };
    EXPECT_EQ(c.Allocate(40), nullptr) << c.What;
    // Lifted again so that the refusal cannot reach the next row's allocation.
    Pool->Fail = nullptr;
  }
}

// Buffers the test hands out itself, dirty, each followed by guard bytes,
// so a helper that writes past the size it asked for is caught.
struct GuardedBuffers {
  // Neither zero nor the guard value, so bytes left uncleared and bytes copied too far both show.
  static constexpr UINT8 kDirty = 0xA5;
  static constexpr UINT8 kGuard = 0x5A;
  // An overrun is noticed if it changes a byte within the 64 after the block.
  static constexpr size_t kGuardBytes = 64;
  std::vector<std::unique_ptr<std::vector<UINT8>>> Blocks;
  // Runs parallel to Blocks: Sizes[i] is where the guard of Blocks[i] begins.
  std::vector<size_t> Sizes;
  // Fills everything with guard bytes, then dirties the first `size`. A request for 10 gives 74
  // bytes, dirty in 0 to 9 and guard in 10 to 73. A request for 0 still returns a usable non-null
  // pointer, all guard, which the "to nothing" row below needs.
  VOID* Make(UINTN size) {
    auto block = std::make_unique<std::vector<UINT8>>(size + kGuardBytes, kGuard);
    std::memset(block->data(), kDirty, size);
    Blocks.push_back(std::move(block));
    Sizes.push_back(size);
    return Blocks.back()->data();
  }
  // Looks at every block made so far, so in a loop it also catches late writes to the blocks of
  // earlier rows.
  bool GuardsIntact() const {
    for (size_t i = 0; i < Blocks.size(); ++i) {
      for (size_t j = Sizes[i]; j < Blocks[i]->size(); ++j) {
        if ((*Blocks[i])[j] != kGuard) return false;
      }
    }
    return true;
  }
};

TEST_F(MemoryLibTest, AllocateZeroedPoolClearsWhatPoolHandsOut) {
  GuardedBuffers buffers;
  // The blocks arrive dirty, so the test cannot pass merely because fresh memory happened to be
  // zero.
  Pool->Provide = [&](EFI_MEMORY_TYPE, UINTN size) { return buffers.Make(size); };
  auto* p = static_cast<UINT8*>(AllocateZeroedPool(EfiBootServicesData, 100));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<UINT8>(p, p + 100), std::vector<UINT8>(100, 0));
  EXPECT_TRUE(buffers.GuardsIntact());
}

TEST_F(MemoryLibTest, ResizePoolCopiesTheSmallerSizeAndFreesTheOld) {
  GuardedBuffers buffers;
  Pool->Provide = [&](EFI_MEMORY_TYPE, UINTN size) { return buffers.Make(size); };
  std::vector<UINT8> old(64);
  // Values 1 to 64, none equal to zero, kDirty or kGuard, so a copied byte cannot be mistaken for
  // a cleared or untouched one.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<UINT8>(i + 1);
  struct Case {
    const char* What;
    UINTN OldSize, NewSize;
  };
  const Case cases[] = {{"smaller", 64, 10}, {"larger", 16, 48}, {"same", 32, 32}, {"to nothing", 64, 0}};
  for (const auto& c : cases) {
    Pool->Clear();
    // A fresh old buffer for each row. It is vector memory, not pool, so the helper's free must
    // end at the spy; the vector releases it itself.
    std::vector<UINT8> source = old;
    auto* p = static_cast<UINT8*>(ResizePool(c.OldSize, c.NewSize, source.data()));
    ASSERT_NE(p, nullptr) << c.What;
    ASSERT_EQ(Pool->Allocations.size(), 1u) << c.What;
    EXPECT_EQ(Pool->Allocations[0].Type, EfiBootServicesData) << c.What;
    EXPECT_EQ(Pool->Allocations[0].Size, c.NewSize) << c.What;
    // For 16 to 48, bytes 1 to 16 are kept and 32 zeros follow; for 64 to 10, only 1 to 10 remain.
    // For a new size of 0 the expected contents are empty, yet the pointer must still be non-null.
    UINTN kept = c.OldSize < c.NewSize ? c.OldSize : c.NewSize;
    std::vector<UINT8> expected(old.begin(), old.begin() + static_cast<long>(kept));
    expected.resize(c.NewSize, 0);
    EXPECT_EQ(std::vector<UINT8>(p, p + c.NewSize), expected) << c.What;
    EXPECT_EQ(Pool->Frees, std::vector<VOID*>{source.data()}) << c.What;
    EXPECT_TRUE(buffers.GuardsIntact()) << c.What << ": wrote past the new size";
  }
}

TEST_F(MemoryLibTest, ResizePoolWithoutOldBufferOrMemory) {
  // With no old buffer the stated old size of 100 must be ignored: nothing is copied or freed, and
  // all 24 bytes are zero.
  auto* p = static_cast<UINT8*>(ResizePool(100, 24, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<UINT8>(p, p + 24), std::vector<UINT8>(24, 0));
  EXPECT_TRUE(Pool->Frees.empty());
  FreeLibPool(p);

  // No memory: NULL, and the caller keeps a valid old buffer.
  Pool->Clear();
  Pool->Fail = [](EFI_MEMORY_TYPE, UINTN) { return true; };
  std::vector<UINT8> old(8, 7);
  EXPECT_EQ(ResizePool(8, 16, old.data()), nullptr);
  EXPECT_TRUE(Pool->Frees.empty());
}

// Page services as a recording fake: the helper's arithmetic is what is
// tested, so the fake returns chosen addresses and never touches memory.
struct PageCall {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Pages;
  // Lets whole lists of frees be compared at once, which also fixes their order: the part below
  // comes before the part above.
  bool operator==(const PageCall&) const = default;
};
struct PageFake {
  EFI_PHYSICAL_ADDRESS NextBase = 0;
  bool FailAllocate = false;
  std::vector<UINTN> Requests;
  std::vector<EFI_ALLOCATE_TYPE> RequestTypes;
  std::vector<EFI_MEMORY_TYPE> RequestMemoryTypes;
  std::vector<PageCall> Frees;
};
// The table entries are plain function pointers with no context argument, so the fakes find their
// current record here.
PageFake* Pages = nullptr;
EFI_STATUS EFIAPI FakeAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                                    EFI_PHYSICAL_ADDRESS* memory) {
  // Recorded before the failure check, so a refused request is still seen; on failure `memory` is
  // left unwritten.
  Pages->Requests.push_back(count);
  Pages->RequestTypes.push_back(type);
  Pages->RequestMemoryTypes.push_back(memoryType);
  if (Pages->FailAllocate) return EFI_OUT_OF_RESOURCES;
  *memory = Pages->NextBase;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
  Pages->Frees.push_back({memory, count});
  return EFI_SUCCESS;
}

TEST_F(MemoryLibTest, AlignedPagesGiveBackWhatLiesBelowAndAbove) {
  struct Case {
    const char* What;
    UINTN Pages, Alignment;
    EFI_PHYSICAL_ADDRESS Base;
    UINTN Requested;                // 0: no allocation expected
    EFI_PHYSICAL_ADDRESS Expected;  // 0: NULL
    std::vector<PageCall> Frees;
  };
  // In "below and above", 64 KiB alignment is 16 pages, so 4 + 16 = 20 are requested from
  // 0x10003000. The boundary 0x10010000 lies 13 pages up, 4 are kept to 0x10014000, and 3 remain
  // above. When the base is already aligned, no free of zero pages may be made for the empty part
  // below.
  const Case cases[] = {
      {"page alignment takes exactly the pages", 3, 4096, 0x7000, 3, 0x7000, {}},
      {"small alignment is page alignment", 3, 16, 0x7000, 3, 0x7000, {}},
      {"no alignment is page alignment", 2, 0, 0x9000, 2, 0x9000, {}},
      {"below and above", 4, 0x10000, 0x10003000, 20, 0x10010000, {{0x10003000, 13}, {0x10014000, 3}}},
      {"already aligned: all extra above", 4, 0x10000, 0x20000, 20, 0x20000, {{0x24000, 16}}},
      {"one page below the boundary", 1, 0x400000, 0x3FF000, 1025, 0x400000, {{0x3FF000, 1}, {0x401000, 1023}}},
      {"zero pages", 0, 0x10000, 0x1000, 0, 0, {}},
      {"alignment not a power of two", 2, 0x3000, 0x1000, 0, 0, {}},
  };
  for (const auto& c : cases) {
    PageFake fake;
    fake.NextBase = c.Base;
    // A new record for each row, set before the call because both fakes write through this
    // pointer.
    Pages = &fake;
    BootServicesTable.AllocatePages = &FakeAllocatePages;
    BootServicesTable.FreePages = &FakeFreePages;
    VOID* result = AllocateAlignedBootPages(c.Pages, c.Alignment);
    EXPECT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(result), c.Expected) << c.What;
    // Bad arguments must be turned down before any page is requested, not allocated and then given
    // back.
    if (c.Requested == 0) {
      EXPECT_TRUE(fake.Requests.empty()) << c.What;
    } else {
      EXPECT_EQ(fake.Requests, std::vector<UINTN>{c.Requested}) << c.What;
      EXPECT_EQ(fake.RequestTypes[0], AllocateAnyPages) << c.What;
      EXPECT_EQ(fake.RequestMemoryTypes[0], EfiBootServicesData) << c.What;
    }
    EXPECT_EQ(fake.Frees, c.Frees) << c.What;
  }

  PageFake failing;
  failing.FailAllocate = true;
  Pages = &failing;
  EXPECT_EQ(AllocateAlignedBootPages(4, 0x10000), nullptr);
  // With no block obtained there is nothing to trim, so a free here would be of pages the helper
  // never owned.
  EXPECT_TRUE(failing.Frees.empty());
  // `failing` is about to go out of scope, so the global must not keep its address.
  Pages = nullptr;
}

// Boot-data pages in the foundation's memory map.
UINT64 BootDataPages() {
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  // The call without a buffer only learns the map size and the descriptor size.
  EXPECT_EQ(BootServices->GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version), EFI_BUFFER_TOO_SMALL);
  // Eight descriptors to spare, in case the map has grown by the second call.
  std::vector<UINT8> map(size + 8 * descriptorSize);
  size = map.size();
  EXPECT_EQ(BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map.data()), &key,
                                       &descriptorSize, &version),
            EFI_SUCCESS);
  UINT64 pages = 0;
  // Steps by the reported descriptor size, not by sizeof, because UEFI lets firmware use larger
  // descriptors than the structure declared here.
  for (UINTN at = 0; at + descriptorSize <= size; at += descriptorSize) {
    auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map.data() + at);
    if (d->Type == EfiBootServicesData) pages += d->NumberOfPages;
  }
  return pages;
}

TEST(AllocateAlignedBootPagesWithTheFoundation, KeepsExactlyThePagesOnTheBoundary) {
  // Held to the end of the test, since the loop works on the foundation it stands for.
  auto boot = BootFoundation();
  for (UINTN alignment : {UINTN{0x1000}, UINTN{0x10000}, UINTN{0x200000}}) {
    // Counted afresh for each alignment, so the checks measure only this round's change.
    UINT64 before = BootDataPages();
    auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(AllocateAlignedBootPages(5, alignment));
    ASSERT_NE(address, 0u) << alignment;
    EXPECT_EQ(address % alignment, 0u) << alignment;
    // By the rule of the table above, the 2 MiB round asks for 5 + 512 = 517 pages, so 512 must
    // have gone back for the count to rise by just 5.
    EXPECT_EQ(BootDataPages(), before + 5) << alignment << ": the extra pages went back";
    // Frees only the kept pages, which must work although they were cut out of a larger block; the
    // count then returns to where it began.
    EXPECT_EQ(BootServices->FreePages(address, 5), EFI_SUCCESS) << alignment;
    EXPECT_EQ(BootDataPages(), before) << alignment;
  }
}

}  // namespace
