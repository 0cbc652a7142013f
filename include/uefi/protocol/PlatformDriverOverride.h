// EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL (UEFI standard, "EFI Driver
// Model"): the platform names the drivers to try first on a controller.
#pragma once

#include "uefi/DevicePath.h"

// Declares how a platform puts its preferred drivers ahead of others for a controller. GetDriver
// names drivers already loaded, GetDriverPath names ones still to be loaded, and DriverLoaded
// reports the handle obtained from such a path.
struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL;

// DriverImageHandle is in and out: start with NULL, then pass back the last handle for the next
// one, until EFI_NOT_FOUND.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER)(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This,
                                                                    EFI_HANDLE ControllerHandle,
                                                                    EFI_HANDLE* DriverImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_DRIVER_OVERRIDE_GET_PATH)(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This,
                                                                  EFI_HANDLE ControllerHandle,
                                                                  EFI_DEVICE_PATH_PROTOCOL** DriverImagePath);
// Links path and handle, so the loaded driver can then be returned by GetDriver.
typedef EFI_STATUS(EFIAPI* EFI_PLATFORM_DRIVER_OVERRIDE_DRIVER_LOADED)(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL* This,
                                                                       EFI_HANDLE ControllerHandle,
                                                                       EFI_DEVICE_PATH_PROTOCOL* DriverImagePath,
                                                                       EFI_HANDLE DriverImageHandle);

struct EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL {
  EFI_PLATFORM_DRIVER_OVERRIDE_GET_DRIVER GetDriver;
  EFI_PLATFORM_DRIVER_OVERRIDE_GET_PATH GetDriverPath;
  EFI_PLATFORM_DRIVER_OVERRIDE_DRIVER_LOADED DriverLoaded;
};
static_assert(sizeof(EFI_PLATFORM_DRIVER_OVERRIDE_PROTOCOL) == 24);
