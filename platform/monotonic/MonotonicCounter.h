// The monotonic counter stand-in, and the CRC32 it gives the boot services
// table (the IEEE 802.3 polynomial, reflected, as the UEFI specification
// uses for table headers).
#pragma once

#include "uefi/SystemTable.h"

UINT32 Crc32(const VOID* data, UINTN size);
extern "C" EFI_STATUS EFIAPI MonotonicCounterEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
