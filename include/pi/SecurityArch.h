// EFI_SECURITY_ARCH_PROTOCOL (PI standard, DXE architectural
// protocols): authentication state of a file from a firmware volume.
#pragma once

#include "uefi/DevicePath.h"

struct EFI_SECURITY_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL* This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL* File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
