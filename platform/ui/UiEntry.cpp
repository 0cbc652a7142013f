// Entry of the UI platform driver: installs the engine, display refresh,
// layout class and cursor control on one new handle.
#include "platform/ui/UiEngine.h"
#include "support/Library.h"

extern "C" EFI_STATUS EFIAPI UiEngineEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  Engine = {};
  const CHAR8 english[] = "en-US";
  for (UINTN i = 0; i < sizeof(english); ++i) Engine.Language[i] = english[i];
  EFI_HANDLE handle = nullptr;
  EFI_GUID guids[] = {UI_ENGINE_PROTOCOL_GUID, DISPLAY_REFRESH_PROTOCOL_GUID, LAYOUT_CLASS_PROTOCOL_GUID,
                      CURSOR_CONTROL_PROTOCOL_GUID};
  VOID* interfaces[] = {&UiEngineInterface, &DisplayRefreshInterface, &LayoutClassInterface, &CursorControlInterface};
  for (UINTN i = 0; i < 4; ++i) {
    EFI_STATUS status = LibBootServices->InstallProtocolInterface(&handle, &guids[i], EFI_NATIVE_INTERFACE, interfaces[i]);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}
