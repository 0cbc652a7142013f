// The simple file system over the host folder of the application a run
// boots (read-only). Its handle carries a vendor device path of this GUID,
// which the boot manager looks for.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID HostFilesVendorGuid = {
    0x8b1f4e62, 0x3c07, 0x4d9a, {0xa5, 0x58, 0x1e, 0x92, 0x6f, 0x0b, 0xc3, 0x47}};
