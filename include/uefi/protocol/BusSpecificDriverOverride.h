// EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL (UEFI standard, "EFI Driver
// Model"): a bus driver names the drivers its child prefers.
#pragma once

#include "uefi/Base.h"

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER)(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL* This,
                                                                        EFI_HANDLE* DriverImageHandle);

struct EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL {
  EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
};
static_assert(sizeof(EFI_BUS_SPECIFIC_DRIVER_OVERRIDE_PROTOCOL) == 8);
