// What the rest of the foundation asks of the GCD memory map.
#pragma once

#include "foundation/events/Tpl.h"
#include "pi/DxeServices.h"
#include "support/List.h"

// GCD memory type of the byte at `address` (EfiGcdMemoryTypeNonExistent
// outside every described range). Never touches the memory itself.
EFI_GCD_MEMORY_TYPE GcdMemoryTypeAt(EFI_PHYSICAL_ADDRESS address);
// The types at two addresses, as two GcdMemoryTypeAt calls give them.
void GcdMemoryTypesAt(EFI_PHYSICAL_ADDRESS first, EFI_PHYSICAL_ADDRESS last, EFI_GCD_MEMORY_TYPE& firstType,
                      EFI_GCD_MEMORY_TYPE& lastType);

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

// --- Everything below is the GCD's own interface -------------------------

// The I/O space map, guarded by GcdIoLock. The two GCD locks are never held
// together.
extern ListEntry GcdIoSpaceMap;
extern TplLock GcdIoLock;

// DXE services (PI semantics).
EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 capabilities);
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment,
                                      UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE imageHandle,
                                      EFI_HANDLE deviceHandle);
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor);
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN* numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** memorySpaceMap);
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_IO_TYPE type, UINTN alignment,
                                  UINT64 length, EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE imageHandle,
                                  EFI_HANDLE deviceHandle);
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* descriptor);
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN* numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR** ioSpaceMap);

// Owner the GCD records for the foundation's own ranges: its image handle,
// or its image record while no handle exists yet, so those ranges are never
// seen as free.
EFI_HANDLE GcdFoundationOwner();

// Start-up: builds both maps from the hand-off list and the initial range
// chosen by memory services, hands every free system-memory range to the
// memory map and moves the hand-off list into pool (`*hobStart` and HobList
// then designate the copy). EFI_NOT_FOUND without a CPU HOB: no maps.
EFI_STATUS InitializeGcdServices(VOID** hobStart, EFI_PHYSICAL_ADDRESS initialBase, UINT64 initialLength);

// Debug output: one line per entry of each map, in address order.
void DumpGcdMaps();
// Consistency of both maps: each tiles its whole space, is sorted, has only
// signed entries and no two neighbours that could be one. Returns nullptr
// when every invariant holds, else a description of the first broken one.
const char* CheckGcdInvariants();
