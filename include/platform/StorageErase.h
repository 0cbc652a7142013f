// StorageEraseProtocol: the platform storage driver's device commands behind
// the Media Sanitization page. The sanitize driver calls only Execute, the
// third function pointer; the provider reads the choice fields of the
// device's SanitizeDeviceRecord and refreshes the status fields of
// STORAGE_DEVICE_LIST_PROTOCOL.
#pragma once

#include <stddef.h>

#include "uefi/Base.h"

inline constexpr EFI_GUID STORAGE_ERASE_PROTOCOL_GUID = {
    0x529fb76d, 0x8510, 0x4bc7, {0x9c, 0x64, 0x82, 0xfb, 0x3e, 0x76, 0xdf, 0x70}};

// Operations of Execute.
enum StorageEraseOperation : UINT8 {
  kEraseQuerySanitize = 0,      // refreshes SanitizeRunning / SanitizeProgress
  kEraseSanitizeCrypto = 1,
  kEraseSanitizeBlock = 2,
  kEraseSanitizeOverwrite = 3,
  kEraseSecureErase = 4,        // erase block; returns when the erase has finished
  kEraseFormatStart = 5,        // secure erase setting from the record
  kEraseQueryFormat = 6,        // refreshes FormatRunning / FormatProgress
  kEraseOpalSetAdmin = 7,       // erase block; only when no admin password is set
  kEraseOpalStep1 = 8,          // erase block; the three Opal erase steps in order
  kEraseOpalStep2 = 9,
  kEraseOpalStep3 = 10,
};

// Erase block passed to operations 4 and 7 to 10.
inline constexpr UINT16 kEraseControlNotUser = 0x0001;   // Master, or Admin for Opal
inline constexpr UINT16 kEraseControlEnhanced = 0x0002;
inline constexpr UINTN kErasePasswordBytes = 32;

#pragma pack(push, 1)
struct STORAGE_ERASE_BLOCK {
  UINT16 Control;                         // 0 for the Opal steps
  UINT8 Password[kErasePasswordBytes];    // low byte of each character, zero-filled
  UINT8 Reserved[478];
};
#pragma pack(pop)
static_assert(sizeof(STORAGE_ERASE_BLOCK) == 512);
static_assert(offsetof(STORAGE_ERASE_BLOCK, Password) == 2);
static_assert(offsetof(STORAGE_ERASE_BLOCK, Reserved) == 34);

typedef EFI_STATUS(EFIAPI* STORAGE_ERASE_EXECUTE)(EFI_HANDLE Device, UINT8 Operation, VOID* Data);
// The first two members are the provider's own; the sanitize driver never
// calls them.
typedef EFI_STATUS(EFIAPI* STORAGE_ERASE_PROVIDER_SERVICE)(EFI_HANDLE Device);

struct STORAGE_ERASE_PROTOCOL {
  STORAGE_ERASE_PROVIDER_SERVICE Identify;
  STORAGE_ERASE_PROVIDER_SERVICE Refresh;
  STORAGE_ERASE_EXECUTE Execute;
};
static_assert(offsetof(STORAGE_ERASE_PROTOCOL, Execute) == 2 * sizeof(VOID*));
