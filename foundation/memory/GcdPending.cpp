// Until the GCD maps are built, the memory type of an address comes straight
// from the hand-off resource descriptors, which is what GCD initialisation
// will enter into the map; the memory space map itself stays empty.
#include "foundation/memory/Gcd.h"
#include "foundation/start/Hob.h"

ListEntry GcdMemorySpaceMap = {&GcdMemorySpaceMap, &GcdMemorySpaceMap};
TplLock GcdMemoryLock = MakeTplLock(TPL_NOTIFY);

void ResetGcdMaps() {
  InitializeList(&GcdMemorySpaceMap);
  GcdMemoryLock = MakeTplLock(TPL_NOTIFY);
}

EFI_GCD_MEMORY_TYPE GcdMemoryTypeAt(EFI_PHYSICAL_ADDRESS address) {
  EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeNonExistent;
  if (HobList == nullptr) return type;
  ForEachHob(HobList, [&](const EFI_HOB_GENERIC_HEADER* hob) {
    if (hob->HobType != EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) return;
    auto* resource = reinterpret_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(hob);
    if (address < resource->PhysicalStart || address - resource->PhysicalStart >= resource->ResourceLength) return;
    switch (resource->ResourceType) {
      case EFI_RESOURCE_SYSTEM_MEMORY:
        type = EfiGcdMemoryTypeSystemMemory;
        break;
      case EFI_RESOURCE_MEMORY_MAPPED_IO:
      case EFI_RESOURCE_FIRMWARE_DEVICE:
        type = EfiGcdMemoryTypeMemoryMappedIo;
        break;
      case EFI_RESOURCE_MEMORY_RESERVED:
        type = EfiGcdMemoryTypeReserved;
        break;
      default:
        break;
    }
  });
  return type;
}
