// The driver's question handling: each change of a question of the pages
// reaches here, updates the browser's copy of SanitizeSetup and, for the
// start action, runs the erase.
#include "drivers/media-sanitize/Driver.h"
#include "support/MemoryLib.h"

namespace sanitize {
namespace {

// Applies one changed question to the setup record. SanitizeCallback loads the browser's record
// into the shared Driver.BrowserBuffer, finds the field from the range the question id falls in,
// edits the slot given by Driver.ShownIndex and writes the record back. A device entry instead
// sets ShownIndex and builds that device's form. The start question goes through StartErase, which
// needs Driver.ShownRecord to be set and passes the choices to RunEraseDispatcher through that
// record.
bool InRange(EFI_QUESTION_ID id, UINT16 first) { return id >= first && id < first + kMaxDevices; }

// Copies the choices of the shown slot into the shown device's record and
// starts the erase.
EFI_STATUS StartErase(const SanitizeVarstore& setup, UINTN slot) {
  SanitizeDeviceRecord* record = Driver.ShownRecord;
  if (record == nullptr) return EFI_UNSUPPORTED;
  // All four flags are cleared first, so a command chosen in an earlier start cannot remain set
  // beside the new one.
  record->SanitizeChosen = 0;
  record->SecureEraseChosen = 0;
  record->FormatChosen = 0;
  record->OpalChosen = 0;
  switch (setup.CommandType[slot]) {
    case kCommandSanitize:
      record->SanitizeChosen = 1;
      record->SanitizeMethod = setup.SanitizeMethod[slot];
      break;
    case kCommandSecureErase:
      record->SecureEraseChosen = 1;
      record->PasswordType = setup.PasswordType[slot];
      record->EraseMode = setup.EraseMode[slot];
      break;
    case kCommandFormat:
      record->FormatChosen = 1;
      switch (setup.SecureEraseSetting[slot]) {
        case kSecureSettingUserData: record->FormatSecureErase = 1; break;
        case kSecureSettingCrypto: record->FormatSecureErase = 2; break;
        default: record->FormatSecureErase = 0; break;
      }
      break;
    case kCommandOpal:
      record->OpalChosen = 1;
      // The slot's own PasswordType is not used here: an Opal erase is fixed to the admin
      // password.
      record->PasswordType = kPasswordAdmin;
      break;
    default:
      break;
  }
  record->MethodType = setup.MethodType[slot];
  record->CommandType = setup.CommandType[slot];
  // Set last, when the record already holds the complete choice the dispatcher is to run.
  record->StartRequested = 1;
  return RunEraseDispatcher();
}

}  // namespace

EFI_STATUS EFIAPI SanitizeCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL* This, EFI_BROWSER_ACTION Action,
                                   EFI_QUESTION_ID QuestionId, UINT8, EFI_IFR_TYPE_VALUE* Value,
                                   EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
  if (This == nullptr || Value == nullptr || ActionRequest == nullptr) return EFI_INVALID_PARAMETER;
  if (Action != EFI_BROWSER_ACTION_CHANGING) return EFI_UNSUPPORTED;
  // Allocated on the first change and kept in Driver for the following calls.
  if (Driver.BrowserBuffer == nullptr) {
    Driver.BrowserBuffer = static_cast<SanitizeVarstore*>(AllocateZeroedPool(EfiBootServicesData, kVarstoreSize));
    if (Driver.BrowserBuffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  SanitizeVarstore& setup = *Driver.BrowserBuffer;
  // The whole record is written back at the end, so it must first hold the browser's current
  // values or other edits would be lost.
  if (EFI_ERROR(ReadBrowserRecord(&setup))) return EFI_NOT_FOUND;

  UINT8 value = Value->u8;
  // The stored index always names a slot of the record (see BuildDeviceForm).
  UINTN i = Driver.ShownIndex < kMaxDevices ? Driver.ShownIndex : kMaxDevices - 1;
  EFI_STATUS status = EFI_SUCCESS;
  if (InRange(QuestionId, kQuestionDeviceEntry)) {
    // The id is the base plus the slot: kQuestionDeviceEntry + 3 shows device 3.
    Driver.ShownIndex = static_cast<UINT16>(QuestionId - kQuestionDeviceEntry);
    BuildDeviceForm(Driver.ShownIndex);
  } else if (InRange(QuestionId, kQuestionMethodType)) {
    setup.MethodType[i] = value;
    // Switching to purge drops the slot's earlier command, so a new one has to be picked.
    if (value == kMethodPurge) setup.CommandType[i] = kCommandNone;
  } else if (InRange(QuestionId, kQuestionCommandType)) {
    setup.CommandType[i] = value;
    if (value == kCommandSanitize) setup.SanitizeMethod[i] = kSanitizeBlock;
    if (value == kCommandFormat) setup.SecureEraseSetting[i] = kSecureSettingUserData;
    if (value == kCommandSecureErase) {
      setup.PasswordType[i] = kPasswordUser;
      setup.EraseMode[i] = kEraseNormal;
    }
  } else if (InRange(QuestionId, kQuestionPasswordType)) {
    setup.PasswordType[i] = value;
  } else if (InRange(QuestionId, kQuestionEraseMode)) {
    setup.EraseMode[i] = value;
  } else if (InRange(QuestionId, kQuestionSanitizeMethod)) {
    setup.SanitizeMethod[i] = value;
  } else if (InRange(QuestionId, kQuestionSecureSetting)) {
    setup.SecureEraseSetting[i] = value;
  } else if (QuestionId == kQuestionStart) {
    status = StartErase(setup, i);
  }
  (void)WriteBrowserRecord(&setup);  // the browser keeps its own copy otherwise
  // EFI_SUCCESS unless a start failed; an id outside the ranges changes no field.
  return status;
}

}  // namespace sanitize
