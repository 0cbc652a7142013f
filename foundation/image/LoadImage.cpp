// LoadImage: from a caller's buffer or a device path to a placed, published
// image with its own handle.
#include "foundation/events/ArchProtocols.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/image/ImageSecurity.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/BootProfile.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/DevicePathLib.h"
#include "support/FileLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "uefi/protocol/HiiPackageList.h"
#include "uefi/PeImage.h"

BOOLEAN BootImagePending = FALSE;

namespace {

// Where the file came from and what LoadImage must free afterwards.
struct LoadSource {
  ImageSource Image{kImageSourceSignature, FALSE, nullptr, 0};
  EFI_HANDLE Device = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* FilePart = nullptr;  // the path after the device's own path
  const EFI_DEVICE_PATH_PROTOCOL* CompletePath = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* RebuiltPath = nullptr;  // owned: device path + remaining path
  UINT32 AuthenticationStatus = 0;
  bool FromVolume = false;
  bool InPlace = false;  // Image.Buffer is a volume's cached section: read only
};

EFI_STATUS LocateOn(const EFI_GUID& protocol, const EFI_DEVICE_PATH_PROTOCOL* path, LoadSource& source) {
  EFI_GUID name = protocol;
  auto* remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  EFI_HANDLE device = nullptr;
  EFI_STATUS status = LocateDevicePath(&name, &remaining, &device);
  if (EFI_ERROR(status)) return status;
  source.Device = device;
  source.FilePart = remaining;
  return EFI_SUCCESS;
}

// A firmware-file node after the volume the search found: its PE32
// section, else the whole file, read as ReadFileByDevicePath reads it but
// from the volume already located (every driver the dispatcher loads comes
// this way; locating the volume again costs a device-path search per
// image). false when this is no such file; the caller then asks
// ReadFileByDevicePath, which tries the other sources as well.
bool ReadFromLocatedVolume(LoadSource& source) {
  const EFI_DEVICE_PATH_PROTOCOL* node = source.FilePart;
  if (node == nullptr || node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_PIWG_FW_FILE_DP) return false;
  if (DevicePathNodeLength(node) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) return false;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  VOID* interface = nullptr;
  if (EFI_ERROR(HandleProtocol(source.Device, &fvGuid, &interface)) || interface == nullptr) return false;
  auto* fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(interface);
  EFI_GUID name;
  CopyMemory(&name, reinterpret_cast<const UINT8*>(node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(name));
  UINTN size = 0;
  UINT32 authentication = 0;
  // One of the foundation's own volumes, its member not replaced: the
  // section is read where its stream keeps it, which lasts as long as the
  // volume, instead of a pool copy per image.
  const VOID* inPlace = nullptr;
  if (fv->ReadSection == &FvReadSection &&
      !EFI_ERROR(FvSectionInPlace(fv, name, EFI_SECTION_PE32, &inPlace, &size, &authentication)) &&
      inPlace != nullptr) {
    source.Image = {kImageSourceSignature, FALSE, inPlace, size};
    source.AuthenticationStatus = authentication;
    source.InPlace = true;
    return true;
  }
  VOID* buffer = nullptr;
  if (!ReadFirmwareFileImage(fv, name, &buffer, &size, &authentication)) return false;
  source.Image = {kImageSourceSignature, TRUE, buffer, size};
  source.AuthenticationStatus = authentication;
  return true;
}

EFI_STATUS SourceFromDevice(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL* path, LoadSource& source) {
  EFI_STATUS status = LocateOn(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, path, source);
  source.FromVolume = !EFI_ERROR(status);
  if (EFI_ERROR(status)) status = LocateOn(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, path, source);
  if (EFI_ERROR(status) && !bootPolicy) status = LocateOn(EFI_LOAD_FILE2_PROTOCOL_GUID, path, source);
  bool fromLoadFile = false;
  if (EFI_ERROR(status)) {
    status = LocateOn(EFI_LOAD_FILE_PROTOCOL_GUID, path, source);
    fromLoadFile = !EFI_ERROR(status);
  }
  bool read = source.FromVolume && ReadFromLocatedVolume(source);
  if (!read) {
    UINTN size = 0;
    VOID* file = ReadFileByDevicePath(bootPolicy, path, &size, &source.AuthenticationStatus);
    if (file != nullptr) source.Image = {kImageSourceSignature, TRUE, file, size};
    read = file != nullptr;
  }
  // The search's failure wins even over a file that was read.
  if (EFI_ERROR(status)) return status;
  if (!read) return EFI_NOT_FOUND;
  if (fromLoadFile) {
    source.RebuiltPath = AppendDevicePath(GetDevicePath(source.Device), source.FilePart);
    if (source.RebuiltPath == nullptr) return EFI_OUT_OF_RESOURCES;
    source.CompletePath = source.RebuiltPath;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FindSource(BOOLEAN bootPolicy, const EFI_DEVICE_PATH_PROTOCOL* path, VOID* buffer, UINTN size,
                      LoadSource& source) {
  source.CompletePath = path;
  source.FilePart = path;
  if (buffer == nullptr) {
    if (path == nullptr) return EFI_INVALID_PARAMETER;
    return SourceFromDevice(bootPolicy, path, source);
  }
  source.Image = {kImageSourceSignature, FALSE, buffer, size};
  // The device is whatever carries the path; there may be none.
  if (path != nullptr && EFI_ERROR(LocateOn(EFI_DEVICE_PATH_PROTOCOL_GUID, path, source))) {
    source.Device = nullptr;
    source.FilePart = path;
  }
  return size == 0 ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

void ReleaseSource(LoadSource& source) {
  if (source.Image.FreeWhenDone) (void)FreePool(const_cast<VOID*>(source.Image.Buffer));
  if (source.RebuiltPath != nullptr) (void)FreePool(source.RebuiltPath);
  source.Image.FreeWhenDone = FALSE;
  source.RebuiltPath = nullptr;
}

ImageRecord* NewRecord(EFI_HANDLE parent, const LoadSource& source) {
  auto* record = static_cast<ImageRecord*>(AllocateZeroPool(EfiBootServicesData, sizeof(ImageRecord)));
  if (record == nullptr) return nullptr;
  record->Signature = kImageRecordSignature;
  EFI_LOADED_IMAGE_PROTOCOL& loaded = record->LoadedImage;
  loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded.ParentHandle = parent;
  loaded.SystemTable = SystemTableCopy;
  loaded.DeviceHandle = source.Device;
  if (source.FilePart != nullptr) {
    loaded.FilePath = DuplicateDevicePath(source.FilePart);
    // An image that cannot say where it came from is not loaded at all.
    if (loaded.FilePath == nullptr) {
      record->Signature = 0;
      (void)FreePool(record);
      return nullptr;
    }
  }
  return record;
}

// Steps 8 to 12: the debug table, the final loaded-image notification, the
// device path and HII protocols, protection.
EFI_STATUS PublishImage(ImageRecord* record, const LoadSource& source) {
  AddDebugImageEntry(&record->LoadedImage, record->Handle);
  if (record->LoadedImage.ImageCodeType == EfiRuntimeServicesCode &&
      (record->Loader.ExtendedDllCharacteristics & EFI_IMAGE_DLLCHARACTERISTICS_EX_FORWARD_CFI_COMPAT) == 0) {
    AttributesTableFlags &= ~EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD;
  }
  EFI_GUID loadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_STATUS status =
      ReinstallProtocolInterface(record->Handle, &loadedImageGuid, &record->LoadedImage, &record->LoadedImage);
  if (EFI_ERROR(status)) return status;
  if (source.CompletePath != nullptr) {
    record->FullDevicePath = DuplicateDevicePath(source.CompletePath);
    if (record->FullDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  status = InstallInterfaceCommon(&record->Handle, &EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                  record->FullDevicePath, true);
  if (EFI_ERROR(status)) return status;
  if (record->Loader.HiiResourceAddress != 0) {
    status = InstallInterfaceCommon(&record->Handle, &EFI_HII_PACKAGE_LIST_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                    reinterpret_cast<VOID*>(record->Loader.HiiResourceAddress), true);
    if (EFI_ERROR(status)) return status;
  }
  // A volume file's path is the one whose search found the volume.
  GuardImage(&record->LoadedImage, record->FullDevicePath,
             source.FromVolume ? ImageOrigin::FirmwareVolume : ImageOrigin::Unknown);
  return EFI_SUCCESS;
}

}  // namespace

namespace {

EFI_STATUS LoadImageMeasured(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                             VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  if (devicePath != nullptr && !DevicePathIsValid(devicePath, 0)) return EFI_INVALID_PARAMETER;
  if (bootPolicy) BootImagePending = TRUE;
  if (imageHandle == nullptr || parentImageHandle == nullptr || RecordOfHandle(parentImageHandle) == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  LoadSource source;
  EFI_STATUS status;
  {
    LoadPhaseTimer reading(LoadPhase::Read);
    status = FindSource(bootPolicy, devicePath, sourceBuffer, sourceSize, source);
  }
  if (EFI_ERROR(status)) {
    ReleaseSource(source);
    return status;
  }
  // A Security2 handler is given the buffer and may write to it: it gets a
  // copy, never the volume's cached section.
  if (source.InPlace && Security2Arch != nullptr) {
    VOID* copy = AllocateCopyPool(EfiBootServicesData, source.Image.Size, source.Image.Buffer);
    if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
    source.Image = {kImageSourceSignature, TRUE, copy, source.Image.Size};
    source.InPlace = false;
  }
  EFI_STATUS verdict = AuthenticateImage(source.CompletePath, const_cast<VOID*>(source.Image.Buffer),
                                         source.Image.Size, bootPolicy, source.FromVolume,
                                         source.AuthenticationStatus);
  if (EFI_ERROR(verdict) && verdict != EFI_SECURITY_VIOLATION) {
    if (verdict == EFI_ACCESS_DENIED) *imageHandle = nullptr;
    ReleaseSource(source);
    return verdict;
  }

  ImageRecord* record = NewRecord(parentImageHandle, source);
  if (record == nullptr) {
    ReleaseSource(source);
    return EFI_OUT_OF_RESOURCES;
  }
  // No notification yet: loaded-image watchers hear of the image once it
  // is complete (the reinstall of step 10).
  status = InstallInterfaceCommon(&record->Handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                  &record->LoadedImage, false);
  if (!EFI_ERROR(status)) status = PlaceImage(record, &source.Image);
  // The reader's context lives on this stack only.
  record->Loader.ReadImage = nullptr;
  record->Loader.ReadContext = nullptr;
  if (!EFI_ERROR(status)) status = PublishImage(record, source);
  ReleaseSource(source);
  if (EFI_ERROR(status)) {
    DiscardImage(record, true);
    return status;
  }
  *imageHandle = record->Handle;
  record->LoadStatus = verdict;
  return verdict;
}

}  // namespace

// The load is measured for the boot profile, whatever way it ends.
EFI_STATUS EFIAPI LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL* devicePath,
                            VOID* sourceBuffer, UINTN sourceSize, EFI_HANDLE* imageHandle) {
  UINT32 previous = kProfileNoSlot;
  const UINT32 slot = ProfileLoadBegin(&previous);
  const EFI_STATUS status =
      LoadImageMeasured(bootPolicy, parentImageHandle, devicePath, sourceBuffer, sourceSize, imageHandle);
  const bool loaded = !EFI_ERROR(status) || status == EFI_SECURITY_VIOLATION;
  ProfileLoadEnd(slot, previous, loaded && imageHandle != nullptr ? *imageHandle : nullptr, status);
  return status;
}
