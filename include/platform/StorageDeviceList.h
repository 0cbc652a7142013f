// StorageDeviceListProtocol: the list of erasable storage devices a platform
// storage driver publishes for the Media Sanitization page, with the status
// fields it refreshes when StorageEraseProtocol is asked for status. The
// byte offsets are shared with the provider and pinned below.
#pragma once

#include <stddef.h>

#include "support/List.h"
#include "uefi/Base.h"
#include "uefi/DevicePath.h"

inline constexpr EFI_GUID STORAGE_DEVICE_LIST_PROTOCOL_GUID = {
    0xb9643ade, 0xa2e6, 0x4303, {0x9b, 0x34, 0x41, 0xa8, 0x93, 0x7b, 0x69, 0x06}};

struct EFI_EXT_SCSI_PASS_THRU_PROTOCOL;

// Attachment kinds of a device record.
inline constexpr UINT8 kAttachmentDirect = 0;
inline constexpr UINT8 kAttachmentScsiPassThru = 2;  // erased LUN by LUN

// Context of a device reached through SCSI pass-through.
struct SANITIZE_PASS_THRU_CONTEXT {
  UINT64 Present;  // non-zero when the two pointers are valid
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* PassThru;
  EFI_DEVICE_PATH_PROTOCOL* ControllerPath;
};
static_assert(sizeof(SANITIZE_PASS_THRU_CONTEXT) == 24);
static_assert(offsetof(SANITIZE_PASS_THRU_CONTEXT, PassThru) == 8);
static_assert(offsetof(SANITIZE_PASS_THRU_CONTEXT, ControllerPath) == 16);

inline constexpr UINTN kSanitizeDeviceNameChars = 80;

// One element of the device list. The provider owns it and fills the
// capability fields; the sanitize driver writes the choice fields before it
// starts an erase and the three string ids when it builds its pages.
struct SanitizeDeviceRecord {
  ListEntry Link;                       // 0x00
  UINT8 Reserved10[0x10];               // 0x10 provider's own
  EFI_HANDLE Handle;                    // 0x20 carries EFI_BLOCK_IO_PROTOCOL
  UINT8 AttachmentKind;                 // 0x28
  UINT8 Reserved29;                     // 0x29
  UINT8 StartRequested;                 // 0x2a driver
  UINT8 Reserved2B[9];                  // 0x2b
  UINT8 MethodType;                     // 0x34 driver: 2 Clear, 3 Purge
  UINT8 SanitizeMethod;                 // 0x35 driver: 14, 15, 16
  UINT16 SanitizeDenominator;           // 0x36 provider
  UINT8 FormatChosen;                   // 0x38 driver
  UINT8 FormatSecureErase;              // 0x39 driver: 0 none, 1 user data, 2 crypto
  UINT8 OpalChosen;                     // 0x3a driver
  UINT8 SecureEraseChosen;              // 0x3b driver
  UINT8 CommandType;                    // 0x3c driver: 4 to 8
  UINT8 PasswordType;                   // 0x3d driver: 9 User, 10 Master, 11 Admin
  UINT8 EraseMode;                      // 0x3e driver: 12 Normal, 13 Enhanced
  UINT8 SanitizeChosen;                 // 0x3f driver
  UINT8 SupportsSanitize;               // 0x40
  UINT8 SupportsFormat;                 // 0x41
  UINT8 Reserved42;                     // 0x42
  UINT8 FormatSupportsCrypto;           // 0x43
  UINT8 SanitizeSupportsCrypto;         // 0x44
  UINT8 SanitizeSupportsBlock;          // 0x45
  UINT8 SanitizeSupportsOverwrite;      // 0x46
  UINT8 SupportsSecureErase;            // 0x47
  UINT8 Reserved48;                     // 0x48
  UINT8 SecureErasePasswordSet;         // 0x49
  UINT8 Reserved4A[2];                  // 0x4a
  UINT8 SupportsOpal;                   // 0x4c
  UINT8 OpalAdminPasswordSet;           // 0x4d
  UINT8 Reserved4E[2];                  // 0x4e
  UINT8 NormalEraseTime;                // 0x50 units of 2 minutes
  UINT8 Reserved51;                     // 0x51
  UINT8 EnhancedEraseTime;              // 0x52 units of 2 minutes
  UINT8 Reserved53[0x0d];               // 0x53
  CHAR16 Name[kSanitizeDeviceNameChars];  // 0x60 NUL-terminated when shorter
  UINT16 NamePromptId;                  // 0x100 driver
  UINT16 NameHelpId;                    // 0x102 driver
  UINT16 NameStringId;                  // 0x104 driver, 0 until created
  UINT8 Reserved106[0x12];              // 0x106
  SANITIZE_PASS_THRU_CONTEXT* PassThruContext;  // 0x118 attachment kind 2
};
static_assert(sizeof(SanitizeDeviceRecord) == 288);
static_assert(offsetof(SanitizeDeviceRecord, Handle) == 0x20);
static_assert(offsetof(SanitizeDeviceRecord, AttachmentKind) == 0x28);
static_assert(offsetof(SanitizeDeviceRecord, StartRequested) == 0x2a);
static_assert(offsetof(SanitizeDeviceRecord, MethodType) == 0x34);
static_assert(offsetof(SanitizeDeviceRecord, SanitizeMethod) == 0x35);
static_assert(offsetof(SanitizeDeviceRecord, SanitizeDenominator) == 0x36);
static_assert(offsetof(SanitizeDeviceRecord, FormatChosen) == 0x38);
static_assert(offsetof(SanitizeDeviceRecord, FormatSecureErase) == 0x39);
static_assert(offsetof(SanitizeDeviceRecord, OpalChosen) == 0x3a);
static_assert(offsetof(SanitizeDeviceRecord, SecureEraseChosen) == 0x3b);
static_assert(offsetof(SanitizeDeviceRecord, CommandType) == 0x3c);
static_assert(offsetof(SanitizeDeviceRecord, PasswordType) == 0x3d);
static_assert(offsetof(SanitizeDeviceRecord, EraseMode) == 0x3e);
static_assert(offsetof(SanitizeDeviceRecord, SanitizeChosen) == 0x3f);
static_assert(offsetof(SanitizeDeviceRecord, SupportsSanitize) == 0x40);
static_assert(offsetof(SanitizeDeviceRecord, SupportsFormat) == 0x41);
static_assert(offsetof(SanitizeDeviceRecord, FormatSupportsCrypto) == 0x43);
static_assert(offsetof(SanitizeDeviceRecord, SanitizeSupportsCrypto) == 0x44);
static_assert(offsetof(SanitizeDeviceRecord, SanitizeSupportsBlock) == 0x45);
static_assert(offsetof(SanitizeDeviceRecord, SanitizeSupportsOverwrite) == 0x46);
static_assert(offsetof(SanitizeDeviceRecord, SupportsSecureErase) == 0x47);
static_assert(offsetof(SanitizeDeviceRecord, SecureErasePasswordSet) == 0x49);
static_assert(offsetof(SanitizeDeviceRecord, SupportsOpal) == 0x4c);
static_assert(offsetof(SanitizeDeviceRecord, OpalAdminPasswordSet) == 0x4d);
static_assert(offsetof(SanitizeDeviceRecord, NormalEraseTime) == 0x50);
static_assert(offsetof(SanitizeDeviceRecord, EnhancedEraseTime) == 0x52);
static_assert(offsetof(SanitizeDeviceRecord, Name) == 0x60);
static_assert(offsetof(SanitizeDeviceRecord, NamePromptId) == 0x100);
static_assert(offsetof(SanitizeDeviceRecord, NameHelpId) == 0x102);
static_assert(offsetof(SanitizeDeviceRecord, NameStringId) == 0x104);
static_assert(offsetof(SanitizeDeviceRecord, PassThruContext) == 0x118);

// The interface the provider publishes.
struct STORAGE_DEVICE_LIST_PROTOCOL {
  UINT64 Revision;           // 0x00 provider's own
  ListEntry DeviceList;      // 0x08 SanitizeDeviceRecord::Link, forward link first
  UINT8 Reserved18;          // 0x18
  UINT8 DeviceCount;         // 0x19
  UINT8 Reserved1A;          // 0x1a
  UINT8 SanitizeRunning;     // 0x1b device last queried
  UINT8 Reserved1C[2];       // 0x1c
  UINT16 SanitizeProgress;   // 0x1e against the record's SanitizeDenominator
  UINT8 FormatRunning;       // 0x20
  UINT8 FormatProgress;      // 0x21 percent
  UINT8 Reserved22[6];       // 0x22
};
static_assert(sizeof(STORAGE_DEVICE_LIST_PROTOCOL) == 0x28);
static_assert(offsetof(STORAGE_DEVICE_LIST_PROTOCOL, DeviceList) == 0x08);
static_assert(offsetof(STORAGE_DEVICE_LIST_PROTOCOL, DeviceCount) == 0x19);
static_assert(offsetof(STORAGE_DEVICE_LIST_PROTOCOL, SanitizeRunning) == 0x1b);
static_assert(offsetof(STORAGE_DEVICE_LIST_PROTOCOL, SanitizeProgress) == 0x1e);
static_assert(offsetof(STORAGE_DEVICE_LIST_PROTOCOL, FormatRunning) == 0x20);
static_assert(offsetof(STORAGE_DEVICE_LIST_PROTOCOL, FormatProgress) == 0x21);
