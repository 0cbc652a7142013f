// ExitBootServices: the end of the boot-services phase.
#pragma once

#include "uefi/SystemTable.h"

// Signalled when a call fails (the caller may retry with a fresh key).
inline constexpr EFI_GUID ExitBootServicesFailedGroup = {
    0x4f6c5507, 0x232f, 0x4787, {0xb9, 0x5e, 0x72, 0xf8, 0x62, 0x49, 0x0c, 0xb1}};

// 1 until the notifications of the first call have run.
extern UINT8 FirstExitCall;
// Whether the last call's key matched MapKeyCounter.
extern UINT8 KeyMatched;
// ExitBootServicesDone (foundation/memory/ImageProtection.h) is set when a
// call succeeded; the memory attributes table is frozen then.

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE imageHandle, UINTN mapKey);

// Start-up: the flags back to their build-time values.
void ResetExitBootServices();
