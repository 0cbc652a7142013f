// The machine-independent runtime switch: the runtime architectural
// protocol record the foundation fills, SetVirtualAddressMap and
// ConvertPointer. Used by the emulator's runtime stand-in and by the q35
// runtime driver.
#pragma once

#include "pi/RuntimeArch.h"
#include "uefi/SystemTable.h"

// *address moved from the physical to the virtual address the map gives
// its runtime range (descriptors with EFI_MEMORY_RUNTIME; `mapSize` bytes
// of `descriptorSize`-byte descriptors). EFI_NOT_FOUND when no runtime
// range holds it; the address is then unchanged.
[[nodiscard]] EFI_STATUS ConvertWithMap(const EFI_MEMORY_DESCRIPTOR* map, UINTN mapSize, UINTN descriptorSize,
                                        UINT64* address);

// Replays the load-time fix-ups of a loaded runtime image for a move by
// `delta`: each site that still holds the value its fix-up log recorded
// gets the delta; a site the image has changed since is left alone.
// EFI_UNSUPPORTED for an image whose headers or log cannot be walked.
[[nodiscard]] EFI_STATUS RelocateRuntimeImage(const EFI_RUNTIME_IMAGE_ENTRY& image, UINT64 delta);

// The protocol record, empty lists, installed; the runtime-services slots
// SetVirtualAddressMap and ConvertPointer filled.
[[nodiscard]] EFI_STATUS StartRuntimeArch(EFI_SYSTEM_TABLE* systemTable);

// For tests: the installed record.
EFI_RUNTIME_ARCH_PROTOCOL* RuntimeArchRecord();
