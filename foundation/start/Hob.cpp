#include "foundation/start/Hob.h"

#include "support/Debug.h"
#include "uefi/Guids.h"

VOID* HobList = nullptr;

const VOID* NextHob(const VOID* hob) {
  auto* header = HobHeader(hob);
  if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
  if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
    DebugPrint(DEBUG_ERROR, "hand-off list: HOB type 0x%x at %p has length %u, shorter than a header; walk stopped\n",
               header->HobType, hob, header->HobLength);
    return nullptr;
  }
  return static_cast<const UINT8*>(hob) + header->HobLength;
}

const VOID* FindHobOfType(UINT16 type, const VOID* start) {
  for (const VOID* hob = start; hob != nullptr && !IsEndHob(hob); hob = NextHob(hob)) {
    if (HobHeader(hob)->HobType == type) return hob;
  }
  return nullptr;
}

const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& guid, const VOID* start) {
  for (const VOID* hob = FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, start); hob != nullptr;
       hob = FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, NextHob(hob))) {
    auto* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (GuidEqual(guidHob->Name, guid)) return guidHob;
  }
  return nullptr;
}

const EFI_HOB_MEMORY_ALLOCATION_MODULE* FindFoundationModuleHob(const VOID* start) {
  for (const VOID* hob = FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, start); hob != nullptr;
       hob = FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, NextHob(hob))) {
    auto* module = static_cast<const EFI_HOB_MEMORY_ALLOCATION_MODULE*>(hob);
    if (GuidEqual(module->MemoryAllocationHeader.Name, EFI_HOB_MEMORY_ALLOC_MODULE_GUID)) return module;
  }
  return nullptr;
}
