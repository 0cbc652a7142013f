// Builds a hand-off block list in a caller's buffer, as a previous boot
// phase would: the hand-off information table first, then whatever HOBs the
// machine glue adds, then the end HOB. Freestanding: used by the host
// harness and tests now, by the machine loaders of the images later.
#pragma once

#include "pi/Hob.h"

class HobBuilder {
 public:
  // `buffer` becomes the start of the list; the hand-off table describes
  // memory [memoryBottom, memoryTop) with free memory up to freeMemoryTop.
  HobBuilder(VOID* buffer, UINTN capacity, EFI_PHYSICAL_ADDRESS memoryBottom, EFI_PHYSICAL_ADDRESS memoryTop,
             EFI_PHYSICAL_ADDRESS freeMemoryTop, UINT32 bootMode = BOOT_WITH_FULL_CONFIGURATION);

  EFI_HOB_RESOURCE_DESCRIPTOR* AddResource(UINT32 type, UINT32 attributes, EFI_PHYSICAL_ADDRESS start, UINT64 length);
  EFI_HOB_MEMORY_ALLOCATION* AddMemoryAllocation(const EFI_GUID& name, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                                 EFI_MEMORY_TYPE type);
  EFI_HOB_MEMORY_ALLOCATION_MODULE* AddModule(const EFI_GUID& moduleName, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                              EFI_PHYSICAL_ADDRESS entryPoint);
  EFI_HOB_FIRMWARE_VOLUME* AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_HOB_FIRMWARE_VOLUME3* AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus);
  EFI_HOB_CPU* AddCpu(UINT8 memoryBits, UINT8 ioBits);
  // Returns the data area (dataSize bytes, zero-filled), or nullptr when the
  // HOB would not fit or exceed 65535 bytes.
  VOID* AddGuid(const EFI_GUID& name, const VOID* data, UINTN dataSize);
  // A HOB of any type with `bodySize` zero bytes after the header.
  EFI_HOB_GENERIC_HEADER* AddRaw(UINT16 type, UINTN bodySize);

  // Writes the end HOB and sets the free-memory bottom to the end of the
  // list. Returns the list, or nullptr when anything did not fit.
  VOID* Finish();

  EFI_HOB_HANDOFF_INFO_TABLE* Handoff() const { return HandoffTable; }
  bool Overflowed() const { return Overflow; }
  UINTN Used() const { return Cursor - Base; }

 private:
  VOID* Reserve(UINT16 type, UINTN length);

  UINT8* Base;
  UINT8* Cursor;
  UINT8* Limit;
  EFI_HOB_HANDOFF_INFO_TABLE* HandoffTable;
  bool Overflow = false;
};

// Typical resource attributes of tested, cacheable RAM.
inline constexpr UINT32 kTestedMemoryAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_TESTED |
    EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;
