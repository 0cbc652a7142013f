// The capsule services (machine-independent): both answer EFI_UNSUPPORTED.
#pragma once

#include "uefi/SystemTable.h"

[[nodiscard]] EFI_STATUS StartCapsuleServices(EFI_SYSTEM_TABLE* systemTable);
