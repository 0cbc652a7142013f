// The layout tables of the recovery screens and the help page, one table per
// layout class (0 1366 x 768, 1 1440 x 900, 2 1440 x 960) for each of the
// 14 groups. They are built at compile time and patched in place at load
// (image handles, QR images).
#pragma once

#include "platform/LayoutData.h"

inline constexpr UINTN kLayoutClasses = 3;

enum LayoutGroup : UINTN {
  GroupDownload,
  GroupDialog,
  GroupHelpMain,   // 0x7800, 42 objects
  GroupHelp782a,   // 0x782a, 27
  GroupHelp1000a,  // 0x1000, 12
  GroupHelp2000,   // 0x2000, 19
  GroupHelpB881,   // 0xb881, 7
  GroupHelp5000,   // 0x5000, 13
  GroupHelp4001,   // 0x4001, 6
  GroupHelpQr,     // 0xb873, 15 (QR images 0x100 to 0x10a)
  GroupHelp6000a,  // 0x6000, 9
  GroupHelp1000b,  // 0x1000, 8
  GroupHelp1000c,  // 0x1000, 6
  GroupHelp6000b,  // 0x6000, 36
  kLayoutGroups
};

// The table of a group for a class (0 to 2).
PropertyRecord* LayoutTable(LayoutGroup group, UINTN layoutClass);

// Objects of the screens.
inline constexpr UINT32 kObjRoot = 0xe0800;
inline constexpr UINT32 kObjBackdrop = 0xe0801;
inline constexpr UINT32 kObjPanel = 0xe0802;
inline constexpr UINT32 kObjTitle = 0xe0803;
inline constexpr UINT32 kObjSecondLine = 0xe0804;
inline constexpr UINT32 kObjPercent = 0xe0807;
inline constexpr UINT32 kObjBarEmpty = 0xe0808;  // image 40; 0xe0808 + k shows k x 5 %
inline constexpr UINT32 kObjBarLast = 0xe081c;
inline constexpr UINT32 kObjConfirm = 0xe081d;
inline constexpr UINT32 kObjNetworkError = 0xe081e;
inline constexpr UINT32 kObjOkButton = 0xe081f;
inline constexpr UINT32 kObjQrFirst = 0x100;  // + language index

// Screen size of a class.
struct ClassScreen {
  UINT32 Width;
  UINT32 Height;
  INT32 ShiftX;  // of the dialog and download objects relative to class 0
  INT32 ShiftY;
};
inline constexpr ClassScreen kClassScreens[kLayoutClasses] = {{1366, 768, 0, 0}, {1440, 900, 37, 66}, {1440, 960, 37, 96}};

// Class-0 positions of the screens' objects.
inline constexpr INT32 kPanelX = 475, kPanelY = 254, kPanelWidth = 416, kPanelHeight = 259;
inline constexpr INT32 kTitleX = 479, kTitleY = 294, kTextWidth = 400;
inline constexpr INT32 kSecondLineY = 349;
inline constexpr INT32 kPercentX = 808, kPercentY = 409, kPercentWidth = 45;
inline constexpr INT32 kBarX = 510, kBarY = 432, kBarWidth = 338, kBarHeight = 9;
inline constexpr INT32 kButtonX = 603, kButtonY = 431, kButtonWidth = 160, kButtonHeight = 36;
// Heights the positions leave open: a title line, a text line.
inline constexpr INT32 kTitleHeight = 28, kLineHeight = 22, kPercentHeight = 18;

inline constexpr UINT32 kTextBlue = 0xff1f5cd3;
inline constexpr UINT32 kTextBlack = 0xff000000;
