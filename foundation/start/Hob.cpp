/*
 * Walks the hand-off block list and finds entries by type, by GUID, or as the foundation's module
 * allocation. Every search steps with NextHob, which ends the walk at the end marker or at a
 * length it cannot step by. FindHobOfType also checks that an entry is long enough for its type's
 * structure, and the GUID and module searches build on it, resuming behind each entry they reject.
 * Results point into the list itself, so they last only as long as it does.
 */
#include "foundation/start/Hob.h"

#include "support/Debug.h"
#include "uefi/Guids.h"

// The searches below do not read this; each takes its starting point from the caller.
VOID* HobList = nullptr;

// Reads the header at once, so `hob` must not be null.
const VOID* NextHob(const VOID* hob) {
  auto* header = HobHeader(hob);
  if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
  // A length of 0 would return the same HOB again and keep the walk from ending.
  if (header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
    DebugPrint(DEBUG_ERROR, "hand-off list: HOB type 0x%x at %p has length %u, shorter than a header; walk stopped\n",
               header->HobType, hob, header->HobLength);
    return nullptr;
  }
  // Every HOB is a whole number of 8-byte steps; any other length is a
  // damaged list, and the next header would be misaligned.
  if ((header->HobLength & 7) != 0) {
    DebugPrint(DEBUG_ERROR, "hand-off list: HOB type 0x%x at %p has length %u, not a multiple of 8; walk stopped\n",
               header->HobType, hob, header->HobLength);
    return nullptr;
  }
  return static_cast<const UINT8*>(hob) + header->HobLength;
}

namespace {

// The structure each type's readers cast a HOB to; types without one only
// need their header.
UINTN MinimumHobLength(UINT16 type) {
  switch (type) {
    case EFI_HOB_TYPE_HANDOFF: return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: return sizeof(EFI_HOB_MEMORY_ALLOCATION);
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR: return sizeof(EFI_HOB_RESOURCE_DESCRIPTOR);
    case EFI_HOB_TYPE_GUID_EXTENSION: return sizeof(EFI_HOB_GUID_TYPE);
    case EFI_HOB_TYPE_FV: return sizeof(EFI_HOB_FIRMWARE_VOLUME);
    case EFI_HOB_TYPE_CPU: return sizeof(EFI_HOB_CPU);
    case EFI_HOB_TYPE_FV3: return sizeof(EFI_HOB_FIRMWARE_VOLUME3);
    // Base and length, like a volume.
    case EFI_HOB_TYPE_UEFI_CAPSULE: return sizeof(EFI_HOB_FIRMWARE_VOLUME);
    // Base, length, volume name and file name.
    case EFI_HOB_TYPE_FV2: return sizeof(EFI_HOB_FIRMWARE_VOLUME) + 2 * sizeof(EFI_GUID);
    default: return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

}  // namespace

// Longer is accepted because data may follow the fixed structure, as after a GUID HOB's name. That
// data's length is left for the reader to check.
bool HobFitsItsType(const EFI_HOB_GENERIC_HEADER* hob) {
  if (hob->HobLength >= MinimumHobLength(hob->HobType)) return true;
  DebugPrint(DEBUG_ERROR, "hand-off list: HOB type 0x%x at %p has length %u, too short for its type; passed over\n",
             hob->HobType, hob, hob->HobLength);
  return false;
}

// `start` itself is examined, so a caller continuing a search passes NextHob of the last hit; the
// null this gives at the end simply yields null. An entry too short for its type is skipped, not
// treated as the end.
const VOID* FindHobOfType(UINT16 type, const VOID* start) {
  for (const VOID* hob = start; hob != nullptr && !IsEndHob(hob); hob = NextHob(hob)) {
    if (HobHeader(hob)->HobType == type && HobFitsItsType(HobHeader(hob))) return hob;
  }
  return nullptr;
}

// Returns the first match; to find further ones, call again with NextHob of the result.
const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& guid, const VOID* start) {
  for (const VOID* hob = FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, start); hob != nullptr;
       hob = FindHobOfType(EFI_HOB_TYPE_GUID_EXTENSION, NextHob(hob))) {
    auto* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
    if (GuidEqual(guidHob->Name, guid)) return guidHob;
  }
  return nullptr;
}

// Takes the first allocation HOB whose name is the module GUID.
const EFI_HOB_MEMORY_ALLOCATION_MODULE* FindFoundationModuleHob(const VOID* start) {
  for (const VOID* hob = FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, start); hob != nullptr;
       hob = FindHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION, NextHob(hob))) {
    auto* module = static_cast<const EFI_HOB_MEMORY_ALLOCATION_MODULE*>(hob);
    if (!GuidEqual(module->MemoryAllocationHeader.Name, EFI_HOB_MEMORY_ALLOC_MODULE_GUID)) continue;
    // FindHobOfType only vouched for the plain allocation structure; the module form is larger, so
    // its length is checked again before it is handed out.
    if (HobHeader(hob)->HobLength >= sizeof(EFI_HOB_MEMORY_ALLOCATION_MODULE)) return module;
    DebugPrint(DEBUG_ERROR, "hand-off list: module allocation HOB at %p has length %u, too short; passed over\n", hob,
               HobHeader(hob)->HobLength);
  }
  return nullptr;
}
