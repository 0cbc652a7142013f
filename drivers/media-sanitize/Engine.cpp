// The erase dispatcher: confirmation, then one of the seven operations for
// the device whose page is shown.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ProgressState.h"

namespace sanitize {
namespace {

// Runs one erase from start to end for the device in Driver.ShownRecord. The dispatcher finds the
// popup service, creates the progress timer, asks for confirmation, and only then lets the
// record's method and attachment kind pick the operation. Password type and erase mode reach the
// operation through the shared Progress, so they are set before it starts.
EFI_STATUS RunChosenOperation(SanitizeDeviceRecord* record) {
  switch (record->MethodType) {
    case kMethodClear:
      if (record->AttachmentKind == kAttachmentScsiPassThru) return ClearEachLun(record, false);
      return ClearByBlockIo(record);
    case kMethodPurge:
      // The first flag set wins: with both SanitizeChosen and FormatChosen, RunSanitize runs. With
      // none set, purge falls back to overwriting.
      if (record->SanitizeChosen) return RunSanitize(record);
      if (record->SecureEraseChosen) return RunSecureErase(record);
      if (record->FormatChosen) return RunFormat(record);
      if (record->OpalChosen) return RunOpalErase(record);
      if (record->AttachmentKind == kAttachmentScsiPassThru) return ClearEachLun(record, true);
      return PurgeByBlockIo(record);
    default:
      return EFI_UNSUPPORTED;
  }
}

UINT8 PasswordIndex(UINT8 type) {
  switch (type) {
    case kPasswordMaster: return 1;
    case kPasswordAdmin: return 2;
    default: return 0;
  }
}

}  // namespace

EFI_STATUS RunEraseDispatcher() {
  SanitizeDeviceRecord* record = Driver.ShownRecord;
  if (Driver.StorageErase == nullptr || record == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = Driver.BootServices;
  if (Driver.Popup == nullptr) {
    VOID* found = nullptr;
    EFI_STATUS status = bs->LocateProtocol(const_cast<EFI_GUID*>(&POPUP_SERVICES_PROTOCOL_GUID), nullptr, &found);
    if (EFI_ERROR(status)) return status;
    Driver.Popup = static_cast<POPUP_SERVICES_PROTOCOL*>(found);
  }
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProgressTimerNotify, nullptr,
                                      &Driver.ProgressTimer);
  if (EFI_ERROR(status)) {
    Driver.ProgressTimer = nullptr;
    return status;
  }
  // Declining is not an error: nothing is erased and the caller gets EFI_SUCCESS.
  if (!ConfirmErase()) {
    status = EFI_SUCCESS;
  } else if (!record->StartRequested) {
    status = EFI_UNSUPPORTED;
  } else {
    // The request is used up before the operation runs, so a failed erase needs a new request.
    record->StartRequested = 0;
    Progress.PasswordType = PasswordIndex(record->PasswordType);
    Progress.Enhanced = record->EraseMode != kEraseNormal ? 1 : 0;
    status = RunChosenOperation(record);
  }
  (void)bs->CloseEvent(Driver.ProgressTimer);
  Driver.ProgressTimer = nullptr;
  return status;
}

}  // namespace sanitize
