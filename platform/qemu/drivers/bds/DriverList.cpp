// The boot log's record of which drivers are running when the BDS takes
// over: every boot-service or runtime driver image still loaded, named by
// its file's user-interface section. A driver whose entry point failed was
// unloaded by the foundation, so being listed means it started with
// EFI_SUCCESS.
#include "platform/qemu/drivers/bds/DriverList.h"

#include "pi/FirmwareSection.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// The file a loaded image came from: its path's first node, when that is a
// firmware-file node.
const EFI_GUID* FileOf(const EFI_LOADED_IMAGE_PROTOCOL& image) {
  const EFI_DEVICE_PATH_PROTOCOL* node = image.FilePath;
  if (node == nullptr || node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP) return nullptr;
  return &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName;
}

void PrintDriver(UINTN index, const EFI_LOADED_IMAGE_PROTOCOL& image) {
  const EFI_GUID* file = FileOf(image);
  if (file == nullptr) {
    DebugPrint(DEBUG_INFO, "q35 BDS: driver %u: an image not loaded from a volume file\n", static_cast<UINT32>(index));
    return;
  }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* volume = nullptr;
  VOID* name = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  if (image.DeviceHandle == nullptr ||
      EFI_ERROR(LibBootServices->HandleProtocol(image.DeviceHandle, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID),
                                                reinterpret_cast<VOID**>(&volume))) ||
      EFI_ERROR(volume->ReadSection(volume, file, EFI_SECTION_USER_INTERFACE, 0, &name, &size, &authentication))) {
    DebugPrint(DEBUG_INFO, "q35 BDS: driver %u: %g\n", static_cast<UINT32>(index), file);
    return;
  }
  DebugPrint(DEBUG_INFO, "q35 BDS: driver %u: %s (%g)\n", static_cast<UINT32>(index), static_cast<CHAR16*>(name), file);
  (void)LibBootServices->FreePool(name);
}

bool IsDriver(const EFI_LOADED_IMAGE_PROTOCOL& image) {
  return image.ImageCodeType == EfiBootServicesCode || image.ImageCodeType == EfiRuntimeServicesCode;
}

}  // namespace

void PrintRunningDrivers() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(LibBootServices->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                                    nullptr, &count, &handles))) {
    return;
  }
  UINTN drivers = 0;
  for (UINTN i = 0; i < count; ++i) {
    EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
    if (EFI_ERROR(LibBootServices->HandleProtocol(handles[i], const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                                  reinterpret_cast<VOID**>(&image))) ||
        !IsDriver(*image) || FileOf(*image) == nullptr) {
      continue;
    }
    PrintDriver(++drivers, *image);
  }
  (void)LibBootServices->FreePool(handles);
  DebugPrint(DEBUG_INFO, "q35 BDS: %u driver(s) running\n", static_cast<UINT32>(drivers));
}
