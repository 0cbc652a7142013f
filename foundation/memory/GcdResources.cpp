/*
 * Sorts hand-off resource descriptors into the class each gets in the GCD maps, memory or I/O.
 * ClassifyResource decides by resource type and looks at the attributes just for system memory,
 * where the tested state settles the class. A descriptor that matches no case comes back with
 * Known false. GcdCapabilitiesOf separately turns resource attributes into capabilities, given the
 * memory type.
 */
#include "foundation/memory/GcdResources.h"

#include "foundation/memory/ResourceAttributes.h"

namespace {

GcdResourceClass Memory(EFI_GCD_MEMORY_TYPE type) {
  return {true, GcdSpace::Memory, type, EfiGcdIoTypeNonExistent};
}
GcdResourceClass Io(EFI_GCD_IO_TYPE type) {
  return {true, GcdSpace::Io, EfiGcdMemoryTypeNonExistent, type};
}
constexpr GcdResourceClass kSkipped = {false, GcdSpace::Memory, EfiGcdMemoryTypeNonExistent, EfiGcdIoTypeNonExistent};

GcdResourceClass ClassifySystemMemory(UINT32 attributes) {
  const UINT32 usable = attributes & kUsableMemoryMask;
  if (usable == kUsableMemoryValue) {
    return Memory((attributes & EFI_RESOURCE_ATTRIBUTE_MORE_RELIABLE) != 0 ? EfiGcdMemoryTypeMoreReliable
                                                                           : EfiGcdMemoryTypeSystemMemory);
  }
  // Present (and perhaps initialized) but untested: reserved until promoted.
  if (usable == 3 || usable == 1) return Memory(EfiGcdMemoryTypeReserved);
  // The persistent bit is part of the mask, so persistent memory that is present, initialized and
  // tested does not equal 7 above and is caught here.
  if ((attributes & EFI_RESOURCE_ATTRIBUTE_PERSISTENT) != 0) return Memory(EfiGcdMemoryTypePersistent);
  return kSkipped;
}

}  // namespace

GcdResourceClass ClassifyResource(const EFI_HOB_RESOURCE_DESCRIPTOR& resource) {
  switch (resource.ResourceType) {
    case EFI_RESOURCE_SYSTEM_MEMORY:
      return ClassifySystemMemory(resource.ResourceAttribute);
    case EFI_RESOURCE_MEMORY_MAPPED_IO:
    case EFI_RESOURCE_FIRMWARE_DEVICE:
      return Memory(EfiGcdMemoryTypeMemoryMappedIo);
    case EFI_RESOURCE_MEMORY_MAPPED_IO_PORT:
    case EFI_RESOURCE_MEMORY_RESERVED:
      return Memory(EfiGcdMemoryTypeReserved);
    case EFI_RESOURCE_MEMORY_UNACCEPTED:
      return Memory(EfiGcdMemoryTypeUnaccepted);
    case EFI_RESOURCE_IO:
      return Io(EfiGcdIoTypeIo);
    case EFI_RESOURCE_IO_RESERVED:
      return Io(EfiGcdIoTypeReserved);
    default:
      return kSkipped;
  }
}

// The flag is true for types other than system and more reliable memory.
UINT64 GcdCapabilitiesOf(UINT32 resourceAttribute, EFI_GCD_MEMORY_TYPE type) {
  return ResourceCapabilities(resourceAttribute, !IsSystemMemoryType(type));
}
