// Pool: byte-sized allocations of any memory type on top of the pages.
//
// Small requests come from 12 size classes; blocks of the classes below one
// page live on per-class free lists, carved from pages, and a page whose
// blocks are all free again goes back to the page allocator. Larger
// requests take whole pages. Every block carries a signed header and tail so
// that FreePool rejects pointers pool never handed out.
#include "foundation/memory/AllocationFaults.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Pool.h"

#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "support/MemoryOps.h"

TplLock PoolLock = MakeTplLock(TPL_NOTIFY);
PoolHead StaticPoolHeads[kStaticPoolHeads] = {};
ListEntry OnDemandPoolHeads = {&OnDemandPoolHeads, &OnDemandPoolHeads};

namespace {

void InitializeHead(PoolHead& head, UINT64 signature, UINT32 type) {
  head.Signature = signature;
  head.Used = 0;
  head.MemoryType = type;
  for (ListEntry& list : head.FreeList) InitializeList(&list);
  head.Link = {nullptr, nullptr};
}

PoolFreeBlock* FreeBlockOf(ListEntry* link) {
  return LIST_RECORD(link, PoolFreeBlock, Link);
}

void PushFree(PoolHead& head, UINT8* at, UINTN classIndex) {
  auto* block = reinterpret_cast<PoolFreeBlock*>(at);
  block->Signature = kPoolFreeSignature;
  block->ClassIndex = static_cast<UINT32>(classIndex);
  InsertHeadList(&head.FreeList[classIndex], &block->Link);
}

// Page source: fails rather than waits when the page lock is busy.
UINT8* TakePagesForPool(UINT32 type, UINT64 pages) {
  if (EFI_ERROR(LockTryAcquire(PageLock))) return nullptr;
  UINT64 start = TakePoolPages(type, pages);
  LockRelease(PageLock);
  return reinterpret_cast<UINT8*>(static_cast<UINTN>(start));
}

void ReleasePoolPages(UINT8* start, UINT64 pages) {
  TplGuard guard(PageLock);
  (void)RetypePages(reinterpret_cast<UINTN>(start), pages, true, EfiConventionalMemory, 0);
}

// A page-sized block lies in allocated pages of its type; checked before its
// tail is read, so a damaged size cannot send that read past those pages.
bool PagesHoldBlock(const UINT8* block, UINT64 size, UINT32 type) {
  TplGuard guard(PageLock);
  const MemoryMapEntry* entry = FindEntryContaining(reinterpret_cast<UINTN>(block));
  return entry != nullptr && entry->Type == type && reinterpret_cast<UINTN>(block) + size - 1 <= entry->End;
}

// A fresh page or a larger free block becomes the new block at its front;
// the rest is cut into free blocks, largest class first.
UINT8* CarveSmallBlock(PoolHead& head, UINTN classIndex) {
  UINT8* found = nullptr;
  UINTN foundClass = kFirstPageClass;
  UINT64 foundSize = EFI_PAGE_SIZE;
  for (UINTN larger = classIndex + 1; larger < kFirstPageClass; ++larger) {
    if (IsListEmpty(&head.FreeList[larger])) continue;
    PoolFreeBlock* block = FreeBlockOf(head.FreeList[larger].Forward);
    RemoveEntryList(&block->Link);
    found = reinterpret_cast<UINT8*>(block);
    foundClass = larger;
    foundSize = BucketSizes[larger];
    break;
  }
  if (found == nullptr) {
    found = TakePagesForPool(head.MemoryType, 1);
    if (found == nullptr) return nullptr;
  }
  UINT8* cursor = found + BucketSizes[classIndex];
  UINT64 rest = foundSize - BucketSizes[classIndex];
  for (UINTN piece = foundClass; piece-- > 0 && rest > 0;) {
    while (rest >= BucketSizes[piece]) {
      PushFree(head, cursor, piece);
      cursor += BucketSizes[piece];
      rest -= BucketSizes[piece];
    }
  }
  return found;
}

// True when the blocks of the page holding `block` are all free: walking
// from the page start by the size of each block's class covers the page.
bool PageAllFree(UINT8* page) {
  UINT64 offset = 0;
  while (offset < EFI_PAGE_SIZE) {
    auto* block = reinterpret_cast<PoolFreeBlock*>(page + offset);
    if (block->Signature != kPoolFreeSignature || block->ClassIndex >= kFirstPageClass) return false;
    offset += BucketSizes[block->ClassIndex];
  }
  return offset == EFI_PAGE_SIZE;
}

void UnlinkPageBlocks(UINT8* page) {
  for (UINT64 offset = 0; offset < EFI_PAGE_SIZE;) {
    auto* block = reinterpret_cast<PoolFreeBlock*>(page + offset);
    RemoveEntryList(&block->Link);
    block->Signature = 0;
    offset += BucketSizes[block->ClassIndex];
  }
}

void FreeHeadIfUnused(PoolHead* head) {
  if (head->Signature != kPoolHeadSignature || head->Used != 0) return;
  RemoveEntryList(&head->Link, true);
  head->Signature = 0;
  UINT32 ignored = 0;
  (void)ReturnToPool(head, &ignored);
}

}  // namespace

void ResetPool() {
  PoolLock = MakeTplLock(TPL_NOTIFY);
  for (UINT32 type = 0; type < kStaticPoolHeads; ++type) InitializeHead(StaticPoolHeads[type], 0, type);
  InitializeList(&OnDemandPoolHeads);
}

UINTN PoolClassOf(UINT64 blockSize) {
  UINTN index = 0;
  while (index < kPoolClassCount && BucketSizes[index] < blockSize) ++index;
  return index;
}

PoolHead* FindPoolHead(UINT32 type) {
  if (type < kStaticPoolHeads) return &StaticPoolHeads[type];
  if (type < kFirstOemType) return nullptr;
  for (ListEntry* link : ListRange{&OnDemandPoolHeads}) {
    PoolHead* head = LIST_RECORD(link, PoolHead, Link);
    if (head->MemoryType == type) return head;
  }
  return nullptr;
}

PoolHead* PoolHeadOfType(UINT32 type) {
  if (PoolHead* existing = FindPoolHead(type)) return existing;
  if (type < kFirstOemType) return nullptr;
  auto* head = static_cast<PoolHead*>(AllocateFromPool(EfiBootServicesData, sizeof(PoolHead)));
  if (head == nullptr) return nullptr;
  InitializeHead(*head, kPoolHeadSignature, type);
  InsertHeadList(&OnDemandPoolHeads, &head->Link);
  return head;
}

VOID* AllocateFromPool(UINT32 type, UINT64 size) {
  // The block size must not wrap around for sizes close to 2^64.
  if (size > kAllOnes - kPoolOverhead - 7) return nullptr;
  const UINT64 blockSize = ((size + 7) & ~7ull) + kPoolOverhead;
  const UINTN classIndex = PoolClassOf(blockSize);
  PoolHead* head = PoolHeadOfType(type);
  if (head == nullptr) return nullptr;

  UINT8* block = nullptr;
  if (classIndex >= kFirstPageClass) {
    block = TakePagesForPool(type, EfiSizeToPages(blockSize));
  } else if (!IsListEmpty(&head->FreeList[classIndex])) {
    PoolFreeBlock* free = FreeBlockOf(head->FreeList[classIndex].Forward);
    RemoveEntryList(&free->Link);
    block = reinterpret_cast<UINT8*>(free);
  } else {
    block = CarveSmallBlock(*head, classIndex);
  }
  if (block == nullptr) {
    FreeHeadIfUnused(head);  // a head created for this request only
    return nullptr;
  }

  head->Used += blockSize;
  auto* header = reinterpret_cast<PoolBlockHeader*>(block);
  header->Signature = kPoolHeaderSignature;
  header->MemoryType = type;
  header->Size = blockSize;
  auto* tail = reinterpret_cast<PoolBlockTail*>(block + blockSize - sizeof(PoolBlockTail));
  tail->Signature = kPoolTailSignature;
  tail->Size = blockSize;
  return block + sizeof(PoolBlockHeader);
}

EFI_STATUS ReturnToPool(VOID* buffer, UINT32* type) {
  if ((reinterpret_cast<UINTN>(buffer) & 7) != 0) return EFI_INVALID_PARAMETER;  // blocks are 8-byte aligned
  auto* block = static_cast<UINT8*>(buffer) - sizeof(PoolBlockHeader);
  auto* header = reinterpret_cast<PoolBlockHeader*>(block);
  if (header->Signature != kPoolHeaderSignature && header->Signature != kPoolGuardedSignature) {
    return EFI_INVALID_PARAMETER;
  }
  // A damaged size must not send the tail check to a wild address: a real
  // block is at least the overhead, 8-byte sized, and a small block stays
  // inside its page.
  const UINT64 size = header->Size;
  const UINTN classIndex = PoolClassOf(size);
  const UINT64 pageOffset = reinterpret_cast<UINTN>(block) & EFI_PAGE_MASK;
  if (size < kPoolOverhead || (size & 7) != 0 || size > kAllOnes - reinterpret_cast<UINTN>(block)) {
    return EFI_INVALID_PARAMETER;
  }
  if (classIndex < kFirstPageClass ? pageOffset + BucketSizes[classIndex] > EFI_PAGE_SIZE : pageOffset != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (classIndex >= kFirstPageClass && !PagesHoldBlock(block, size, header->MemoryType)) return EFI_INVALID_PARAMETER;
  auto* tail = reinterpret_cast<PoolBlockTail*>(block + size - sizeof(PoolBlockTail));
  if (tail->Signature != kPoolTailSignature || tail->Size != size) return EFI_INVALID_PARAMETER;
  // A block of a type without a head was never handed out by pool.
  PoolHead* head = FindPoolHead(header->MemoryType);
  if (head == nullptr) return EFI_INVALID_PARAMETER;

  head->Used = head->Used > size ? head->Used - size : 0;
  *type = header->MemoryType;
  header->Signature = 0;
  tail->Signature = 0;
  if (classIndex >= kFirstPageClass) {
    ReleasePoolPages(block, EfiSizeToPages(size));
  } else {
    PushFree(*head, block, classIndex);
    UINT8* page = reinterpret_cast<UINT8*>(reinterpret_cast<UINTN>(block) & ~EFI_PAGE_MASK);
    if (PageAllFree(page)) {
      UnlinkPageBlocks(page);
      ReleasePoolPages(page, 1);
    }
  }
  FreeHeadIfUnused(head);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer) {
  if ((poolType >= EfiPersistentMemory && poolType < kFirstOemType) || poolType == EfiConventionalMemory ||
      buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *buffer = nullptr;
  if (size > 0xFFFFFFFFFFFFFFD7ull || AllocationMustFail()) return EFI_OUT_OF_RESOURCES;
  // A nested allocation from a notify function running under the lock fails
  // instead of corrupting the lists it is walking.
  if (EFI_ERROR(LockTryAcquire(PoolLock))) return EFI_OUT_OF_RESOURCES;
  *buffer = AllocateFromPool(poolType, size);
  LockRelease(PoolLock);
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  OnRuntimeMemoryChange(poolType);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool(VOID* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 type = 0;
  EFI_STATUS status;
  {
    TplGuard guard(PoolLock);
    status = ReturnToPool(buffer, &type);
  }
  // Rebuilt with the pool lock released: the table is itself allocated.
  if (!EFI_ERROR(status)) OnRuntimeMemoryChange(type);
  return status;
}

VOID* AllocateBootServicesPool(UINTN size) {
  VOID* buffer = nullptr;
  return EFI_ERROR(AllocatePool(EfiBootServicesData, size, &buffer)) ? nullptr : buffer;
}

VOID* AllocateZeroPool(EFI_MEMORY_TYPE type, UINTN size) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(AllocatePool(type, size, &buffer))) return nullptr;
  ZeroMemory(buffer, size);
  return buffer;
}

VOID* AllocateCopyPool(EFI_MEMORY_TYPE type, UINTN size, const VOID* source) {
  VOID* buffer = nullptr;
  if (EFI_ERROR(AllocatePool(type, size, &buffer))) return nullptr;
  if (size != 0 && source != buffer) CopyMemory(buffer, source, size);
  return buffer;
}
