// Finds the foundation in the flash volume: the first valid file of type
// DXE core and its PE32 section. Reads the volume in place; everything in it
// is checked against the volume's bounds.
#pragma once

#include "uefi/Base.h"

struct DxeCoreImage {
  EFI_GUID FileName;   // becomes the module name of the foundation's allocation HOB
  const UINT8* Image;  // the PE32 section's data
  UINTN ImageSize;
};

// `volume` points at a firmware volume header of at most `available` bytes.
// Returns false when there is no volume, no DXE-core file or no PE32 section.
bool FindDxeCore(const VOID* volume, UINTN available, DxeCoreImage* found);
