// What the rest of the foundation asks of the GCD memory map.
#pragma once

#include "pi/DxeServices.h"

// GCD memory type of the byte at `address` (EfiGcdMemoryTypeNonExistent
// outside every described range). Never touches the memory itself.
EFI_GCD_MEMORY_TYPE GcdMemoryTypeAt(EFI_PHYSICAL_ADDRESS address);
