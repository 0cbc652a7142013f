// The q35 boot device selection: EFI_BDS_ARCH_PROTOCOL whose Entry takes the
// boot options from the firmware volumes — every file of type application,
// volume by volume in handle order, files in volume order. Each is loaded
// from its PE32 section with the volume's device path and a firmware-file
// node as its path, after the ready-to-boot event group is signalled once,
// and started. When none is left, or none starts, the machine powers off.
#include "pi/BdsArch.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/drivers/bds/DriverList.h"
#include "support/Debug.h"
#include "support/DevicePathLib.h"
#include "support/Library.h"
#include "support/MemoryOps.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"

namespace {

constexpr UINTN kMaxKeySize = 64;

VOID EFIAPI EmptyNotify(EFI_EVENT, VOID*) {}

void SignalReadyToBoot() {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(LibBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                               &EFI_EVENT_GROUP_READY_TO_BOOT, &event))) {
    return;
  }
  (void)LibBootServices->SignalEvent(event);
  (void)LibBootServices->CloseEvent(event);
}

// The volume's path followed by a firmware-file node naming `file`.
EFI_DEVICE_PATH_PROTOCOL* FilePath(EFI_HANDLE volume, const EFI_GUID& file) {
  struct {
    MEDIA_FW_VOL_FILEPATH_DEVICE_PATH File;
    EFI_DEVICE_PATH_PROTOCOL End;
  } node = {};
  node.File.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                      {static_cast<UINT8>(sizeof(node.File)), 0}};
  node.File.FvFileName = file;
  node.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {static_cast<UINT8>(kEndNodeLength), 0}};
  return AppendDevicePath(GetDevicePath(volume), &node.File.Header);
}

// Loads and starts one application file; false when it could not start.
bool Boot(EFI_HANDLE volumeHandle, EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, const EFI_GUID& file) {
  VOID* image = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EFI_STATUS status = volume->ReadSection(volume, &file, EFI_SECTION_PE32, 0, &image, &size, &authentication);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_ERROR, "q35 BDS: application %g has no PE32 section: %r\n", &file, status);
    return false;
  }
  EFI_DEVICE_PATH_PROTOCOL* path = FilePath(volumeHandle, file);
  EFI_HANDLE handle = nullptr;
  status = LibBootServices->LoadImage(FALSE, LibImageHandle, path, image, size, &handle);
  (void)LibBootServices->FreePool(image);
  if (path != nullptr) (void)LibBootServices->FreePool(path);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_ERROR, "q35 BDS: application %g did not load: %r\n", &file, status);
    return false;
  }
  DebugPrint(DEBUG_INFO, "q35 BDS: starting application %g\n", &file);
  UINTN exitDataSize = 0;
  CHAR16* exitData = nullptr;
  status = LibBootServices->StartImage(handle, &exitDataSize, &exitData);
  DebugPrint(DEBUG_INFO, "q35 BDS: application %g returned %r\n", &file, status);
  if (exitData != nullptr) (void)LibBootServices->FreePool(exitData);
  return true;
}

VOID EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL*) {
  PrintRunningDrivers();
  SignalReadyToBoot();
  UINTN count = 0;
  EFI_HANDLE* volumes = nullptr;
  UINTN booted = 0;
  if (!EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                                     nullptr, &count, &volumes))) {
    for (UINTN i = 0; i < count; ++i) {
      EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
      if (EFI_ERROR(LibBootServices->HandleProtocol(volumes[i], const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                                    reinterpret_cast<VOID**>(&volume))) ||
          volume->KeySize > kMaxKeySize) {
        continue;
      }
      UINT8 key[kMaxKeySize] = {};
      for (;;) {
        EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
        EFI_GUID name;
        EFI_FV_FILE_ATTRIBUTES attributes = 0;
        UINTN size = 0;
        if (EFI_ERROR(volume->GetNextFile(volume, key, &type, &name, &attributes, &size))) break;
        if (Boot(volumes[i], volume, name)) ++booted;
      }
    }
    (void)LibBootServices->FreePool(volumes);
  }
  DebugPrint(DEBUG_INFO, "q35 BDS: %u application(s) ran; no boot option left, powering off\n",
             static_cast<UINT32>(booted));
  LibRuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
}

EFI_BDS_ARCH_PROTOCOL Bds = {BdsEntry};

}  // namespace

extern "C" EFI_STATUS EFIAPI VolumeBdsEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = LibBootServices->InstallProtocolInterface(
      &handle, const_cast<EFI_GUID*>(&EFI_BDS_ARCH_PROTOCOL_GUID), EFI_NATIVE_INTERFACE, &Bds);
  DebugPrint(DEBUG_INFO, "q35 BDS: boot options from the firmware volumes: %r\n", status);
  return status;
}
