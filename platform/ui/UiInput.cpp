// The engine's key loop: keys come from the console input. Each key is
// handed to the current tree's root handler; Enter, when the loop is still
// running, and the space bar press the focused button.
#include "platform/ui/UiEngine.h"
#include "support/Library.h"
#include "uefi/protocol/SimpleTextIn.h"

const WidgetNode* UiFocusedButton(const WidgetNode* root);

namespace {

WIDGET_HANDLER RootHandler(const WidgetNode* root) {
  if (root == nullptr || root->Data == nullptr || root->Data->KindCode != kKindCodeRoot) return nullptr;
  const auto* kind = static_cast<const RootKindData*>(root->Data->KindData);
  return kind != nullptr ? kind->Handler : nullptr;
}

WIDGET_HANDLER ButtonHandler(const WidgetNode* button) {
  if (button == nullptr || button->Data == nullptr || button->Data->KindCode != kKindCodeTextButton) return nullptr;
  const auto* kind = static_cast<const TextButtonKindData*>(button->Data->KindData);
  return kind != nullptr ? kind->Handler : nullptr;
}

// Next key: EFI_SUCCESS, or an error when the console has no more keys to
// give (no console, or a device error), which ends the loop.
EFI_STATUS ReadKey(EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = LibSystemTable != nullptr ? LibSystemTable->ConIn : nullptr;
  if (in == nullptr) return EFI_NOT_FOUND;
  for (;;) {
    EFI_STATUS status = in->ReadKeyStroke(in, key);
    if (status != EFI_NOT_READY) return status;
    UINTN index = 0;
    if (in->WaitForKey == nullptr || EFI_ERROR(LibBootServices->WaitForEvent(1, &in->WaitForKey, &index))) {
      return EFI_NOT_READY;
    }
  }
}

}  // namespace

EFI_STATUS EFIAPI UiRunInputLoop(UINTN) {
  WidgetNode* root = Engine.Current;
  Engine.LoopRunning = true;
  Engine.LoopResult = 0;
  while (Engine.LoopRunning) {
    EFI_INPUT_KEY key = {};
    if (EFI_ERROR(ReadKey(&key))) {
      // Without input the loop cannot end any other way.
      Engine.LoopRunning = false;
      break;
    }
    Engine.LastKey = key;
    if (WIDGET_HANDLER handler = RootHandler(root)) (void)handler(root, kUiEventKey);
    if (!Engine.LoopRunning) break;
    if (key.UnicodeChar == u'\r' || key.UnicodeChar == u' ') {
      auto* button = const_cast<WidgetNode*>(UiFocusedButton(root));
      if (WIDGET_HANDLER handler = ButtonHandler(button)) (void)handler(button, kUiEventPress);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UiEndInputLoop(UINTN, UINTN Result) {
  Engine.LoopRunning = false;
  Engine.LoopResult = Result;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UiGetLastKey(UINTN, UINTN, EFI_INPUT_KEY* Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  *Key = Engine.LastKey;
  return EFI_SUCCESS;
}
