// UnloadImage and DiscardImage: an image leaves, with everything LoadImage
// gave it and every protocol it still holds open.
#include "foundation/handles/Handles.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiPackageList.h"

namespace {

void Unpublish(ImageRecord* record) {
  // Every open-protocol record whose agent is the image, on every handle: one
  // walk of the database instead of a handle, protocol and open list copy each.
  CloseOpensOfAgent(record->Handle);
  RemoveDebugImageEntry(record->Handle);
  EFI_GUID devicePath = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
  EFI_GUID loadedImage = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_GUID hii = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
  (void)UninstallProtocolInterface(record->Handle, &devicePath, record->FullDevicePath);
  (void)UninstallProtocolInterface(record->Handle, &loadedImage, &record->LoadedImage);
  if (record->Loader.HiiResourceAddress != 0) {
    (void)UninstallProtocolInterface(record->Handle, &hii, reinterpret_cast<VOID*>(record->Loader.HiiResourceAddress));
  }
}

}  // namespace

void DiscardImage(ImageRecord* record, bool freePages) {
  // The foundation's own record is static and never leaves.
  if (record == nullptr || record == &FoundationImage) return;
  UnguardImage(&record->LoadedImage);
  if (record->Emulator != nullptr) (void)record->Emulator->Unregister(record->Emulator, record->PagesBase);
  if (record->Handle != nullptr) Unpublish(record);
  if (EFI_RUNTIME_IMAGE_ENTRY* entry = record->RuntimeImageEntry) {
    RemoveEntryList(&entry->Link);
    UntrackRuntimeImage(entry);
    (void)FreePool(entry);
    record->RuntimeImageEntry = nullptr;
  }
  // The fix-up log served only the runtime entry just removed.
  if (record->Loader.FixupLog != nullptr) (void)FreePool(record->Loader.FixupLog);
  if (freePages && record->PagesBase != 0) (void)FreePages(record->PagesBase, record->PageCount);
  if (record->ExitData != nullptr) (void)FreePool(record->ExitData);
  if (record->LoadedImage.FilePath != nullptr) (void)FreePool(record->LoadedImage.FilePath);
  if (record->FullDevicePath != nullptr) (void)FreePool(record->FullDevicePath);
  record->Signature = 0;
  (void)FreePool(record);
}

EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE imageHandle) {
  ImageRecord* record = RecordOfHandle(imageHandle);
  if (record == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_SUCCESS;
  if (record->Started) {
    if (record->LoadedImage.Unload == nullptr) return EFI_UNSUPPORTED;
    status = record->LoadedImage.Unload(imageHandle);
    if (EFI_ERROR(status)) return status;
  }
  DiscardImage(record, true);
  return status;
}
