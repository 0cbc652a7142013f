// Media Sanitization driver entry. The setup page and the erase engine are
// not built yet: the driver records its globals, says so on the debug
// output, installs nothing and reports success.
#include "support/Debug.h"
#include "support/Library.h"
#include "platform/PageBuildTrigger.h"
#include "platform/PopupServices.h"
#include "platform/StorageDeviceList.h"
#include "platform/StorageErase.h"
#include "uefi/SystemTable.h"

const char* DriverName = "media-sanitize";

extern "C" EFI_STATUS EFIAPI MediaSanitizeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  DebugPrint(DEBUG_INFO, "%a: loaded; setup page not built yet\n", DriverName);
  return EFI_SUCCESS;
}
