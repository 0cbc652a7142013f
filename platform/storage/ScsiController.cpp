#include "platform/storage/ScsiController.h"

#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

inline constexpr EFI_GUID kControllerVendorGuid = {0x7a41c2d9, 0x36e8, 0x4f05, {0xb1, 0x9c, 0x52, 0x0e, 0x8d, 0x6b, 0x24, 0xf7}};

#pragma pack(push, 1)
struct ControllerPath {
  VENDOR_DEVICE_PATH Vendor;
  UINT32 Number;
  EFI_DEVICE_PATH_PROTOCOL End;
};
struct LunPath {
  SCSI_DEVICE_PATH Scsi;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

ScsiControllerRecord* Owner(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  if (This == nullptr) return nullptr;
  auto* record = reinterpret_cast<ScsiControllerRecord*>(reinterpret_cast<UINT8*>(This) -
                                                         offsetof(ScsiControllerRecord, PassThru));
  return record->Signature == kScsiControllerSignature ? record : nullptr;
}

bool IsTargetZero(const UINT8* target) {
  for (UINTN i = 0; i < TARGET_MAX_BYTES; ++i) {
    if (target[i] != 0) return false;
  }
  return true;
}

bool IsAllOnes(const UINT8* target) {
  for (UINTN i = 0; i < TARGET_MAX_BYTES; ++i) {
    if (target[i] != 0xFF) return false;
  }
  return true;
}

INTN IndexOf(ScsiControllerRecord* c, UINT64 lun) {
  for (UINTN i = 0; i < c->LunCount; ++i) {
    if (c->Luns[i] == lun) return static_cast<INTN>(i);
  }
  return -1;
}

// SCSI commands are not carried out by this controller: the drive data is
// reached through the LUNs' Block I/O, which is what firmware drivers use.
EFI_STATUS EFIAPI PassThru(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* target, UINT64 lun,
                           EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet, EFI_EVENT) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || packet == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsTargetZero(target) || IndexOf(c, lun) < 0) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

// Target all ones: the first LUN of target 0; then the LUN after `*lun`.
EFI_STATUS EFIAPI GetNextTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** target, UINT64* lun) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || *target == nullptr || lun == nullptr) return EFI_INVALID_PARAMETER;
  if (IsAllOnes(*target)) {
    if (c->LunCount == 0) return EFI_NOT_FOUND;
    ZeroMemory(*target, TARGET_MAX_BYTES);
    *lun = c->Luns[0];
    return EFI_SUCCESS;
  }
  if (!IsTargetZero(*target)) return EFI_INVALID_PARAMETER;
  INTN at = IndexOf(c, *lun);
  if (at < 0) return EFI_INVALID_PARAMETER;
  if (static_cast<UINTN>(at) + 1 >= c->LunCount) return EFI_NOT_FOUND;
  *lun = c->Luns[at + 1];
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BuildDevicePath(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* target, UINT64 lun,
                                  EFI_DEVICE_PATH_PROTOCOL** devicePath) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || devicePath == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsTargetZero(target) || IndexOf(c, lun) < 0) return EFI_NOT_FOUND;
  auto* node = static_cast<SCSI_DEVICE_PATH*>(AllocateZeroedPool(EfiBootServicesData, sizeof(SCSI_DEVICE_PATH)));
  if (node == nullptr) return EFI_OUT_OF_RESOURCES;
  *node = {{MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {sizeof(SCSI_DEVICE_PATH), 0}}, 0, static_cast<UINT16>(lun)};
  *devicePath = &node->Header;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                               UINT8** target, UINT64* lun) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || devicePath == nullptr || target == nullptr || *target == nullptr || lun == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (devicePath->Type != MESSAGING_DEVICE_PATH || devicePath->SubType != MSG_SCSI_DP ||
      DevicePathNodeLength(devicePath) != sizeof(SCSI_DEVICE_PATH)) {
    return EFI_UNSUPPORTED;
  }
  SCSI_DEVICE_PATH node;
  CopyMemory(&node, devicePath, sizeof node);
  for (UINTN i = 0; i < c->LunCount; ++i) {
    if (node.Pun == 0 && static_cast<UINT16>(c->Luns[i]) == node.Lun) {
      ZeroMemory(*target, TARGET_MAX_BYTES);
      *lun = c->Luns[i];
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ResetChannel(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This) {
  return Owner(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ResetTargetLun(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8* target, UINT64 lun) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr) return EFI_INVALID_PARAMETER;
  return IsTargetZero(target) && IndexOf(c, lun) >= 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI GetNextTarget(EFI_EXT_SCSI_PASS_THRU_PROTOCOL* This, UINT8** target) {
  ScsiControllerRecord* c = Owner(This);
  if (c == nullptr || target == nullptr || *target == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsAllOnes(*target)) return IsTargetZero(*target) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  ZeroMemory(*target, TARGET_MAX_BYTES);
  return EFI_SUCCESS;
}

}  // namespace

ScsiControllerRecord* CreateScsiController(UINT32 number, const ScsiLunConfig* luns, UINTN count) {
  if (count > kScsiMaxLuns) return nullptr;
  auto* c = static_cast<ScsiControllerRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(ScsiControllerRecord)));
  if (c == nullptr) return nullptr;
  ControllerPath path = {{{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {24, 0}}, kControllerVendorGuid},
                         number,
                         {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  c->Path = DuplicateDevicePath(&path.Vendor.Header);
  if (c->Path == nullptr) {
    FreeLibPool(c);
    return nullptr;
  }
  c->Signature = kScsiControllerSignature;
  c->Mode = {0, EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_PHYSICAL | EFI_EXT_SCSI_PASS_THRU_ATTRIBUTES_LOGICAL, 0};
  c->PassThru = {&c->Mode,     PassThru,     GetNextTargetLun, BuildDevicePath, GetTargetLun,
                 ResetChannel, ResetTargetLun, GetNextTarget};
  c->Context = {1, &c->PassThru, c->Path};
  EFI_GUID passThruGuid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  if (EFI_ERROR(LibBootServices->InstallMultipleProtocolInterfaces(&c->Handle, &passThruGuid, &c->PassThru, &pathGuid,
                                                                   c->Path, nullptr))) {
    c->Signature = 0;
    FreeLibPool(c->Path);
    FreeLibPool(c);
    return nullptr;
  }
  for (UINTN i = 0; i < count; ++i) {
    LunPath node = {{{MESSAGING_DEVICE_PATH, MSG_SCSI_DP, {sizeof(SCSI_DEVICE_PATH), 0}}, 0,
                     static_cast<UINT16>(luns[i].Lun)},
                    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
    EFI_DEVICE_PATH_PROTOCOL* full = AppendDevicePath(c->Path, &node.Scsi.Header);
    if (full == nullptr) return c;  // the LUNs made so far stay
    BlockDeviceRecord* device = CreateBlockDevice(luns[i].Backend, luns[i].BlockSize, full);
    FreeLibPool(full);
    if (device == nullptr) return c;
    c->Luns[c->LunCount] = luns[i].Lun;
    c->Devices[c->LunCount] = device;
    ++c->LunCount;
  }
  return c;
}

BlockDeviceRecord* ScsiLunOf(ScsiControllerRecord* controller, UINT64 lun) {
  INTN at = IndexOf(controller, lun);
  return at < 0 ? nullptr : controller->Devices[at];
}
