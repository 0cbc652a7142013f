// Pages and pool are not built yet: every request fails with
// EFI_NOT_AVAILABLE_YET and nothing is allocated.
#include "foundation/memory/Memory.h"

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_NOT_AVAILABLE_YET; }
EFI_STATUS EFIAPI GetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID** buffer) {
  if (buffer != nullptr) *buffer = nullptr;
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI FreePool(VOID*) { return EFI_NOT_AVAILABLE_YET; }
