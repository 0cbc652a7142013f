// What the rest of the foundation asks of the GCD memory map.
#pragma once

#include "foundation/events/Tpl.h"
#include "pi/DxeServices.h"
#include "support/List.h"

// GCD memory type of the byte at `address` (EfiGcdMemoryTypeNonExistent
// outside every described range). Never touches the memory itself.
EFI_GCD_MEMORY_TYPE GcdMemoryTypeAt(EFI_PHYSICAL_ADDRESS address);

inline constexpr UINT64 kGcdRangeSignature = 0x6D646367;  // "gcdm"
// Internal capability bits of GCD entries (never reported as capabilities
// of system memory).
inline constexpr UINT64 kGcdPresent = 1ull << 56;
inline constexpr UINT64 kGcdInitialized = 1ull << 57;
inline constexpr UINT64 kGcdTested = 1ull << 58;
inline constexpr UINT64 kGcdPortSpace = 1ull << 62;  // memory-mapped I/O port space

// One range of a GCD map; each map tiles its space in address order.
struct GcdRange {
  UINT64 Signature;
  ListEntry Link;
  UINT64 BaseAddress;
  UINT64 EndAddress;  // inclusive
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(GcdRange) == 80);

inline GcdRange* GcdRangeOf(ListEntry* link) {
  return LIST_RECORD(link, GcdRange, Link);
}

// The memory space map (empty until GCD initialisation builds it), guarded
// by GcdMemoryLock. Memory services take GcdMemoryLock before PageLock.
extern ListEntry GcdMemorySpaceMap;
extern TplLock GcdMemoryLock;

// Start-up: the GCD maps back to empty for a fresh boot.
void ResetGcdMaps();
