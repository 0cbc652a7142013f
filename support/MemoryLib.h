// Allocation helpers over the page and pool boot services of the image's
// library globals. Every helper returns NULL on failure.
#pragma once

#include "uefi/SystemTable.h"

VOID* AllocatePoolOfType(EFI_MEMORY_TYPE type, UINTN size);
VOID* AllocateBootData(UINTN size);     // EfiBootServicesData
VOID* AllocateRuntimeData(UINTN size);  // EfiRuntimeServicesData
VOID* AllocateZeroedPool(EFI_MEMORY_TYPE type, UINTN size);

// A new zero-filled EfiBootServicesData buffer of `newSize` holding the
// first min(oldSize, newSize) bytes of `oldBuffer`, which is freed. A NULL
// `oldBuffer` gives just the new buffer. On failure the old buffer is left
// as it was (the caller still owns it).
VOID* ResizePool(UINTN oldSize, UINTN newSize, VOID* oldBuffer);

// `pages` EfiBootServicesData pages starting on a multiple of `alignment`
// (a power of two; up to 4096 means page alignment). The extra pages taken
// to find the boundary are given back. NULL for 0 pages or an alignment
// that is not a power of two.
VOID* AllocateAlignedBootPages(UINTN pages, UINTN alignment);

// Gives back pool of any of the helpers above; NULL is ignored.
void FreeLibPool(VOID* buffer);
