// An extended SCSI pass-thru controller with one target whose LUNs are
// Block I/O devices over disk images. Each LUN's handle carries the
// controller path followed by a SCSI node (target 0, the LUN).
#pragma once

#include "platform/StorageDeviceList.h"
#include "platform/storage/BlockDevice.h"
#include "platform/storage/StorageDevices.h"
#include "uefi/protocol/ExtScsiPassThru.h"

inline constexpr UINT32 kScsiControllerSignature = StandInSignature('s', 'c', 's', 'i');
inline constexpr UINTN kScsiMaxLuns = 8;

struct ScsiControllerRecord {
  UINT32 Signature;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL PassThru;
  EFI_EXT_SCSI_PASS_THRU_MODE Mode;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL* Path;  // pool
  SANITIZE_PASS_THRU_CONTEXT Context;
  UINTN LunCount;
  UINT64 Luns[kScsiMaxLuns];
  BlockDeviceRecord* Devices[kScsiMaxLuns];
};

ScsiControllerRecord* CreateScsiController(UINT32 number, const ScsiLunConfig* luns, UINTN count);
BlockDeviceRecord* ScsiLunOf(ScsiControllerRecord* controller, UINT64 lun);
