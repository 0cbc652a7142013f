// The message dialog: "Confirm to continue" or "Network Error" with an OK
// button, shown until the user confirms with Enter or the button.
#include "drivers/recovery-notice/NoticeGlobals.h"
#include "drivers/recovery-notice/ScreenInstance.h"
#include "drivers/recovery-notice/WidgetTrees.h"

namespace {

constexpr CHAR16 kConfirmMessage[] = u"Press to continue.\n";

// The match must be exact, including the line feed and the end of the string; a null message
// counts as no match. A shorter or longer text differs at the latest where one of them ends, so
// neither is read past its terminator.
bool IsConfirmMessage(const CHAR16* message) {
  if (message == nullptr) return false;
  for (UINTN i = 0;; ++i) {
    if (message[i] != kConfirmMessage[i]) return false;
    if (message[i] == 0) return true;
  }
}

}  // namespace

EFI_STATUS EFIAPI DialogKeyHandler(WidgetNode*, UINTN) {
  EFI_INPUT_KEY key = {};
  // 0x0D is the carriage return that Enter delivers; other keys leave the loop running.
  if (!EFI_ERROR(Notice.UiEngine->GetLastKey(0, 0, &key)) && key.UnicodeChar == 0x0D) {
    (void)Notice.UiEngine->EndInputLoop(0, 1);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OkButtonHandler(WidgetNode*, UINTN) {
  (void)Notice.UiEngine->EndInputLoop(0, 1);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ShowMessage(UINTN, const CHAR16* Message) {
  if (Notice.CurrentClass >= kLayoutClasses) return EFI_UNSUPPORTED;
  // The dialog is built on first use and kept in Notice for later calls.
  if (Notice.Dialog == nullptr) {
    Notice.Dialog = BuildInstance(DialogTree, kDialogTemplates, LayoutTable(GroupDialog, Notice.CurrentClass));
    if (Notice.Dialog == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  (void)Notice.UiEngine->MakeCurrent(0, Notice.Dialog);
  const bool confirm = IsConfirmMessage(Message);
  // Both texts are set each time, because the kept dialog still has the choice of the previous
  // call.
  SetObjectVisibility(Notice.Dialog, kObjConfirm, confirm ? kVisible : kHidden);
  SetObjectVisibility(Notice.Dialog, kObjNetworkError, confirm ? kHidden : kVisible);
  PositionPointer(0);
  (void)Notice.UiEngine->DrawTree(0, Notice.Dialog, Notice.Dialog->Data);
  (void)Notice.UiEngine->RunInputLoop(0);
  return EFI_SUCCESS;
}
