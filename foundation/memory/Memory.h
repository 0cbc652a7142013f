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
