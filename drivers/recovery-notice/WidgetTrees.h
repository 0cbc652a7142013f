// The widget trees of the screens: which widgets exist, their kind, text
// and parent, and the layout object that places each.
#pragma once

#include "platform/LayoutData.h"

inline constexpr UINTN kDownloadTemplates = 27;
inline constexpr UINTN kDialogTemplates = 7;
inline constexpr UINTN kHelpTemplates = 45;

extern const WidgetTemplate kDownloadTree[kDownloadTemplates];
// The dialog's handlers are function addresses, set at entry.
extern WidgetTemplate DialogTree[kDialogTemplates];
extern const WidgetTemplate kHelpTree[kHelpTemplates];

inline constexpr UINT32 kTextAttribute = 105;

// Strings of the screens.
inline constexpr EFI_STRING_ID kStringTitle = 23;
inline constexpr EFI_STRING_ID kStringDownloading = 24;
inline constexpr EFI_STRING_ID kStringConfirm = 25;
inline constexpr EFI_STRING_ID kStringNetworkError = 26;
inline constexpr EFI_STRING_ID kStringPercent = 27;
inline constexpr EFI_STRING_ID kStringOk = 28;

void SetDialogHandlers(WIDGET_HANDLER rootKeys, WIDGET_HANDLER okButton);
