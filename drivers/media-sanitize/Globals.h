// The driver's globals, grouped. All of them are reset by the entry point,
// so a host test can start the driver again in a fresh foundation. No locks:
// everything runs on the browser's thread or in a TPL_CALLBACK notification
// that does not touch what the interrupted code writes (see ProgressState.h).
#pragma once

#include "drivers/media-sanitize/SanitizeSetup.h"
#include "platform/PopupServices.h"
#include "platform/StorageDeviceList.h"
#include "platform/StorageErase.h"
#include "support/List.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigAccess.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

namespace sanitize {

// One registered formset and its configuration-access instance.
struct ConfigAccessNode {
  ListEntry Link;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* ConfigAccess;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
  EFI_GUID FormsetGuid;
};

// The driver's one formset.
struct SanitizeFormsetRecord {
  const EFI_GUID* FormsetGuid;
  EFI_HII_CONFIG_ACCESS_PROTOCOL* ConfigAccess;
  UINT16 Class;
  EFI_HII_HANDLE HiiHandle;
};

struct DriverGlobals {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  VOID* HobList;

  EFI_HII_STRING_PROTOCOL* HiiString;
  EFI_HII_DATABASE_PROTOCOL* HiiDatabase;
  EFI_HII_CONFIG_ROUTING_PROTOCOL* HiiConfigRouting;
  VOID* HiiFont;   // located as the platform expects; not used further
  VOID* HiiImage;  // likewise
  EFI_FORM_BROWSER2_PROTOCOL* FormBrowser;        // located by the browser-record helpers
  EFI_HII_CONFIG_ROUTING_PROTOCOL* BrowserRouting;
  POPUP_SERVICES_PROTOCOL* Popup;
  STORAGE_ERASE_PROTOCOL* StorageErase;
  STORAGE_DEVICE_LIST_PROTOCOL* DeviceList;

  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE DriverHandle;  // carries the configuration access and its device path
  ListEntry ConfigAccessList;
  bool ConfigAccessListReady;
  EFI_EVENT PageBuildEvent;
  VOID* PageBuildRegistration;

  SanitizeVarstore* BrowserBuffer;  // allocated on the first callback and kept
  UINT16 ShownIndex;                // device whose page is shown
  SanitizeDeviceRecord* ShownRecord;
  CHAR8* Languages;                 // cached language list of the package
  EFI_EVENT ProgressTimer;          // lives from the dispatcher's start to its end
};

extern DriverGlobals Driver;
extern EFI_HII_CONFIG_ACCESS_PROTOCOL SanitizeConfigAccess;
extern SanitizeFormsetRecord FormsetTable[1];

void ResetDriverGlobals();

}  // namespace sanitize
