// EFI_MEMORY_ATTRIBUTES_TABLE (UEFI standard): how the operating
// system is to map runtime memory, published as a configuration table.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT32 EFI_MEMORY_ATTRIBUTES_TABLE_VERSION = 2;
// The runtime code is built for forward control-flow guard.
inline constexpr UINT32 EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD = 0x1;

struct EFI_MEMORY_ATTRIBUTES_TABLE {
  UINT32 Version;
  UINT32 NumberOfEntries;
  UINT32 DescriptorSize;
  UINT32 Flags;
  // NumberOfEntries descriptors of DescriptorSize bytes follow.
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) == 16);
