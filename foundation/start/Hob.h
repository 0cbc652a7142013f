// Reader of the hand-off block list.
#pragma once

#include "pi/Hob.h"

// Start of the list currently in force: the list handed over, then its pool
// copy (made by GCD initialisation), or a replacement made by the token
// database refresh.
extern VOID* HobList;

inline const EFI_HOB_GENERIC_HEADER* HobHeader(const VOID* hob) {
  return static_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
}
inline bool IsEndHob(const VOID* hob) { return HobHeader(hob)->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST; }

// The HOB after `hob`, or nullptr when `hob` is the end HOB or its HobLength
// is shorter than a HOB header or not a multiple of 8 (a corrupt list: the
// walk stops there instead of looping, reading backwards or misaligned).
const VOID* NextHob(const VOID* hob);

// Whether `hob` is long enough for the structure of its type. A shorter one
// (a damaged list) is passed over by the typed searches and the full walk,
// so its fields are never read from whatever follows it.
bool HobFitsItsType(const EFI_HOB_GENERIC_HEADER* hob);

// First HOB of `type` at or after `start` that fits its type, or nullptr at
// the end HOB.
const VOID* FindHobOfType(UINT16 type, const VOID* start);

// First GUID-extension HOB named `guid` at or after `start`, or nullptr.
const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& guid, const VOID* start);

inline const VOID* GuidHobData(const EFI_HOB_GUID_TYPE* hob) { return hob + 1; }
inline UINTN GuidHobDataSize(const EFI_HOB_GUID_TYPE* hob) {
  return hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE) ? hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

// The module allocation HOB of the foundation's own image, or nullptr.
const EFI_HOB_MEMORY_ALLOCATION_MODULE* FindFoundationModuleHob(const VOID* start);

// Full walk: visits every HOB that fits its type from `start` up to, not
// including, the end.
template <typename Visitor>
void ForEachHob(const VOID* start, Visitor&& visit) {
  for (const VOID* hob = start; hob != nullptr && !IsEndHob(hob); hob = NextHob(hob)) {
    if (HobFitsItsType(HobHeader(hob))) visit(HobHeader(hob));
  }
}
