// Purge by a device command: the commands are StorageEraseProtocol's; the
// driver sequences them, polls their status and shows the progress.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ProgressState.h"
#include "drivers/media-sanitize/Text.h"
#include "support/MemoryLib.h"

namespace sanitize {
namespace {

EFI_STATUS Execute(const SanitizeDeviceRecord& record, UINT8 operation, VOID* data = nullptr) {
  return Driver.StorageErase->Execute(record.Handle, operation, data);
}

void Stall(UINTN microseconds) { (void)Driver.BootServices->Stall(microseconds); }

// The timer is stopped first, so no tick can redraw a window that is already closed.
void FinishWindow(EFI_STATUS status) {
  SetProgressTimer(TimerCancel, 0);
  CloseProgressWindow();
  ShowResult(status);
}

// The secret material of one operation: the typed password and the erase
// block made from it. Both live in pool and are wiped before they go back,
// on every path (the destructor runs on each return).
class PasswordBlock {
 public:
  PasswordBlock() = default;
  ~PasswordBlock() { Drop(); }
  // A copy would hold the same pointers, and both destructors would wipe and free the same pool.
  PasswordBlock(const PasswordBlock&) = delete;
  PasswordBlock& operator=(const PasswordBlock&) = delete;

  // Prompts and builds the block with `control`; the typed copy is wiped as
  // soon as the block holds it.
  [[nodiscard]] EFI_STATUS Prompt(UINT16 control) {
    constexpr UINTN kTypedBytes = (kPasswordMaxChars + 1) * sizeof(CHAR16);
    Typed = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, kTypedBytes));
    Block = static_cast<STORAGE_ERASE_BLOCK*>(AllocateZeroedPool(EfiBootServicesData, sizeof(STORAGE_ERASE_BLOCK)));
    // If just one allocation succeeded, the destructor releases it.
    if (Typed == nullptr || Block == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = PromptPassword(Typed);
    if (EFI_ERROR(status)) return status;
    Block->Control = control;
    // Keeps the low byte of each character, up to kErasePasswordBytes. The block was allocated
    // zeroed, so a shorter password is padded with zeros.
    for (UINTN i = 0; i < kErasePasswordBytes && Typed[i] != 0; ++i) Block->Password[i] = static_cast<UINT8>(Typed[i]);
    DropPassword();
    return EFI_SUCCESS;
  }
  // The block stays owned by this object; the pointer is null before Prompt and after Drop.
  STORAGE_ERASE_BLOCK* Get() { return Block; }
  // Once the device has the block nothing needs it any more.
  void Drop() {
    // Both pointers are nulled once freed, so an explicit Drop followed by the destructor does no
    // second free.
    DropPassword();
    if (Block == nullptr) return;
    WipeSecret(Block, sizeof(*Block));
    FreeLibPool(Block);
    Block = nullptr;
  }

 private:
  void DropPassword() {
    if (Typed == nullptr) return;
    // Covers the full buffer and not just the current string, since longer input may have been
    // typed and deleted.
    WipeSecret(Typed, (kPasswordMaxChars + 1) * sizeof(CHAR16));
    FreeLibPool(Typed);
    Typed = nullptr;
  }
  CHAR16* Typed = nullptr;
  STORAGE_ERASE_BLOCK* Block = nullptr;
};

// Title and the copy of the record every command operation starts with.
EFI_STATUS Begin(SanitizeDeviceRecord* record, SanitizeDeviceRecord* copy) {
  // Any failure to set the title is reported as EFI_NOT_FOUND, before a window exists.
  if (EFI_ERROR(SetupProgressTitle(record->Handle, copy))) return EFI_NOT_FOUND;
  if (Driver.Popup == nullptr) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS RunSanitize(SanitizeDeviceRecord* record) {
  SanitizeDeviceRecord copy;
  EFI_STATUS status = Begin(record, &copy);
  if (EFI_ERROR(status)) return status;
  if (!copy.SupportsSanitize) {
    ShowWarning(kStrNoSanitize);
    return EFI_UNSUPPORTED;
  }
  if (!copy.SanitizeSupportsCrypto && !copy.SanitizeSupportsBlock && !copy.SanitizeSupportsOverwrite) {
    return EFI_UNSUPPORTED;
  }
  Progress.Kind = kOperationSanitize;
  // The denominator has to be set before the window opens, as the count is shown relative to it.
  Progress.Denominator = copy.SanitizeDenominator;
  BeginStageText();
  AppendStageString(kStrStagePurge);
  AppendStageString(kStrStageSanitize);
  AppendStageFormat(kStrStageOf, 1, 1);
  ComposeWindowMessage();
  OpenProgressWindow();

  // This first query refreshes SanitizeRunning, which decides whether a new command is sent.
  status = Execute(copy, kEraseQuerySanitize);
  // A Sanitize already running is followed, never started again.
  if (!Driver.DeviceList->SanitizeRunning) {
    // A method is sent only when it is both chosen and supported by the device.
    if (copy.SanitizeMethod == kSanitizeOverwrite && copy.SanitizeSupportsOverwrite) {
      status = Execute(copy, kEraseSanitizeOverwrite);
    } else if (copy.SanitizeMethod == kSanitizeBlock && copy.SanitizeSupportsBlock) {
      status = Execute(copy, kEraseSanitizeBlock);
    } else if (copy.SanitizeMethod == kSanitizeCrypto && copy.SanitizeSupportsCrypto) {
      status = Execute(copy, kEraseSanitizeCrypto);
    }
  }
  if (!EFI_ERROR(status)) {
    Progress.CurrentCount = 0;
    ReadStartTime();
    UpdateProgressWindow();
    // Cancels a timer that may still be armed before the new period is set.
    SetProgressTimer(TimerCancel, 0);
    SetProgressTimer(TimerPeriodic, kFiftyMsTimer);
    // The query comes first, so the status is taken at least once. The count is stored before the
    // ten-second wait, and a failed query ends the loop even if the running flag is still set.
    do {
      status = Execute(copy, kEraseQuerySanitize);
      Progress.CurrentCount = Driver.DeviceList->SanitizeProgress;
      Stall(kStallTenSeconds);
    } while (!EFI_ERROR(status) && Driver.DeviceList->SanitizeRunning);
  }
  FinishWindow(status);
  return status;
}

EFI_STATUS RunSecureErase(SanitizeDeviceRecord* record) {
  SanitizeDeviceRecord copy;
  EFI_STATUS status = Begin(record, &copy);
  if (EFI_ERROR(status)) return status;
  if (!copy.SupportsSecureErase) {
    ShowWarning(kStrNoSecureErase);
    return EFI_UNSUPPORTED;
  }
  // The device must already have a password, because the erase command is authorised with it.
  if (!copy.SecureErasePasswordSet) {
    ShowWarning(kStrNoPassword);
    return EFI_UNSUPPORTED;
  }
  PasswordBlock secret;
  // Type 0 is the user password and sets no bit; type 1 with an enhanced erase sets both bits.
  UINT16 control = static_cast<UINT16>((Progress.PasswordType != 0 ? kEraseControlNotUser : 0) |
                                       (Progress.Enhanced ? kEraseControlEnhanced : 0));
  // The prompt comes before the window and the timer, so a cancelled entry can return without
  // closing anything.
  status = secret.Prompt(control);
  if (EFI_ERROR(status)) return status;

  Progress.Kind = kOperationSecureErase;
  Progress.CurrentCount = 0;
  ReadStartTime();
  // One unit of the device's erase time counts as 120 seconds: a value of 5 gives 600.
  Progress.ExpectedSeconds = (Progress.Enhanced ? copy.EnhancedEraseTime : copy.NormalEraseTime) * 120u;
  BeginStageText();
  AppendStageString(kStrStagePurge);
  AppendStageString(kStrStageSecureErase);
  AppendStageString(Progress.PasswordType == 0 ? kStrStageUser : kStrStageMaster);
  AppendStageString(Progress.Enhanced ? kStrStageEnhanced : kStrStageNormal);
  ComposeWindowMessage();
  OpenProgressWindow();
  // The erase is a single command without a poll loop, so the timer must be armed before Execute.
  SetProgressTimer(TimerPeriodic, kOneSecondTimer);
  status = Execute(copy, kEraseSecureErase, secret.Get());
  // The secret is wiped before the result is shown, not left in memory while that message is open.
  secret.Drop();
  FinishWindow(status);
  return status;
}

EFI_STATUS RunFormat(SanitizeDeviceRecord* record) {
  SanitizeDeviceRecord copy;
  EFI_STATUS status = Begin(record, &copy);
  if (EFI_ERROR(status)) return status;
  if (!copy.SupportsFormat) return EFI_UNSUPPORTED;
  Progress.Kind = kOperationFormat;
  // Format progress is counted in percent.
  Progress.Denominator = 100;
  BeginStageText();
  AppendStageString(kStrStagePurge);
  AppendStageString(kStrStageFormat);
  AppendStageFormat(kStrStageOf, 1, 1);
  ComposeWindowMessage();
  OpenProgressWindow();
  ReadStartTime();
  UpdateProgressWindow();
  SetProgressTimer(TimerPeriodic, kHalfSecondTimer);
  // Polling starts only if the device accepted the command; otherwise this status goes straight to
  // the result.
  status = Execute(copy, kEraseFormatStart);
  if (!EFI_ERROR(status)) {
    do {
      status = Execute(copy, kEraseQueryFormat);
      Progress.CurrentCount = Driver.DeviceList->FormatProgress;
      Stall(kStallTenSeconds);
    } while (!EFI_ERROR(status) && Driver.DeviceList->FormatRunning);
  }
  FinishWindow(status);
  return status;
}

EFI_STATUS RunOpalErase(SanitizeDeviceRecord* record) {
  SanitizeDeviceRecord copy;
  EFI_STATUS status = Begin(record, &copy);
  if (EFI_ERROR(status)) return status;
  bool adminSet = copy.OpalAdminPasswordSet != 0;
  // A missing admin password is not an error: the warning is shown and the first step below sets
  // the password from the one typed next.
  if (!adminSet) ShowWarning(kStrNoOpalAdmin);
  PasswordBlock secret;
  status = secret.Prompt(0);
  if (EFI_ERROR(status)) return status;

  Progress.Kind = kOperationOpal;
  Progress.Denominator = 100;
  Progress.CurrentCount = 0;
  ReadStartTime();
  BeginStageText();
  AppendStageString(kStrStagePurge);
  AppendStageString(kStrStageOpal);
  AppendStageString(kStrStageAdmin);
  ComposeWindowMessage();
  OpenProgressWindow();
  SetProgressTimer(TimerPeriodic, kHalfSecondTimer);
  struct Step {
    UINT8 Percent;
    UINT8 Operation;
  };
  // The order matters: the admin password is set before the steps that are sent with it. Each
  // percentage is shown as its step begins.
  constexpr Step kSteps[] = {{20, kEraseOpalSetAdmin}, {40, kEraseOpalStep1}, {60, kEraseOpalStep2},
                             {80, kEraseOpalStep3}};
  status = EFI_SUCCESS;
  for (const Step& step : kSteps) {
    // With an admin password already set, the run begins at 40 percent.
    if (step.Operation == kEraseOpalSetAdmin && adminSet) continue;
    Progress.CurrentCount = step.Percent;
    Stall(kStallHalfSecond);
    status = Execute(copy, step.Operation, secret.Get());
    // A failed step stops the ones after it, and its status is the one reported.
    if (EFI_ERROR(status)) break;
  }
  secret.Drop();
  // The bar is filled whatever the outcome; status carries success or failure to FinishWindow.
  Progress.CurrentCount = 100;
  Stall(kStallHalfSecond);
  FinishWindow(status);
  return status;
}

}  // namespace sanitize
