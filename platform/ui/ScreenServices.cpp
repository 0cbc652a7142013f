// Display refresh, layout class and cursor control, the small services
// around the engine. The layout class follows the screen: the three
// resolutions with a layout are classes 0 to 2, any other is class 3.
#include "platform/graphics/GraphicsOutput.h"
#include "platform/ui/UiEngine.h"
#include "support/Library.h"

namespace {

EFI_STATUS EFIAPI Flush() {
  // The framebuffer is the screen; nothing is buffered in between. What it
  // shows now is a finished frame for whoever records them.
  ++Engine.Counters.Flushes;
  EFI_GUID frameGuid = GraphicsFrameProtocolGuid;
  GraphicsFrameProtocol* frames = nullptr;
  if (!EFI_ERROR(LibBootServices->LocateProtocol(&frameGuid, nullptr, reinterpret_cast<VOID**>(&frames)))) {
    (void)frames->Present();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLayoutClass(UINT16* LayoutClass) {
  if (LayoutClass == nullptr) return EFI_INVALID_PARAMETER;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = EngineScreen();
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) return EFI_NOT_READY;
  const UINT32 width = gop->Mode->Info->HorizontalResolution;
  const UINT32 height = gop->Mode->Info->VerticalResolution;
  for (UINT16 i = 0; i < 3; ++i) {
    if (kGraphicsModes[i].Width == width && kGraphicsModes[i].Height == height) {
      *LayoutClass = i;
      return EFI_SUCCESS;
    }
  }
  *LayoutClass = 3;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CursorApply() {
  Engine.Cursor = Engine.PendingCursor;
  Engine.Cursor.Applies = ++Engine.PendingCursor.Applies;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CursorSetPosition(UINTN X, UINTN Y) {
  Engine.PendingCursor.X = X;
  Engine.PendingCursor.Y = Y;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CursorSetArea(UINTN X0, UINTN Y0, UINTN Width, UINTN Height) {
  Engine.PendingCursor.AreaX = X0;
  Engine.PendingCursor.AreaY = Y0;
  Engine.PendingCursor.AreaWidth = Width;
  Engine.PendingCursor.AreaHeight = Height;
  return EFI_SUCCESS;
}

}  // namespace

DISPLAY_REFRESH_PROTOCOL DisplayRefreshInterface = {
    kDisplayRefreshRevision, {0, 0, 0}, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr}, Flush};
LAYOUT_CLASS_PROTOCOL LayoutClassInterface = {{nullptr, nullptr}, GetLayoutClass};
CURSOR_CONTROL_PROTOCOL CursorControlInterface = {nullptr, CursorApply, {nullptr, nullptr, nullptr, nullptr, nullptr},
                                                  CursorSetPosition, {nullptr, nullptr}, CursorSetArea};
