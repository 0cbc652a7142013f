// Security checks of LoadImage.
#pragma once

#include "pi/Security2Arch.h"
#include "pi/SecurityArch.h"

// The combined verdict of the security2 and security protocols present:
// EFI_SUCCESS, EFI_SECURITY_VIOLATION (load, but never run) or the failure
// that ends the load.
[[nodiscard]] EFI_STATUS AuthenticateImage(const EFI_DEVICE_PATH_PROTOCOL* path, VOID* file, UINTN size,
                                           BOOLEAN bootPolicy, bool fromVolume, UINT32 authenticationStatus);
