// The monotonic counter, and the CRC32 (TableCrc.h) it gives the boot
// services table. StartMonotonicCounter is the machine-independent part;
// the emulator's and the q35 machine's entry points call it.
#pragma once

#include "platform/common/TableCrc.h"
#include "uefi/SystemTable.h"

[[nodiscard]] EFI_STATUS StartMonotonicCounter(EFI_SYSTEM_TABLE* systemTable);
extern "C" EFI_STATUS EFIAPI MonotonicCounterEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
