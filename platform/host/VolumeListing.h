// The firmware volumes the foundation produced, as a driver finds them:
// every handle with EFI_FIRMWARE_VOLUME2_PROTOCOL, its block protocol for
// base and length, and the files GetNextFile returns.
#pragma once

#include <string>

#include "pi/FirmwareFile.h"

// "dxe-core", "driver", ... (the fvbuild manifest words); "oem 0xc1",
// "debug 0xe0", "ffs 0xf1" for the ranges; "type 0x10" otherwise.
std::string FileTypeText(EFI_FV_FILETYPE type);

// One line per volume, then one per file: name GUID, type, data size and the
// user-interface name when the file has one.
std::string DescribeVolumes();
// Every driver the dispatcher found, in discovery order, with its state.
std::string DescribeDrivers();

// Whether a handle with EFI_FIRMWARE_VOLUME2_PROTOCOL has its block protocol
// at `base`: false when the foundation refused the volume handed over there.
bool VolumeProducedAt(EFI_PHYSICAL_ADDRESS base);
