// The download screen. The screen instance is drawn once with backdrop,
// panel and texts; progress then goes to the overlay instance, which draws
// only the bar and the percentage over it, so every step drawn stays on
// screen.
#include "drivers/recovery-notice/NoticeGlobals.h"
#include "drivers/recovery-notice/ScreenInstance.h"
#include "drivers/recovery-notice/WidgetTrees.h"

namespace {

void HideSteps(WidgetNode* nodes) {
  for (UINT32 object = kObjBarEmpty + 1; object <= kObjBarLast; ++object) SetObjectVisibility(nodes, object, kHidden);
}

EFI_STATUS PrepareOverlay() {
  if (Notice.Overlay != nullptr) return EFI_SUCCESS;
  WidgetNode* overlay = BuildInstance(kDownloadTree, kDownloadTemplates, LayoutTable(GroupDownload, Notice.CurrentClass));
  if (overlay == nullptr) return EFI_OUT_OF_RESOURCES;
  Notice.Overlay = overlay;
  (void)Notice.UiEngine->MakeCurrent(0, overlay);
  HideSteps(overlay);
  const UINT32 underneath[] = {kObjBackdrop, kObjPanel, kObjTitle, kObjSecondLine};
  for (UINT32 object : underneath) SetObjectVisibility(overlay, object, kHidden);
  return EFI_SUCCESS;
}

EFI_STATUS ShowScreen() {
  if (Notice.Screen == nullptr) {
    WidgetNode* screen = BuildInstance(kDownloadTree, kDownloadTemplates, LayoutTable(GroupDownload, Notice.CurrentClass));
    if (screen == nullptr) return EFI_OUT_OF_RESOURCES;
    Notice.Screen = screen;
    (void)Notice.UiEngine->MakeCurrent(0, screen);
    HideSteps(screen);  // image 40, the empty bar, stays
    PositionPointer(1);
    (void)Notice.UiEngine->DrawTree(0, screen, screen->Data);
  } else {
    EFI_STATUS status = PrepareOverlay();
    if (EFI_ERROR(status)) return status;
  }
  (void)Notice.DisplayRefresh->Flush();
  return EFI_SUCCESS;
}

EFI_STATUS UpdateProgress(UINTN percent) {
  EFI_STATUS status = PrepareOverlay();
  if (EFI_ERROR(status)) return status;
  // Steps exist up to 100 %; checking the percentage first also keeps a huge
  // value from wrapping the object id onto some other object.
  if (percent != 0 && percent % 5 == 0 && percent <= 100) {
    SetObjectVisibility(Notice.Overlay, kObjBarEmpty + static_cast<UINT32>(percent / 5), kVisible);
  }
  const INT32 shown = percent > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<INT32>(percent);
  (void)SetFormattedString(kStringPercent, "%d%%", shown);
  if (WidgetNode* text = FindObject(Notice.Overlay, kObjPercent)) (void)Notice.UiEngine->Redraw(0, text);
  PositionPointer(1);
  (void)Notice.UiEngine->DrawTree(0, Notice.Overlay, Notice.Overlay->Data);
  (void)Notice.DisplayRefresh->Flush();
  return EFI_SUCCESS;
}

void ReleaseScreens() {
  ReleaseInstance(Notice.Overlay, kDownloadTemplates);
  ReleaseInstance(Notice.Screen, kDownloadTemplates);
  Notice.Overlay = nullptr;
  Notice.Screen = nullptr;
}

}  // namespace

EFI_STATUS EFIAPI ShowProgress(UINT8 Action, UINTN, UINTN, UINTN, UINTN Percent) {
  if (Action > kProgressRelease) return EFI_UNSUPPORTED;
  if (Action == kProgressRelease) {
    ReleaseScreens();
    return EFI_SUCCESS;
  }
  // Layout classes without tables have no screens to show.
  if (Notice.CurrentClass >= kLayoutClasses) return EFI_UNSUPPORTED;
  return Action == kProgressShow ? ShowScreen() : UpdateProgress(Percent);
}
