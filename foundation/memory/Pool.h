// Internal state of the pool allocator. Everything here is guarded by
// PoolLock; page operations inside take PageLock after it.
#pragma once

#include "foundation/events/Tpl.h"
#include "support/List.h"
#include "uefi/Base.h"

inline constexpr UINTN kPoolClassCount = 12;
inline constexpr UINTN kFirstPageClass = 7;  // classes from here on are served by whole pages
inline constexpr UINT64 BucketSizes[kPoolClassCount] = {128,  256,  384,  640,   1024,  1664,
                                                        2688, 4352, 7040, 11392, 18432, 29824};
inline constexpr UINTN kStaticPoolHeads = 16;
inline constexpr UINT64 kPoolHeadSignature = 0x74736C70;     // "plst"
inline constexpr UINT32 kPoolHeaderSignature = 0x30646870;   // "phd0"
inline constexpr UINT32 kPoolGuardedSignature = 0x31646870;  // "phd1"
inline constexpr UINT32 kPoolTailSignature = 0x6C617470;     // "ptal"
inline constexpr UINT32 kPoolFreeSignature = 0x30726670;     // "pfr0"
inline constexpr UINT64 kPoolOverhead = 40;                  // header and tail

struct PoolHead {
  UINT64 Signature;  // 0 for the static heads, "plst" for on-demand heads
  UINT64 Used;       // bytes of the blocks currently allocated from this head
  UINT32 MemoryType;
  ListEntry FreeList[kPoolClassCount];
  ListEntry Link;  // on-demand heads only
};
static_assert(sizeof(PoolHead) == 232);

struct PoolBlockHeader {
  UINT32 Signature;
  UINT32 Unused;
  UINT32 MemoryType;
  UINT32 Reserved;
  UINT64 Size;  // header, data and tail
};
static_assert(sizeof(PoolBlockHeader) == 24);

struct PoolBlockTail {
  UINT32 Signature;
  UINT32 Reserved;
  UINT64 Size;
};
static_assert(sizeof(PoolBlockTail) == 16);

// A free small block reuses its first bytes.
struct PoolFreeBlock {
  UINT32 Signature;
  UINT32 ClassIndex;
  ListEntry Link;
};

extern TplLock PoolLock;
extern PoolHead StaticPoolHeads[kStaticPoolHeads];
extern ListEntry OnDemandPoolHeads;

void ResetPool();
VOID* AllocateFromPool(UINT32 type, UINT64 size);
[[nodiscard]] EFI_STATUS ReturnToPool(VOID* buffer, UINT32* type);
PoolHead* PoolHeadOfType(UINT32 type);
// The existing head of `type` (never creates one), or nullptr.
PoolHead* FindPoolHead(UINT32 type);
// First class whose size is at least `blockSize` (kPoolClassCount when none).
UINTN PoolClassOf(UINT64 blockSize);
