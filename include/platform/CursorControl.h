// CursorControlProtocol: the area the pointer may move in and its position;
// changes take effect on Apply.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID CURSOR_CONTROL_PROTOCOL_GUID = {0xc7a7030c, 0xc3d8, 0x45ee, {0xbe, 0xd9, 0x5d, 0x9e, 0x76, 0x76, 0x29, 0x53}};

typedef EFI_STATUS(EFIAPI* CURSOR_APPLY)();
typedef EFI_STATUS(EFIAPI* CURSOR_SET_POSITION)(UINTN X, UINTN Y);
typedef EFI_STATUS(EFIAPI* CURSOR_SET_AREA)(UINTN X0, UINTN Y0, UINTN Width, UINTN Height);

struct CURSOR_CONTROL_PROTOCOL {
  VOID* Slot00;
  CURSOR_APPLY Apply;               // 0x08
  VOID* Slot10[5];
  CURSOR_SET_POSITION SetPosition;  // 0x38
  VOID* Slot40[2];
  CURSOR_SET_AREA SetArea;          // 0x50
};
static_assert(offsetof(CURSOR_CONTROL_PROTOCOL, Apply) == 0x08);
static_assert(offsetof(CURSOR_CONTROL_PROTOCOL, SetPosition) == 0x38 && offsetof(CURSOR_CONTROL_PROTOCOL, SetArea) == 0x50);
