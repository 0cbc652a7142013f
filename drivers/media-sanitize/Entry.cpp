// Media Sanitization driver entry: publishes the package list and the
// configuration access, and waits for PageBuildTrigger to fill the pages.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ProgressState.h"
#include "platform/PageBuildTrigger.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/MemoryOps.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"

namespace sanitize {
namespace {

template <typename T>
void LocateOptional(const EFI_GUID& guid, T** interface) {
  VOID* found = nullptr;
  // A missing service is not an error at load: each user checks its pointer.
  if (EFI_ERROR(Driver.BootServices->LocateProtocol(const_cast<EFI_GUID*>(&guid), nullptr, &found))) found = nullptr;
  *interface = static_cast<T*>(found);
}

}  // namespace

EFI_STATUS Start(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  ResetDriverGlobals();
  ZeroMemory(&Progress, sizeof(Progress));
  Driver.ImageHandle = imageHandle;
  Driver.SystemTable = systemTable;
  Driver.BootServices = systemTable->BootServices;
  Driver.RuntimeServices = systemTable->RuntimeServices;
  if (EFI_ERROR(GetConfigurationTable(&EFI_HOB_LIST_GUID, &Driver.HobList))) Driver.HobList = nullptr;
  // The debug channels are those the platform's configuration HOB names.
  DebugOutputUseHobList(&Driver.HobList);
  LocateOptional(EFI_HII_STRING_PROTOCOL_GUID, &Driver.HiiString);
  LocateOptional(EFI_HII_DATABASE_PROTOCOL_GUID, &Driver.HiiDatabase);
  LocateOptional(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID, &Driver.HiiConfigRouting);
  LocateOptional(EFI_HII_FONT_PROTOCOL_GUID, &Driver.HiiFont);
  LocateOptional(EFI_HII_IMAGE_PROTOCOL_GUID, &Driver.HiiImage);

  EFI_STATUS status = RegisterPackageList();

  // The pages are built when the setup front end says they are about to be
  // shown; failing to wait for that leaves the driver without pages only.
  if (!EFI_ERROR(Driver.BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BuildDeviceListPage, nullptr,
                                                   &Driver.PageBuildEvent))) {
    (void)Driver.BootServices->RegisterProtocolNotify(const_cast<EFI_GUID*>(&PAGE_BUILD_TRIGGER_GUID),
                                                      Driver.PageBuildEvent, &Driver.PageBuildRegistration);
  }
  Driver.HiiHandle = FormsetTable[0].HiiHandle;
  return status;
}

}  // namespace sanitize

extern "C" EFI_STATUS EFIAPI MediaSanitizeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  return sanitize::Start(ImageHandle, SystemTable);
}
