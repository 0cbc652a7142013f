/*
 * Holds the image handle and table pointers that shared helpers read; LibrarySetGlobals replaces
 * all four together, so a null system table clears both services pointers.
 */
#include "support/Library.h"

EFI_HANDLE LibImageHandle = nullptr;
EFI_SYSTEM_TABLE* LibSystemTable = nullptr;
EFI_BOOT_SERVICES* LibBootServices = nullptr;
EFI_RUNTIME_SERVICES* LibRuntimeServices = nullptr;

void LibrarySetGlobals(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibImageHandle = imageHandle;
  LibSystemTable = systemTable;
  LibBootServices = systemTable ? systemTable->BootServices : nullptr;
  LibRuntimeServices = systemTable ? systemTable->RuntimeServices : nullptr;
}
