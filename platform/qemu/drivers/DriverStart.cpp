/*
 * Sets the library globals first, since the table lookup after it takes no system table of its
 * own.
 */
#include "platform/qemu/drivers/DriverStart.h"

#include "support/Debug.h"
#include "support/Library.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"

namespace {
VOID* DriverHobList = nullptr;  // the foundation's copy of the hand-off list
}  // namespace

void QemuDriverStart(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  // A failed lookup leaves a definite null pointer.
  if (EFI_ERROR(GetConfigurationTable(&EFI_HOB_LIST_GUID, &DriverHobList))) DriverHobList = nullptr;
  DebugOutputUseHobList(&DriverHobList);
}
