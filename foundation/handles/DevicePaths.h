// Device-path copies owned by the protocol database.
#pragma once

#include "support/DevicePathLib.h"

// A copy of a well-formed path in the database's pool, or NULL (malformed
// path, or no pool).
EFI_DEVICE_PATH_PROTOCOL* DuplicatePath(const EFI_DEVICE_PATH_PROTOCOL* path);
