// What a hand-off resource descriptor becomes in the GCD maps.
#pragma once

#include "foundation/memory/GcdInternal.h"
#include "pi/Hob.h"

struct GcdResourceClass {
  bool Known;  // false: the descriptor is not entered into either map
  GcdSpace Space;
  EFI_GCD_MEMORY_TYPE MemoryType;
  EFI_GCD_IO_TYPE IoType;
};

// Resource attributes that decide whether system memory is usable: present,
// initialized, tested, and none of the protection, I/O-width or persistent
// bits.
inline constexpr UINT32 kUsableMemoryMask = 0x85C387;
inline constexpr UINT32 kUsableMemoryValue = 7;

GcdResourceClass ClassifyResource(const EFI_HOB_RESOURCE_DESCRIPTOR& resource);

// GCD capabilities of a memory descriptor of `type`: every row of the
// attribute table applies to ranges that are not system memory.
UINT64 GcdCapabilitiesOf(UINT32 resourceAttribute, EFI_GCD_MEMORY_TYPE type);

inline bool IsSystemMemoryType(EFI_GCD_MEMORY_TYPE type) {
  return type == EfiGcdMemoryTypeSystemMemory || type == EfiGcdMemoryTypeMoreReliable;
}
