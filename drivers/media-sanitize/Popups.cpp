// What the erase engine shows through PopupServicesProtocol: the window
// title, the confirmation, warnings, results, the password prompt and the
// progress window with its timer.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ProgressState.h"
#include "drivers/media-sanitize/Text.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "support/Print.h"

namespace sanitize {
namespace {

// Shows the messages, prompts and progress of an erase through Driver.Popup, with texts fetched
// from the driver's strings. An operation first calls SetupProgressTitle, then BeginStageText and
// the append functions, then ComposeWindowMessage and OpenProgressWindow; after that
// ProgressTimerNotify repaints the window until the timer is cancelled and the window closed.
// Title, stage text, message and window handle all live in the global Progress, so only one
// operation can use them at a time.
constexpr CHAR16 kEscape = 0x1B;
constexpr UINTN kTitleNameChars = 40;

// A fetched string, freed at the end of the scope; "" when it is missing so
// that a pop-up still shows.
class DriverText {
 public:
  explicit DriverText(UINT16 id) : Text(GetDriverString(id)) {}
  ~DriverText() { FreeLibPool(Text); }
  // A copy would free the same string a second time.
  DriverText(const DriverText&) = delete;
  DriverText& operator=(const DriverText&) = delete;
  // The cast only satisfies the pop-up interface, which takes non-const text; the literal itself
  // must not be written to.
  CHAR16* Get() { return Text != nullptr ? Text : const_cast<CHAR16*>(u""); }

 private:
  CHAR16* Text;
};

void MessageBox(CHAR16* title, CHAR16* message, UINT8 type, UINT8* answer) {
  if (Driver.Popup == nullptr) return;
  (void)Driver.Popup->MessageBox(title, message, type, answer);  // its status is not used
}

void ProgressBox(UINT8 action, CHAR16* message, UINTN percentage) {
  if (Driver.Popup == nullptr) return;
  UINTN extra = 0;
  (void)Driver.Popup->ProgressBox(action, Progress.Title, message, nullptr, percentage, &Progress.WindowHandle, &extra);
}

// Appends `text` to `buffer` (`capacity` characters), cutting what does not fit.
void AppendText(CHAR16* buffer, UINTN capacity, const CHAR16* text) {
  // The buffer must already be terminated, as its current length decides where the text goes. The
  // loop keeps one place for the NUL, so a capacity of 80 holds at most 79 characters.
  UINTN used = StrLen16(buffer);
  while (*text != 0 && used + 1 < capacity) buffer[used++] = *text++;
  buffer[used] = 0;
}

// Only Secure Erase is measured by time, so the clock is read for that kind alone. If it cannot be
// read, the null pointer makes ProgressPercentage return 0.
UINTN CurrentPercentage() {
  EFI_TIME now{};
  const EFI_TIME* time = nullptr;
  if (Progress.Kind == kOperationSecureErase && Driver.RuntimeServices != nullptr &&
      !EFI_ERROR(Driver.RuntimeServices->GetTime(&now, nullptr))) {
    time = &now;
  }
  return ProgressPercentage(Progress, time);
}

}  // namespace

EFI_STATUS SetupProgressTitle(EFI_HANDLE device, SanitizeDeviceRecord* copy) {
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  if (Driver.DeviceList == nullptr) return EFI_NOT_FOUND;
  SanitizeDeviceRecord* record = nullptr;
  for (ListEntry* link : ListRange{&Driver.DeviceList->DeviceList}) {
    auto* candidate = LIST_RECORD(link, SanitizeDeviceRecord, Link);
    if (candidate->Handle == device) {
      record = candidate;
      break;
    }
  }
  if (record == nullptr) return EFI_NOT_FOUND;
  // A byte copy of the whole record, including its list link; the copy is a snapshot and not a
  // member of the list.
  if (copy != nullptr) CopyMemory(copy, record, sizeof(SanitizeDeviceRecord));
  CHAR16 name[kProgressTitleChars] = {};
  // Copies 40 characters into a zeroed buffer of 80, so the name is terminated even when its first
  // 40 characters hold no NUL.
  CopyMemory(name, record->Name, kTitleNameChars * sizeof(CHAR16));
  ZeroMemory(Progress.Title, sizeof(Progress.Title));
  // Title was zeroed just before, so a NUL follows the escape character and AppendText continues
  // right behind it with the rest of the display sequence.
  Progress.Title[0] = kEscape;
  AppendText(Progress.Title, kProgressTitleChars, u"[1;31;m");
  AppendText(Progress.Title, kProgressTitleChars, name);
  return EFI_SUCCESS;
}

bool ConfirmErase() {
  // Without a pop-up no one can agree: treat it as declined.
  if (Driver.Popup == nullptr) return false;
  DriverText title(kStrWarning);
  DriverText message(kStrConfirm);
  UINT8 answer = 0;
  MessageBox(title.Get(), message.Get(), kPopupYesNo, &answer);
  return answer != kPopupAnswerDeclined;
}

void ShowWarning(UINT16 messageId) {
  DriverText title(kStrWarning);
  DriverText message(messageId);
  UINT8 answer = 0;
  MessageBox(title.Get(), message.Get(), kPopupNotice, &answer);
}

void ShowErrorMessage(EFI_STATUS status) {
  // These three statuses share the device error text; others, such as EFI_NOT_FOUND, get the
  // unexpected error text. The title is whatever SetupProgressTitle left in Progress.
  bool device = status == EFI_DEVICE_ERROR || status == EFI_WRITE_PROTECTED || status == EFI_NO_MEDIA;
  DriverText message(device ? kStrDeviceError : kStrUnexpectedError);
  UINT8 answer = 0;
  MessageBox(Progress.Title, message.Get(), kPopupNotice, &answer);
}

void ShowCompletionMessage() {
  UINT16 id = 0;
  switch (Progress.Kind) {
    case kOperationClear: id = kStrClearDone; break;
    case kOperationPurge: id = kStrPurgeDone; break;
    case kOperationSanitize: id = kStrSanitizeDone; break;
    case kOperationSecureErase: id = kStrSecureEraseDone; break;
    case kOperationFormat: id = kStrFormatDone; break;
    case kOperationOpal: id = kStrOpalDone; break;
    // A kind without a completion text, such as kOperationNone, shows nothing.
    default: return;
  }
  DriverText message(id);
  UINT8 answer = 0;
  MessageBox(Progress.Title, message.Get(), kPopupNotice, &answer);
}

void ShowResult(EFI_STATUS status) {
  if (EFI_ERROR(status)) {
    ShowErrorMessage(status);
  } else {
    ShowCompletionMessage();
  }
}

EFI_STATUS PromptPassword(CHAR16* password) {
  if (Driver.Popup == nullptr) return EFI_DEVICE_ERROR;
  constexpr UINT16 kPrompts[] = {kStrEnterUser, kStrEnterMaster, kStrEnterOpalAdmin};
  // 0, 1 and 2 select the user, master and admin prompts; a larger value falls back to the user
  // prompt and cannot index past the table.
  UINT16 prompt = kPrompts[Progress.PasswordType < 3 ? Progress.PasswordType : 0];
  // One more than the longest password for the NUL. The caller's `password` must have this size
  // too, since the full length is copied.
  constexpr UINTN kBufferBytes = (kPasswordMaxChars + 1) * sizeof(CHAR16);
  auto* typed = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, kBufferBytes));
  if (typed == nullptr) return EFI_OUT_OF_RESOURCES;
  POPUP_PASSWORD_ENTRY entry = {kStrBlank, kPasswordMaxChars, 1, typed};
  EFI_STATUS status = Driver.Popup->PasswordPrompt(Driver.HiiHandle, prompt, &entry, 1, nullptr);
  // Read before the wipe below, which would make any entry look empty.
  bool empty = typed[0] == 0;
  if (!empty) {
    CopyMemory(password, typed, kBufferBytes);
    password[kPasswordMaxChars] = 0;  // whatever the front end wrote, the copy ends here
  }
  // The typed text is a secret: gone before the buffer goes back to the pool.
  WipeSecret(typed, kBufferBytes);
  FreeLibPool(typed);
  // With text present the prompt's own status is passed on, so `password` can be filled although
  // the call failed. With no text the result is EFI_ACCESS_DENIED, whatever the prompt returned.
  if (!empty) return status;
  ShowWarning(kStrInvalidPassword);
  return EFI_ACCESS_DENIED;
}

void BeginStageText() { Progress.StageText[0] = 0; }

void AppendStageString(UINT16 id) {
  DriverText text(id);
  AppendText(Progress.StageText, kStageTextChars, text.Get());
}

void AppendStageFormat(UINT16 id, UINTN first, UINTN second) {
  DriverText format(id);
  CHAR16 line[128];
  // Both values are passed as 32-bit integers, so the fetched string must use conversions of that
  // width.
  PrintToBufferWide(line, sizeof(line), format.Get(), static_cast<INT32>(first), static_cast<INT32>(second));
  AppendText(Progress.StageText, kStageTextChars, line);
}

// Copies the stage text as it stands, so it has to run after the last append and before the window
// opens.
void ComposeWindowMessage() {
  Progress.WindowMessage[0] = 0;
  AppendText(Progress.WindowMessage, kWindowMessageChars, Progress.StageText);
  DriverText text(kStrDoNotPowerOff);
  AppendText(Progress.WindowMessage, kWindowMessageChars, text.Get());
}

void OpenProgressWindow() { ProgressBox(kProgressOpen, Progress.WindowMessage, 0); }

void UpdateProgressWindow() { ProgressBox(kProgressUpdate, Progress.WindowMessage, CurrentPercentage()); }

void CloseProgressWindow() {
  ProgressBox(kProgressClose, nullptr, 0);
  // The old handle must not reach the next window that is opened.
  Progress.WindowHandle = 0;
}

void ReadStartTime() {
  ZeroMemory(&Progress.StartTime, sizeof(Progress.StartTime));
  if (Driver.RuntimeServices != nullptr) (void)Driver.RuntimeServices->GetTime(&Progress.StartTime, nullptr);
}

void SetProgressTimer(EFI_TIMER_DELAY type, UINT64 period) {
  // Without the timer event the operation still runs; its window just keeps the last percentage
  // drawn.
  if (Driver.ProgressTimer == nullptr) return;
  (void)Driver.BootServices->SetTimer(Driver.ProgressTimer, type, period);
}

// Stops its own timer while it paints and starts it again at the end, so no new expiry is due
// during a slow update. Without a pop-up it returns with the timer still stopped.
VOID EFIAPI ProgressTimerNotify(EFI_EVENT Event, VOID*) {
  (void)Driver.BootServices->SetTimer(Event, TimerCancel, 0);
  if (Driver.Popup == nullptr) return;
  UINTN percentage = CurrentPercentage();
  // Writes the message anew over the one ComposeWindowMessage made: the display sequence and the
  // power-off text, without the stage text.
  Progress.WindowMessage[0] = kEscape;
  Progress.WindowMessage[1] = 0;
  AppendText(Progress.WindowMessage, kWindowMessageChars, u"[1;30;m");
  DriverText text(kStrDoNotPowerOff);
  AppendText(Progress.WindowMessage, kWindowMessageChars, text.Get());
  ProgressBox(kProgressUpdate, Progress.WindowMessage, percentage);
  // From the first expiry on the window is refreshed every second.
  (void)Driver.BootServices->SetTimer(Event, TimerPeriodic, kOneSecondTimer);
}

}  // namespace sanitize
