// EFI_SECURITY2_ARCH_PROTOCOL (PI standard, DXE architectural
// protocols): authorises a file or a device before it is used.
#pragma once

#include "uefi/DevicePath.h"

struct EFI_SECURITY2_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                                              const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                              VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
