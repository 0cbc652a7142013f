// The ICH9 LPC bridge of the q35 machine (PCI 0:1f.0): its ACPI I/O block,
// which holds the power-management timer the foundation calibrates with.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT16 kIch9AcpiIoBase = 0x1800;  // the PM timer answers at base + 8 = 0x1808

// Programs the ACPI I/O base and turns its decoding on. Returns false when
// the bridge at 0:1f.0 is not an ICH9 LPC bridge (not a q35 machine).
bool Ich9EnableAcpiIo();
