/*
 * Wraps the boot services allocators so that failure, including boot services not being set yet,
 * comes back as NULL. The pool helpers funnel through AllocatePoolOfType, and their buffers are
 * released with FreeLibPool. AllocateAlignedBootPages works in whole pages instead, so its result
 * must go back through FreePages.
 */
#include "support/MemoryLib.h"

#include "support/Library.h"
#include "support/MemoryOps.h"

VOID* AllocatePoolOfType(EFI_MEMORY_TYPE type, UINTN size) {
  if (LibBootServices == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(LibBootServices->AllocatePool(type, size, &buffer))) return nullptr;
  return buffer;
}

VOID* AllocateBootData(UINTN size) { return AllocatePoolOfType(EfiBootServicesData, size); }

VOID* AllocateRuntimeData(UINTN size) { return AllocatePoolOfType(EfiRuntimeServicesData, size); }

VOID* AllocateZeroedPool(EFI_MEMORY_TYPE type, UINTN size) {
  VOID* buffer = AllocatePoolOfType(type, size);
  if (buffer != nullptr) ZeroMemory(buffer, size);
  return buffer;
}

// Bytes past the old contents are zero: growing 16 to 64 leaves 48 zero bytes. If allocation
// fails, the old buffer is neither freed nor changed and still belongs to the caller.
VOID* ResizePool(UINTN oldSize, UINTN newSize, VOID* oldBuffer) {
  VOID* buffer = AllocateZeroedPool(EfiBootServicesData, newSize);
  if (buffer == nullptr) return nullptr;
  if (oldBuffer != nullptr) {
    CopyMemory(buffer, oldBuffer, oldSize < newSize ? oldSize : newSize);
    FreeLibPool(oldBuffer);
  }
  return buffer;
}

VOID* AllocateAlignedBootPages(UINTN pages, UINTN alignment) {
  if (pages == 0 || LibBootServices == nullptr) return nullptr;
  if ((alignment & (alignment - 1)) != 0) return nullptr;
  EFI_PHYSICAL_ADDRESS base = 0;
  // Page allocations already start on a page boundary, so smaller alignments need no extra pages.
  if (alignment <= EFI_PAGE_SIZE) {
    if (EFI_ERROR(LibBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &base))) return nullptr;
    return reinterpret_cast<VOID*>(base);
  }

  // Basic algorithm: take enough extra pages that an aligned block of
  // `pages` must lie inside, then give back what lies below and above it.
  const UINTN extra = static_cast<UINTN>(EfiSizeToPages(alignment));
  // Keeps pages + extra from wrapping to a small total.
  if (pages > ~static_cast<UINTN>(0) - extra) return nullptr;
  const UINTN total = pages + extra;
  if (EFI_ERROR(LibBootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, total, &base))) return nullptr;
  // For 3 pages at 64 KiB alignment, total is 19. A base of 0x5000 rounds up to 0x10000, giving 11
  // pages below and 5 above to return.
  const EFI_PHYSICAL_ADDRESS aligned = (base + alignment - 1) & ~static_cast<EFI_PHYSICAL_ADDRESS>(alignment - 1);
  const UINTN below = static_cast<UINTN>((aligned - base) / EFI_PAGE_SIZE);
  const UINTN above = total - below - pages;
  if (below > 0) (void)LibBootServices->FreePages(base, below);
  if (above > 0) (void)LibBootServices->FreePages(aligned + EfiPagesToSize(pages), above);
  return reinterpret_cast<VOID*>(aligned);
}

void FreeLibPool(VOID* buffer) {
  if (buffer != nullptr && LibBootServices != nullptr) (void)LibBootServices->FreePool(buffer);
}
