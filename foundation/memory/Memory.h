// Page, memory-map and pool services of the foundation (boot-service names).
#pragma once

#include "uefi/SystemTable.h"

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                EFI_PHYSICAL_ADDRESS* memory);
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
EFI_STATUS EFIAPI GetMemoryMap(UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey,
                               UINTN* descriptorSize, UINT32* descriptorVersion);
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, VOID** buffer);
EFI_STATUS EFIAPI FreePool(VOID* buffer);

// Pages aligned to `alignment` bytes (a power of two); used by the image
// loader for sections that need more than page alignment.
[[nodiscard]] EFI_STATUS AllocatePagesAligned(UINTN alignment, EFI_MEMORY_TYPE type, UINTN pages,
                                              EFI_PHYSICAL_ADDRESS* out);

// Convenience pool allocators used throughout the foundation; NULL on
// failure.
VOID* AllocateBootServicesPool(UINTN size);
VOID* AllocateZeroPool(EFI_MEMORY_TYPE type, UINTN size);
// Copies `size` bytes of `source` into the new block (only when size is
// non-zero and the source is not the block itself).
VOID* AllocateCopyPool(EFI_MEMORY_TYPE type, UINTN size, const VOID* source);

// Start-up: every memory global back to its build-time state.
void ResetMemoryServices();
// Start-up: pool heads, the memory-type HOB, the initial free range (added
// to the map as EfiConventionalMemory). Returns false when no range could be
// added; `base`/`length` receive the range (0 when none).
bool InitializeMemoryServices(const VOID* hobStart, EFI_PHYSICAL_ADDRESS* base, UINT64* length);

// Debug output: one line per map entry (type, range, pages, attribute) in
// address order, then the pool heads in use.
void DumpMemoryMap();
// Consistency of the map and the pool; returns nullptr when every invariant
// holds, otherwise a description of the first broken one (for tests and
// randomized checks).
const char* CheckMemoryMapInvariants();
const char* CheckPoolInvariants();
