// Pop-up stand-in: PopupServicesProtocol drawn as text boxes into a text
// sink (the console by default). Answers come from a script when one is
// queued (tests, --keys), else from the console's keyboard.
#pragma once

#include "platform/PopupServices.h"
#include "uefi/SystemTable.h"

extern POPUP_SERVICES_PROTOCOL PopupInstance;

typedef void (*PopupTextSink)(const CHAR16* text, VOID* context);

// Installs the protocol on a new handle; text goes to `sink` (NULL: the
// system table's ConOut).
[[nodiscard]] EFI_STATUS StartPopupServices(PopupTextSink sink, VOID* context);
extern "C" EFI_STATUS EFIAPI PopupServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Scripted answers, used in order: a yes/no answer for MessageBox questions
// (notices need none) and typed text for PasswordPrompt. Text is copied;
// the copy is wiped once used or when the script is cleared.
[[nodiscard]] EFI_STATUS QueuePopupAnswer(bool yes);
[[nodiscard]] EFI_STATUS QueuePopupText(const CHAR16* text);
void ClearPopupScript();
UINTN PendingPopupAnswers();

// What was shown, for tests: counts and the last texts (escape sequences
// removed), the last percentage of the progress window.
struct PopupRecord {
  UINTN MessageBoxes;
  UINTN Questions;
  UINTN ProgressUpdates;
  UINTN PasswordPrompts;
  UINTN OpenWindows;
  UINTN LastPercentage;
  CHAR16 LastTitle[128];
  CHAR16 LastMessage[512];
};
extern PopupRecord PopupLog;
