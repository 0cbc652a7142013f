/*
 * Exercises pool allocation from request size to page return: rounding into blocks, carving of
 * pages, header and tail checks on free, and the life of the per-type heads. Blocks are inspected
 * through the header just below the returned buffer, and heads through StaticPoolHeads or
 * OnDemandPoolHeads. Since pool pages come from the page allocator, the tests also look up map
 * entries to see when a page is taken and given back. Tests of free lists and usage counts rely on
 * a memory type whose head starts empty.
 */
#include <cstring>

#include "MemoryTestSupport.h"

namespace {

class Pool : public FoundationTest {};

// The stored size covers header, data and tail, not just the request. The buffer must be a live
// pool allocation, because the header is read without a check.
UINT64 BlockSizeOf(VOID* buffer) {
  return reinterpret_cast<PoolBlockHeader*>(static_cast<UINT8*>(buffer) - sizeof(PoolBlockHeader))->Size;
}

// A block is the request rounded up to 8 bytes plus 40 bytes of header and tail: 100 becomes 104 +
// 40 = 144. At 2648 the block is 2688; at 2649 it is 2656 + 40 = 2696, which no small class holds.
TEST_F(Pool, RequestSizesMapToTheirClassAndBlock) {
  struct Case {
    UINTN Request;
    UINT64 BlockSize;
    bool WholePages;
  } const cases[] = {
      {0, 40, false},                                                                    // uses a 128-byte block
      {1, 48, false},     {88, 128, false},     {100, 144, false}, {2648, 2688, false},  // the largest small block
      {2649, 2696, true},                                                                // one byte more takes a page
      {4096, 4136, true}, {40000, 40040, true},
  };
  for (const auto& c : cases) {
    VOID* buffer = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesData, c.Request, &buffer), EFI_SUCCESS) << c.Request;
    EXPECT_EQ(BlockSizeOf(buffer), c.BlockSize) << c.Request;
    UINTN blockStart = reinterpret_cast<UINTN>(buffer) - sizeof(PoolBlockHeader);
    if (c.WholePages) {
      EXPECT_EQ(blockStart & EFI_PAGE_MASK, 0u) << c.Request;
      const MemoryMapEntry* entry = EntryAt(blockStart);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->Type, EfiBootServicesData);
    } else {
      // Measures the full class size, not just the block, so the whole slot has to end within its
      // page.
      EXPECT_LE((blockStart & EFI_PAGE_MASK) + BucketSizes[PoolClassOf(c.BlockSize)], EFI_PAGE_SIZE) << c.Request;
    }
    std::memset(buffer, 0xA5, c.Request);  // the whole request is usable (ASan checks the arena bounds)
    EXPECT_EQ(FreePool(buffer), EFI_SUCCESS) << c.Request;
    EXPECT_MEMORY_CONSISTENT();
  }
}

// The request needs a 144-byte block. What is left of the fresh page appears as one free block
// each in classes 6, 4 and 0. The exact counts hold only if the head had no blocks or pages
// before.
TEST_F(Pool, FreshPageIsCarvedLargestClassFirst) {
  VOID* buffer = nullptr;
  ASSERT_EQ(AllocatePool(EfiLoaderData, 100, &buffer), EFI_SUCCESS);
  PoolHead& head = StaticPoolHeads[EfiLoaderData];
  auto count = [&](UINTN c) {
    UINTN n = 0;
    for (ListEntry* link : ListRange{&head.FreeList[c]}) (void)link, ++n;
    return n;
  };
  EXPECT_EQ(count(6), 1u);
  EXPECT_EQ(count(4), 1u);
  EXPECT_EQ(count(0), 1u);
  for (UINTN c : {1u, 2u, 3u, 5u}) EXPECT_EQ(count(c), 0u) << "class " << c;
  // Usage counts the block with its overhead, not the 100 bytes asked for or the size of the
  // class.
  EXPECT_EQ(head.Used, 144u);
  EXPECT_MEMORY_CONSISTENT();
}

TEST_F(Pool, RejectsBadTypesAndArguments) {
  VOID* buffer = reinterpret_cast<VOID*>(1);
  // 16 and 0x6FFFFFFF lie between the predefined types and the OEM range that starts at
  // 0x70000000.
  for (UINT32 type : {UINT32(EfiConventionalMemory), UINT32(EfiPersistentMemory), UINT32(EfiUnacceptedMemoryType), 16u,
                      0x6FFFFFFFu}) {
    EXPECT_EQ(AllocatePool(static_cast<EFI_MEMORY_TYPE>(type), 16, &buffer), EFI_INVALID_PARAMETER) << type;
  }
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FreePool(nullptr), EFI_INVALID_PARAMETER);
  // Sizes whose block size would wrap around 2^64 fail instead of getting a tiny block.
  for (UINTN size : {0xFFFFFFFFFFFFFFD7ull, 0xFFFFFFFFFFFFFFD1ull, 0xFFFFFFFFFFFFFFD8ull, 0xFFFFFFFF00000000ull}) {
    // Starting from a non-null value shows that a failed call clears the output. Of the sizes,
    // 0xFFFFFFFFFFFFFFD1 rounds up to 0xFFFFFFFFFFFFFFD8, and adding 40 gives 2^64, which wraps to
    // 0. 0xFFFFFFFF00000000 does not wrap and is refused as too large.
    buffer = reinterpret_cast<VOID*>(1);
    EXPECT_EQ(AllocatePool(EfiBootServicesData, size, &buffer), EFI_OUT_OF_RESOURCES) << std::hex << size;
    EXPECT_EQ(buffer, nullptr);
  }
  EXPECT_MEMORY_CONSISTENT();
}

// Offsets used by the cases: signature at 0, type at 8 and size at 16 in the header; signature at
// size - 16 and size at size - 8 in the tail. A request of 100 has size 144, or 0x90, so writing
// 0xF0 makes the header say 240 while the tail still says 144.
TEST_F(Pool, DamagedHeaderTailOrDoubleFreeIsRejectedAndChangesNothing) {
  struct Case {
    const char* Name;
    UINTN Size;
    void (*Damage)(UINT8* block, UINT64 size);
  } const cases[] = {
      {"header signature", 100, [](UINT8* b, UINT64) { b[0] ^= 1; }},
      {"tail signature", 100, [](UINT8* b, UINT64 s) { b[s - 16] ^= 1; }},
      {"tail size", 100, [](UINT8* b, UINT64 s) { b[s - 8] ^= 1; }},
      {"header size", 100, [](UINT8* b, UINT64) { b[16] = 0xF0; }},
      {"huge header size", 100, [](UINT8* b, UINT64) { *reinterpret_cast<UINT64*>(b + 16) = ~0ull - 64; }},
      {"page block tail", 9000, [](UINT8* b, UINT64 s) { b[s - 16] = 0; }},
      {"page block header type", 9000, [](UINT8* b, UINT64) { b[8] = 20; }},
      // An OEM type without a head: refused, and no head is created for it.
      {"header type without a head", 100, [](UINT8* b, UINT64) { *reinterpret_cast<UINT32*>(b + 8) = 0x7ABC0000; }},
  };
  for (const auto& c : cases) {
    VOID* buffer = nullptr;
    ASSERT_EQ(AllocatePool(EfiBootServicesData, c.Size, &buffer), EFI_SUCCESS);
    UINT8* block = static_cast<UINT8*>(buffer) - sizeof(PoolBlockHeader);
    // Read before the damage, since some cases overwrite this very field and the copies below need
    // the true length.
    UINT64 size = BlockSizeOf(buffer);
    std::vector<UINT8> saved(block, block + size);
    UINT64 used = StaticPoolHeads[EfiBootServicesData].Used;
    UINTN key = 0, mapSize = 0;
    (void)GetMemoryMap(&mapSize, nullptr, &key, nullptr, nullptr);
    c.Damage(block, size);
    // Compared after the refused free to show that FreePool wrote nothing into the block.
    std::vector<UINT8> damaged(block, block + size);
    EXPECT_EQ(FreePool(buffer), EFI_INVALID_PARAMETER) << c.Name;
    EXPECT_EQ(std::vector<UINT8>(block, block + size), damaged) << c.Name;
    EXPECT_EQ(StaticPoolHeads[EfiBootServicesData].Used, used) << c.Name;
    UINTN keyAfter = 0;
    (void)GetMemoryMap(&mapSize, nullptr, &keyAfter, nullptr, nullptr);
    EXPECT_EQ(keyAfter, key) << c.Name << ": the map changed";
    EXPECT_TRUE(IsListEmpty(&OnDemandPoolHeads)) << c.Name;
    // Once the original bytes are back the free must succeed, which shows that the refusal left
    // the pool's own state usable.
    std::memcpy(block, saved.data(), size);
    EXPECT_EQ(FreePool(buffer), EFI_SUCCESS) << c.Name;
    EXPECT_EQ(FreePool(buffer), EFI_INVALID_PARAMETER) << c.Name << ": second free";
    EXPECT_MEMORY_CONSISTENT();
  }
}

// A request of 200 makes a 240-byte block, so 20 of them take 4800 bytes and need more than one
// page. Freeing them all must return every such page.
TEST_F(Pool, LastBlockOfAPageReturnsThePage) {
  // Each class carves its own page from an empty head, so all blocks of one
  // page stay traceable.
  std::vector<VOID*> blocks;
  for (int i = 0; i < 20; ++i) {
    VOID* buffer = nullptr;
    ASSERT_EQ(AllocatePool(EfiACPIReclaimMemory, 200, &buffer), EFI_SUCCESS);
    blocks.push_back(buffer);
  }
  UINTN page = reinterpret_cast<UINTN>(blocks[0]) & ~EFI_PAGE_MASK;
  ASSERT_EQ(EntryAt(page)->Type, EfiACPIReclaimMemory);
  for (VOID* buffer : blocks) {
    // Checked before each free, so a broken list is caught at the step that caused it.
    EXPECT_MEMORY_CONSISTENT();
    ASSERT_EQ(FreePool(buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(StaticPoolHeads[EfiACPIReclaimMemory].Used, 0u);
  for (VOID* buffer : blocks) {
    UINTN at = reinterpret_cast<UINTN>(buffer);
    EXPECT_EQ(EntryAt(at)->Type, EfiConventionalMemory) << std::hex << at;
  }
  // A block left on a free list would point into a page that the map already counts as free.
  for (UINTN c = 0; c < kPoolClassCount; ++c)
    EXPECT_TRUE(IsListEmpty(&StaticPoolHeads[EfiACPIReclaimMemory].FreeList[c]));
  EXPECT_MEMORY_CONSISTENT();
}

TEST_F(Pool, PageSizedBlockGoesBackToTheMapAtOnce) {
  VOID* buffer = nullptr;
  ASSERT_EQ(AllocatePool(EfiRuntimeServicesCode, 3 * 4096, &buffer), EFI_SUCCESS);
  UINTN block = reinterpret_cast<UINTN>(buffer) - sizeof(PoolBlockHeader);
  const MemoryMapEntry* entry = EntryAt(block);
  ASSERT_EQ(entry->Type, EfiRuntimeServicesCode);
  // The block is 12288 + 40 = 12328 bytes, which rounds up to 4 pages. The entry may be longer if
  // it merged with a neighbour of the same type, hence a lower bound.
  EXPECT_GE(entry->End + 1 - block, 4u * 4096) << "3 pages of data plus overhead take 4 pages";
  ASSERT_EQ(FreePool(buffer), EFI_SUCCESS);
  for (UINTN page = 0; page < 4; ++page) EXPECT_EQ(EntryAt(block + page * 4096)->Type, EfiConventionalMemory);
  EXPECT_MEMORY_CONSISTENT();
}

// Types outside the predefined range get a head on first use, and it goes away with the last
// block. Two such types are used to show that deleting one head leaves the other in the list.
TEST_F(Pool, OemTypeHeadLivesWhileItHasBlocks) {
  const auto oem = static_cast<EFI_MEMORY_TYPE>(0x70000000);
  const auto os = static_cast<EFI_MEMORY_TYPE>(0x80000123);
  EXPECT_TRUE(IsListEmpty(&OnDemandPoolHeads));
  VOID* a = nullptr;
  VOID* b = nullptr;
  VOID* c = nullptr;
  ASSERT_EQ(AllocatePool(oem, 64, &a), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(oem, 5000, &b), EFI_SUCCESS);
  ASSERT_EQ(AllocatePool(os, 64, &c), EFI_SUCCESS);
  PoolHead* oemHead = PoolHeadOfType(oem);
  ASSERT_NE(oemHead, nullptr);
  EXPECT_EQ(oemHead->Signature, kPoolHeadSignature);
  // 64 + 40 and 5000 + 40: small and page-sized blocks count toward the same head, so either kind
  // keeps it alive.
  EXPECT_EQ(oemHead->Used, 104u + 5040u);
  EXPECT_EQ(EntryAt(reinterpret_cast<UINTN>(a))->Type, 0x70000000u);
  EXPECT_EQ(EntryAt(reinterpret_cast<UINTN>(oemHead))->Type, EfiBootServicesData) << "heads come from boot data";
  EXPECT_MEMORY_CONSISTENT();
  ASSERT_EQ(FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(oemHead->Signature, kPoolHeadSignature) << "still holds a block";
  ASSERT_EQ(FreePool(b), EFI_SUCCESS);
  // The OEM head is gone by now, so oemHead must not be read any more; the list is walked instead.
  UINTN heads = 0;
  for (ListEntry* link : ListRange{&OnDemandPoolHeads}) {
    EXPECT_EQ(LIST_RECORD(link, PoolHead, Link)->MemoryType, os);
    ++heads;
  }
  EXPECT_EQ(heads, 1u) << "the OEM head is deleted with its last block";
  ASSERT_EQ(FreePool(c), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&OnDemandPoolHeads));
  EXPECT_MEMORY_CONSISTENT();
}

// A held lock is reported as lack of resources, with the output cleared, and the same request
// works once the lock is released.
TEST_F(Pool, AllocationFailsWhileThePoolLockIsHeld) {
  LockAcquire(PoolLock);
  VOID* buffer = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);
  LockRelease(PoolLock);
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 16, &buffer), EFI_SUCCESS);
  EXPECT_EQ(FreePool(buffer), EFI_SUCCESS);
  // A busy page lock makes the page source fail instead of waiting.
  LockAcquire(PageLock);
  // 20000 bytes do not fit a small class, so the request has to reach the page allocator and its
  // lock.
  EXPECT_EQ(AllocatePool(EfiBootServicesData, 20000, &buffer), EFI_OUT_OF_RESOURCES);
  LockRelease(PageLock);
  // Taking a lock raises the task priority, so the failed paths too must have restored it.
  EXPECT_EQ(ActiveTpl, static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(Pool, ConvenienceAllocatorsZeroAndCopy) {
  auto* zero = static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, 300));
  ASSERT_NE(zero, nullptr);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zero[i], 0) << i;
  // Dirties the block before it is freed, so the second allocation has old contents to clear.
  std::memset(zero, 0x5A, 300);
  ASSERT_EQ(FreePool(zero), EFI_SUCCESS);
  auto* again = static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, 300));
  // If another block came back, finding zeros in it would not prove that the dirty one is cleared.
  ASSERT_EQ(again, zero) << "the same block comes back first";
  for (int i = 0; i < 300; ++i) ASSERT_EQ(again[i], 0) << i;
  const char text[] = "copied into pool";
  // sizeof includes the terminating zero, which the string comparison below depends on.
  auto* copy = static_cast<char*>(AllocateCopyPool(EfiRuntimeServicesData, sizeof(text), text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);
  EXPECT_EQ(EntryAt(reinterpret_cast<UINTN>(copy))->Type, EfiRuntimeServicesData);
  VOID* boot = AllocateBootServicesPool(10);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(EntryAt(reinterpret_cast<UINTN>(boot))->Type, EfiBootServicesData);
  // These helpers return a pointer instead of a status, so a refused type shows up as null.
  EXPECT_EQ(AllocateCopyPool(EfiConventionalMemory, 4, text), nullptr);
  EXPECT_EQ(FreePool(again), EFI_SUCCESS);
  EXPECT_EQ(FreePool(copy), EFI_SUCCESS);
  EXPECT_EQ(FreePool(boot), EFI_SUCCESS);
}

}  // namespace
