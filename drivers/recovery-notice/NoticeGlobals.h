// The recovery notice driver's globals, set at entry and read afterwards
// (one thread; no locks). The screen instances are owned by the driver and
// shared with the UI engine while they exist.
#pragma once

#include "drivers/recovery-notice/HelpPageLayoutProtocol.h"
#include "drivers/recovery-notice/LayoutTables.h"
#include "drivers/recovery-notice/RecoveryNoticeProtocol.h"
#include "platform/DisplayRefresh.h"
#include "platform/LayoutClass.h"
#include "platform/UiEngine.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

struct NoticeGlobals {
  EFI_HANDLE ImageHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_HII_HANDLE HiiHandle;
  UI_ENGINE_PROTOCOL* UiEngine;
  DISPLAY_REFRESH_PROTOCOL* DisplayRefresh;
  LAYOUT_CLASS_PROTOCOL* LayoutClass;
  EFI_HII_DATABASE_PROTOCOL* HiiDatabase;
  EFI_HII_STRING_PROTOCOL* HiiString;
  UINT16 CurrentClass;  // 0 to 2 have screens; anything else has none
  // Screen instances (node arrays), NULL while not built.
  WidgetNode* Screen;
  WidgetNode* Overlay;
  WidgetNode* Dialog;
};

extern NoticeGlobals Notice;
extern RECOVERY_NOTICE_PROTOCOL NoticeProtocol;
extern LayoutDescriptor HelpPageDescriptors[kLayoutClasses];

// Writes the formatted text into `stringId` for every language of the
// package (the print engine's ASCII format, UCS-2 text of at most 1023
// characters). Stops at the first language that fails and returns its status.
EFI_STATUS SetFormattedString(EFI_STRING_ID stringId, const CHAR8* format, ...);
