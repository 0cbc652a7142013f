// RecoveryNoticeProtocol: the recovery front end's calls into the notice
// screens — the download progress screen and the message dialog.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID RECOVERY_NOTICE_PROTOCOL_GUID = {0xf66d8e40, 0xa139, 0x493a, {0xb3, 0xe5, 0x96, 0x7a, 0x49, 0x84, 0x6e, 0x52}};

// Action 0 shows the download screen, 1 updates the progress to `Percent`,
// 2 releases the screens; any other action is EFI_UNSUPPORTED. The three
// middle arguments are not used.
typedef EFI_STATUS(EFIAPI* RECOVERY_SHOW_PROGRESS)(UINT8 Action, UINTN Reserved1, UINTN Reserved2, UINTN Reserved3,
                                                   UINTN Percent);
// Shows the dialog — "Confirm to continue" for exactly "Press to continue.\n",
// "Network Error" for anything else — and returns once the user confirmed.
typedef EFI_STATUS(EFIAPI* RECOVERY_SHOW_MESSAGE)(UINTN Reserved, const CHAR16* Message);

struct RECOVERY_NOTICE_PROTOCOL {
  RECOVERY_SHOW_PROGRESS ShowProgress;
  RECOVERY_SHOW_MESSAGE ShowMessage;
};
static_assert(sizeof(RECOVERY_NOTICE_PROTOCOL) == 16);

enum : UINT8 { kProgressShow = 0, kProgressUpdate = 1, kProgressRelease = 2 };
