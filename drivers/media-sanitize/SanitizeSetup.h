// The driver's identifiers and the SanitizeSetup configuration record that
// backs every question of its pages: GUIDs, option values, QuestionIds,
// string ids and label numbers shared by the forms source, the page builder,
// the callback and the erase engine.
#pragma once

#include <stddef.h>

#include "uefi/Base.h"

namespace sanitize {

inline constexpr EFI_GUID kPackageListGuid = {0x609c6cae, 0xc55e, 0x4dba, {0xba, 0xae, 0xff, 0xf0, 0x21, 0xea, 0xe1, 0x96}};
inline constexpr EFI_GUID kFormsetGuid = {0xc25f2b5f, 0x9a82, 0x4e3b, {0x8a, 0xf9, 0xe6, 0x27, 0xe7, 0xab, 0x36, 0x73}};
inline constexpr EFI_GUID kVarstoreGuid = {0xc101c711, 0x14fa, 0x4c94, {0x84, 0xd0, 0x0f, 0xde, 0xbc, 0xdd, 0x60, 0x1f}};
// Extended-opcode GUID of the label, class and subclass opcodes.
inline constexpr EFI_GUID kIfrExtensionGuid = {0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};
inline constexpr EFI_GUID kPlatformSetupClassGuid = {0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};

inline constexpr UINT16 kVarstoreId = 0x2992;
inline constexpr UINT16 kFormsetClass = 0x00d5;
inline constexpr CHAR16 kVarstoreName[] = u"SanitizeSetup";

inline constexpr UINT16 kDeviceListForm = 1;
inline constexpr UINT16 kDeviceForm = 2;
inline constexpr UINT16 kDeviceListStartLabel = 0x298e;
inline constexpr UINT16 kDeviceListEndLabel = 0x298f;
inline constexpr UINT16 kDeviceFormStartLabel = 0x2990;
inline constexpr UINT16 kDeviceFormEndLabel = 0x2991;

// The record has 32 device slots; the QuestionId ranges cover the same 32.
inline constexpr UINTN kMaxDevices = 32;

// Option values: one number space shared by every question.
enum OptionValue : UINT8 {
  kMethodClear = 2,
  kMethodPurge = 3,
  kCommandNone = 4,
  kCommandSanitize = 5,
  kCommandFormat = 6,
  kCommandOpal = 7,
  kCommandSecureErase = 8,
  kPasswordUser = 9,
  kPasswordMaster = 10,
  kPasswordAdmin = 11,  // Opal only, never stored
  kEraseNormal = 12,
  kEraseEnhanced = 13,
  kSanitizeCrypto = 14,
  kSanitizeBlock = 15,
  kSanitizeOverwrite = 16,
  kSecureSettingNone = 17,
  kSecureSettingUserData = 18,
  kSecureSettingCrypto = 19,
};

// SanitizeVarstore: 193 bytes, the fields packed one after the other.
struct SanitizeVarstore {
  UINT8 DevicesPresent;
  UINT8 MethodType[kMaxDevices];
  UINT8 CommandType[kMaxDevices];
  UINT8 PasswordType[kMaxDevices];
  UINT8 EraseMode[kMaxDevices];
  UINT8 SanitizeMethod[kMaxDevices];
  UINT8 SecureEraseSetting[kMaxDevices];
};
static_assert(sizeof(SanitizeVarstore) == 193);
static_assert(offsetof(SanitizeVarstore, MethodType) == 1);
static_assert(offsetof(SanitizeVarstore, CommandType) == 33);
static_assert(offsetof(SanitizeVarstore, PasswordType) == 65);
static_assert(offsetof(SanitizeVarstore, EraseMode) == 97);
static_assert(offsetof(SanitizeVarstore, SanitizeMethod) == 129);
static_assert(offsetof(SanitizeVarstore, SecureEraseSetting) == 161);
inline constexpr UINTN kVarstoreSize = sizeof(SanitizeVarstore);

// QuestionIds: the first of each range of 32.
inline constexpr UINT16 kQuestionDeviceEntry = 10413;
inline constexpr UINT16 kQuestionMethodType = 10445;
inline constexpr UINT16 kQuestionCommandType = 10477;
inline constexpr UINT16 kQuestionPasswordType = 10509;
inline constexpr UINT16 kQuestionEraseMode = 10541;
inline constexpr UINT16 kQuestionSanitizeMethod = 10573;
inline constexpr UINT16 kQuestionSecureSetting = 10605;
inline constexpr UINT16 kQuestionStart = 10637;

// String ids of the driver's package.
enum StringId : UINT16 {
  kStrFormsetTitle = 2,
  kStrFormTitle = 3,
  kStrFormsetHelp = 4,
  kStrDeviceName = 5,
  kStrDeviceHelp = 6,
  kStrMethodType = 7,
  kStrClear = 8,
  kStrPurge = 9,
  kStrMethodHelp = 10,
  kStrCommandType = 11,
  kStrSanitize = 12,
  kStrSecureErase = 13,
  kStrFormat = 14,
  kStrOpalErase = 15,
  kStrCommandNone = 16,
  kStrCommandHelp = 17,
  kStrSecureSetting = 18,
  kStrSettingNone = 19,
  kStrSettingUserData = 20,
  kStrSettingCrypto = 21,
  kStrSecureSettingHelp = 22,
  kStrSanitizeMethod = 23,
  kStrSanitizeMethodHelp = 24,
  kStrCryptoErase = 25,
  kStrBlockErase = 26,
  kStrOverwriteErase = 27,
  kStrPasswordType = 28,
  kStrUser = 29,
  kStrMaster = 30,
  kStrPasswordHelp = 31,
  kStrEraseMode = 32,
  kStrNormal = 33,
  kStrEnhanced = 34,
  kStrEraseModeHelp = 35,
  kStrStart = 36,
  kStrStartHelp = 37,
  kStrEnterUser = 38,
  kStrEnterMaster = 39,
  kStrEnterOpalAdmin = 40,
  kStrBlank = 41,
  kStrStageClear = 42,
  kStrStagePurge = 43,
  kStrStageCommandNone = 44,
  kStrStageSanitize = 45,
  kStrStageSecureErase = 46,
  kStrStageOpal = 47,
  kStrStageFormat = 48,
  kStrStageUser = 49,
  kStrStageMaster = 50,
  kStrStageAdmin = 51,
  kStrStageNormal = 52,
  kStrStageEnhanced = 53,
  kStrDoNotPowerOff = 54,
  kStrStageOf = 55,
  kStrStageLun = 56,
  kStrWarning = 57,
  kStrNoSanitize = 58,
  kStrNoSecureErase = 59,
  kStrNoPassword = 60,
  kStrNoOpalAdmin = 61,
  kStrInvalidPassword = 62,
  kStrConfirm = 63,
  kStrClearDone = 64,
  kStrPurgeDone = 65,
  kStrSanitizeDone = 66,
  kStrSecureEraseDone = 67,
  kStrOpalDone = 68,
  kStrFormatDone = 69,
  kStrDeviceError = 70,
  kStrUnexpectedError = 71,
};
inline constexpr UINT16 kStringCount = 71;

}  // namespace sanitize
