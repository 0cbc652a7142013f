// Device-path measurements the protocol database needs.
#pragma once

#include "uefi/DevicePath.h"

// Size in bytes of a well-formed path including its end node; 0 when the
// path is NULL or malformed (the library's validation rules).
UINTN ValidatedPathSize(const EFI_DEVICE_PATH_PROTOCOL* path);
// A pool copy of a well-formed path, or NULL.
EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* path);
