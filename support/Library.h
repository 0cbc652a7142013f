// Library globals of an image: set once at entry (the foundation's
// LibraryStartup, a driver's entry point) and read by the shared helpers.
#pragma once

#include "uefi/SystemTable.h"

extern EFI_HANDLE LibImageHandle;
extern EFI_SYSTEM_TABLE* LibSystemTable;
extern EFI_BOOT_SERVICES* LibBootServices;
extern EFI_RUNTIME_SERVICES* LibRuntimeServices;

void LibrarySetGlobals(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);
