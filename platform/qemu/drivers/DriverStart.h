// What every q35 platform driver does first: the library globals, and the
// debug channels the machine's configuration HOB names.
#pragma once

#include "uefi/SystemTable.h"

void QemuDriverStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
