// Storage stand-in: the drive list the Media Sanitization page reads
// (StorageDeviceListProtocol), the erase commands it sequences
// (StorageEraseProtocol), Block I/O over disk images and an extended SCSI
// pass-thru controller whose LUNs are disk images too. The drives' own
// commands (Sanitize, Secure Erase, Format NVM, Opal) are simulated on the
// medium: they really overwrite it, with progress that advances per status
// query.
#pragma once

#include "platform/StorageDeviceList.h"
#include "platform/StorageErase.h"
#include "platform/storage/BlockDevice.h"
#include "uefi/protocol/ExtScsiPassThru.h"

inline constexpr UINT32 kStorageDriveSignature = StandInSignature('s', 't', 'd', 'r');

// Sanitize progress is counted in 1/65535 (the NVMe sanitize status scale);
// each status query moves a running Sanitize on by this much.
inline constexpr UINT16 kSanitizeDenominator = 0xFFFF;
inline constexpr UINT16 kSanitizeStep = 0x4000;
// Each Format status query moves a running Format on by this many percent.
inline constexpr UINT8 kFormatStep = 25;

struct ScsiControllerRecord;

// A listed drive. The shared record comes first so the list links the
// driver walks are the provider's own; the simulation state follows.
struct StorageDriveRecord {
  SanitizeDeviceRecord Shared;
  UINT32 Signature;
  BlockDeviceRecord* Device;     // direct attachment
  ScsiControllerRecord* Scsi;    // attachment kind 2
  UINT32 Capabilities;
  UINT8 UserPassword[kErasePasswordBytes];
  UINT8 MasterPassword[kErasePasswordBytes];
  UINT8 OpalAdminPassword[kErasePasswordBytes];
  // Running commands (also mirrored into the list's status fields when
  // queried).
  bool SanitizeRunning;
  UINT8 SanitizeOperation;  // 1 crypto, 2 block, 3 overwrite
  UINT32 SanitizeProgress;
  bool FormatRunning;
  UINT32 FormatProgress;
  UINT8 OpalNextStep;  // the Opal operation expected next (8..10), 0 when none started
  // Counts of commands received, for tests and the dump.
  UINT32 SanitizeStarts;
  UINT32 SecureErases;
  UINT32 FormatStarts;
  UINT32 OpalErases;
};

extern STORAGE_DEVICE_LIST_PROTOCOL StorageListInstance;
extern STORAGE_ERASE_PROTOCOL StorageEraseInstance;

// Empties the list (a fresh boot) and installs both protocols on a new handle.
[[nodiscard]] EFI_STATUS StartStorageServices(EFI_HANDLE* handle);
// Adds a directly attached drive over `config.Backend`; NULL on failure
// (bad block size, no memory, more than 255 drives).
StorageDriveRecord* AddStorageDrive(const StorageDriveConfig& config);

// A SCSI controller with one target and the given LUNs (each a disk image),
// listed as one drive of attachment kind 2.
struct ScsiLunConfig {
  UINT64 Lun;
  BlockBackend Backend;
  UINT32 BlockSize;
};
StorageDriveRecord* AddScsiController(const CHAR16* name, const ScsiLunConfig* luns, UINTN count);
// The Block I/O device of one LUN of a controller drive, NULL when absent.
BlockDeviceRecord* ScsiLunDevice(StorageDriveRecord* drive, UINT64 lun);

StorageDriveRecord* StorageDriveOf(EFI_HANDLE handle);

extern "C" EFI_STATUS EFIAPI StorageServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

typedef void (*StorageDumpSink)(const CHAR8* line, VOID* context);
void DumpStorageDevices(StorageDumpSink sink, VOID* context);
const CHAR8* CheckStorageInvariants();
