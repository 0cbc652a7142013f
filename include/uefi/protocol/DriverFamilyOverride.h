// EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL (UEFI specification, "EFI Driver
// Model"): drivers of one family are tried in descending version.
#pragma once

#include "uefi/Base.h"

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL;

typedef UINT32(EFIAPI* EFI_DRIVER_FAMILY_OVERRIDE_GET_VERSION)(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL* This);

struct EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL {
  EFI_DRIVER_FAMILY_OVERRIDE_GET_VERSION GetVersion;
};
static_assert(sizeof(EFI_DRIVER_FAMILY_OVERRIDE_PROTOCOL) == 8);
