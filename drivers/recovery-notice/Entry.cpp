// Recovery notice driver entry. The screens, strings and QR codes are not
// built yet: the driver records its globals, says so on the debug output,
// installs nothing and reports success.
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/SystemTable.h"

const char* DriverName = "recovery-notice";

extern "C" EFI_STATUS EFIAPI RecoveryNoticeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  DebugPrint(DEBUG_INFO, "%a: loaded; notice screens not built yet\n", DriverName);
  return EFI_SUCCESS;
}
