// Run-time contents of the two forms: the device list of form 1 (each time
// PageBuildTrigger is installed) and the settings of one device on form 2
// (each time a device is chosen).
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/Text.h"
#include "support/MemoryOps.h"
#include "support/Print.h"
#include "uefi/Variable.h"

namespace sanitize {
namespace {

// Generates the changing part of both forms as IFR opcodes and places it between a pair of labels.
// BuildDeviceListPage makes one entry per listed device and resets the stored settings;
// BuildDeviceForm selects a record and runs the kQuestions table through AppendQuestion, which
// drops what the device does not support. A device is known by its position in the list, the slot,
// which is added to QuestionIds and varstore offsets. Each function frees both of its buffers on
// every way out.
constexpr UINTN kMaxNameChars = 79;
constexpr UINTN kNameTextChars = 100;

using Capability = UINT8 SanitizeDeviceRecord::*;

// One choice of a question. `Needs` points to the byte of the device record that must be nonzero
// for the choice to appear, so a single table serves devices with different abilities.
struct OptionEntry {
  UINT8 Value;
  UINT16 Text;
  bool Default;
  Capability Needs;  // nullptr: always offered
};

// A hiding condition: the question is suppressed while `Question` (the
// Method Type or Command Type of the slot) holds `Value`.
struct Condition {
  UINT16 FirstQuestionId;
  UINT8 Value;
};

// One row per question, written for slot 0. Slot 3 uses FirstQuestionId + 3 and FirstOffset + 3,
// which relies on the varstore fields being arrays of one-byte elements. The two counts are kept
// by hand and must match the filled entries of Hidden and Options, as unused entries are zero and
// would otherwise be emitted as real ones.
struct QuestionEntry {
  UINT16 FirstQuestionId;
  UINT16 FirstOffset;
  UINT16 Prompt;
  UINT16 Help;
  Capability Present;  // nullptr: always
  Condition Hidden[5];
  UINTN HiddenCount;
  OptionEntry Options[5];
  UINTN OptionCount;
};

// Carries the slot 0 id, like the result of Command below; AppendQuestion adds the slot, so that a
// device's questions react to its own settings only.
constexpr Condition kWhenClear = {kQuestionMethodType, kMethodClear};
constexpr Condition Command(UINT8 value) { return {kQuestionCommandType, value}; }

// In the order they appear on form 2; conditions in the order emitted.
constexpr QuestionEntry kQuestions[] = {
    {kQuestionMethodType, offsetof(SanitizeVarstore, MethodType), kStrMethodType, kStrMethodHelp, nullptr, {}, 0,
     {{kMethodClear, kStrClear, true, nullptr}, {kMethodPurge, kStrPurge, false, nullptr}}, 2},
    {kQuestionCommandType, offsetof(SanitizeVarstore, CommandType), kStrCommandType, kStrCommandHelp, nullptr,
     {kWhenClear}, 1,
     {{kCommandNone, kStrCommandNone, true, nullptr},
      {kCommandSanitize, kStrSanitize, false, &SanitizeDeviceRecord::SupportsSanitize},
      {kCommandSecureErase, kStrSecureErase, false, &SanitizeDeviceRecord::SupportsSecureErase},
      {kCommandFormat, kStrFormat, false, &SanitizeDeviceRecord::SupportsFormat},
      {kCommandOpal, kStrOpalErase, false, &SanitizeDeviceRecord::SupportsOpal}},
     5},
    {kQuestionSecureSetting, offsetof(SanitizeVarstore, SecureEraseSetting), kStrSecureSetting,
     kStrSecureSettingHelp, &SanitizeDeviceRecord::SupportsFormat,
     {kWhenClear, Command(kCommandNone), Command(kCommandSanitize), Command(kCommandSecureErase),
      Command(kCommandOpal)},
     5,
     {{kSecureSettingNone, kStrSettingNone, true, nullptr},
      {kSecureSettingUserData, kStrSettingUserData, false, nullptr},
      {kSecureSettingCrypto, kStrSettingCrypto, false, &SanitizeDeviceRecord::FormatSupportsCrypto}},
     3},
    {kQuestionPasswordType, offsetof(SanitizeVarstore, PasswordType), kStrPasswordType, kStrPasswordHelp,
     &SanitizeDeviceRecord::SupportsSecureErase,
     {kWhenClear, Command(kCommandNone), Command(kCommandSanitize), Command(kCommandFormat),
      Command(kCommandOpal)},
     5, {{kPasswordUser, kStrUser, true, nullptr}, {kPasswordMaster, kStrMaster, false, nullptr}}, 2},
    {kQuestionEraseMode, offsetof(SanitizeVarstore, EraseMode), kStrEraseMode, kStrEraseModeHelp,
     &SanitizeDeviceRecord::SupportsSecureErase,
     {kWhenClear, Command(kCommandNone), Command(kCommandSanitize), Command(kCommandFormat),
      Command(kCommandOpal)},
     5, {{kEraseNormal, kStrNormal, true, nullptr}, {kEraseEnhanced, kStrEnhanced, false, nullptr}}, 2},
    {kQuestionSanitizeMethod, offsetof(SanitizeVarstore, SanitizeMethod), kStrSanitizeMethod,
     kStrSanitizeMethodHelp, &SanitizeDeviceRecord::SupportsSanitize,
     {kWhenClear, Command(kCommandNone), Command(kCommandSecureErase), Command(kCommandFormat),
      Command(kCommandOpal)},
     5,
     {{kSanitizeCrypto, kStrCryptoErase, true, &SanitizeDeviceRecord::SanitizeSupportsCrypto},
      {kSanitizeBlock, kStrBlockErase, false, &SanitizeDeviceRecord::SanitizeSupportsBlock},
      {kSanitizeOverwrite, kStrOverwriteErase, false, &SanitizeDeviceRecord::SanitizeSupportsOverwrite}},
     3},
};

bool Has(const SanitizeDeviceRecord& record, Capability capability) {
  return capability == nullptr || record.*capability != 0;
}

void AppendQuestion(IfrBuffer* out, const QuestionEntry& q, const SanitizeDeviceRecord& record, UINT16 slot) {
  // Leaves before anything is opened, so a question that is not offered adds no opcode and no open
  // scope.
  if (!Has(record, q.Present)) return;
  // Each condition opens a scope inside the one before, so a single true one hides the question.
  // The secure setting lists Clear and every command but Format, and therefore shows only for
  // Purge with Format.
  for (UINTN c = 0; c < q.HiddenCount; ++c) {
    IfrSuppressIfEqual(out, static_cast<UINT16>(q.Hidden[c].FirstQuestionId + slot), q.Hidden[c].Value);
  }
  IfrOneOf(out, q.Prompt, q.Help, static_cast<UINT16>(q.FirstQuestionId + slot),
           static_cast<UINT16>(q.FirstOffset + slot));
  for (UINTN o = 0; o < q.OptionCount; ++o) {
    const OptionEntry& option = q.Options[o];
    if (!Has(record, option.Needs)) continue;
    IfrOneOfOption(out, option.Text, option.Default ? kOptionDefaults : 0, option.Value);
  }
  IfrEnd(out);  // the one-of
  // One end for each suppress scope opened above; a missing one would pull the following questions
  // into this question's conditions.
  for (UINTN c = 0; c < q.HiddenCount; ++c) IfrEnd(out);
}

// Start and end buffers, each beginning with its label.
bool CreateLabelPair(IfrBuffer* start, IfrBuffer* end, UINT16 startLabel, UINT16 endLabel) {
  bool created = IfrCreate(start);
  // IfrCreate stands before `created` so that it runs even when the first call failed: the cleanup
  // below frees both buffers, and both must have been set up by then. On false the caller has
  // nothing left to free.
  created = IfrCreate(end) && created;
  if (created && IfrLabel(start, startLabel) && IfrLabel(end, endLabel)) return true;
  IfrFree(start);
  IfrFree(end);
  return false;
}

// Finds the two storage protocols and keeps them in Driver. Only a missing one is looked up, so a
// build that came too early is made good by a later one.
bool LocateStorage() {
  EFI_BOOT_SERVICES* bs = Driver.BootServices;
  if (Driver.StorageErase == nullptr) {
    VOID* found = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(const_cast<EFI_GUID*>(&STORAGE_ERASE_PROTOCOL_GUID), nullptr, &found))) {
      Driver.StorageErase = static_cast<STORAGE_ERASE_PROTOCOL*>(found);
    }
  }
  if (Driver.DeviceList == nullptr) {
    VOID* found = nullptr;
    if (!EFI_ERROR(bs->LocateProtocol(const_cast<EFI_GUID*>(&STORAGE_DEVICE_LIST_PROTOCOL_GUID), nullptr, &found))) {
      Driver.DeviceList = static_cast<STORAGE_DEVICE_LIST_PROTOCOL*>(found);
    }
  }
  return Driver.StorageErase != nullptr && Driver.DeviceList != nullptr;
}

// The device name as shown: up to its first NUL, at most 79 characters,
// the low byte of each.
void FormatDeviceName(const SanitizeDeviceRecord& record, CHAR16 (&text)[kNameTextChars]) {
  CHAR8 ascii[kMaxNameChars + 1];
  UINTN length = 0;
  // The limit is tested before the character is read, so a name without a NUL is cut at 79 and
  // leaves room for the terminator.
  while (length < kMaxNameChars && record.Name[length] != 0) {
    ascii[length] = static_cast<CHAR8>(record.Name[length] & 0xFF);
    ++length;
  }
  ascii[length] = 0;
  // `text` is a reference to the array, so sizeof gives its full 200 bytes and not the size of a
  // pointer.
  PrintToBufferWide(text, sizeof(text), u"%a", ascii);
}

}  // namespace

// Runs as an event notification and has no one to report to. When it returns early, the form and
// the stored settings stay as they were.
VOID EFIAPI BuildDeviceListPage(EFI_EVENT, VOID*) {
  IfrBuffer start, end;
  if (!CreateLabelPair(&start, &end, kDeviceListStartLabel, kDeviceListEndLabel)) return;
  if (!LocateStorage()) {
    IfrFree(&start);
    IfrFree(&end);
    return;
  }
  UINT16 n = 0;
  for (ListEntry* link : ListRange{&Driver.DeviceList->DeviceList}) {
    // The record and the QuestionId ranges have 32 slots: a 33rd device
    // would write into the next question's range, so it is not offered.
    if (n == kMaxDevices) break;
    auto* record = LIST_RECORD(link, SanitizeDeviceRecord, Link);
    // The ids are kept in the record because BuildDeviceForm uses them later for the line that
    // names the device.
    record->NamePromptId = kStrDeviceName;
    record->NameHelpId = kStrDeviceHelp;
    CHAR16 name[kNameTextChars];
    FormatDeviceName(*record, name);
    UINT16 id = 0;  // every build creates new strings
    if (EFI_ERROR(SetStringAllLanguages(&id, name))) {
      IfrFree(&start);
      IfrFree(&end);
      return;
    }
    record->NameStringId = id;
    // The QuestionId carries the list position: the fourth device gets kQuestionDeviceEntry + 3.
    // BuildDeviceForm counts the same list in the same order.
    IfrDeviceEntry(&start, id, static_cast<UINT16>(kQuestionDeviceEntry + n));
    ++n;
  }
  // The opcode calls above are not checked one by one; a failure shows in the buffer's Failed
  // flag, and a form is never updated from a partial buffer.
  if (!start.Failed && !end.Failed) (void)UpdateFormAtLabels(kDeviceListForm, &start, &end);
  IfrFree(&start);
  IfrFree(&end);

  // Starts from zeros, so each rebuild of the list discards the settings chosen before.
  SanitizeVarstore fresh = {};
  // Limited to the slots of the varstore arrays: with 32 slots, 40 devices count as 32. The loop
  // below would otherwise write past MethodType.
  UINTN count = Driver.DeviceList->DeviceCount < kMaxDevices ? Driver.DeviceList->DeviceCount : kMaxDevices;
  fresh.DevicesPresent = count != 0 ? 1 : 0;
  for (UINTN i = 0; i < count; ++i) fresh.MethodType[i] = kMethodClear;
  (void)Driver.RuntimeServices->SetVariable(const_cast<CHAR16*>(kVarstoreName), const_cast<EFI_GUID*>(&kVarstoreGuid),
                                            EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(fresh), &fresh);
}

void BuildDeviceForm(UINT16 index) {
  IfrBuffer start, end;
  if (!CreateLabelPair(&start, &end, kDeviceFormStartLabel, kDeviceFormEndLabel)) return;
  // An index past the end selects the last device; an empty list keeps the
  // device shown before.
  if (Driver.DeviceList != nullptr) {
    UINT16 n = 0;
    for (ListEntry* link : ListRange{&Driver.DeviceList->DeviceList}) {
      // Stored before the index test, which is what makes the last device the fallback: of three
      // devices, index 1 stops at the second and index 7 ends on the third.
      Driver.ShownRecord = LIST_RECORD(link, SanitizeDeviceRecord, Link);
      if (n++ == index) break;
    }
  }
  SanitizeDeviceRecord* record = Driver.ShownRecord;
  if (record == nullptr) {
    IfrFree(&start);
    IfrFree(&end);
    return;
  }
  // Both ids are 0 until the list page has been built for this record; there is no text to show
  // then.
  if (record->NamePromptId != 0 || record->NameStringId != 0) {
    IfrText(&start, record->NamePromptId, record->NameHelpId, record->NameStringId);
  }
  IfrBlankLine(&start);
  for (const QuestionEntry& question : kQuestions) AppendQuestion(&start, question, *record, index);
  IfrBlankLine(&start);
  IfrStartAction(&start);
  if (!start.Failed && !end.Failed) (void)UpdateFormAtLabels(kDeviceForm, &start, &end);
  IfrFree(&start);
  IfrFree(&end);
}

}  // namespace sanitize
