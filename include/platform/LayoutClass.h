// LayoutClassProtocol: which of the screen-layout classes (0 1366 x 768,
// 1 1440 x 900, 2 1440 x 960; other values have no layout) the platform uses.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID LAYOUT_CLASS_PROTOCOL_GUID = {0x07bbc3bf, 0x9632, 0x4590, {0xa3, 0x46, 0x4c, 0x9c, 0xb5, 0x36, 0x3e, 0x07}};

typedef EFI_STATUS(EFIAPI* LAYOUT_GET_CLASS)(UINT16* LayoutClass);

struct LAYOUT_CLASS_PROTOCOL {
  VOID* Slot00[2];
  LAYOUT_GET_CLASS GetLayoutClass;  // third member
};
static_assert(offsetof(LAYOUT_CLASS_PROTOCOL, GetLayoutClass) == 0x10);
