// DisplayRefreshProtocol: pushes what was drawn to the screen. The interface
// begins with a 16-bit revision; callers need revision 1 or later.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID DISPLAY_REFRESH_PROTOCOL_GUID = {0xca8ba61b, 0xdbc1, 0x48a8, {0xa5, 0x01, 0x76, 0x8f, 0x7e, 0x8b, 0xe2, 0x47}};

typedef EFI_STATUS(EFIAPI* DISPLAY_FLUSH)();

struct DISPLAY_REFRESH_PROTOCOL {
  UINT16 Revision;
  UINT16 Reserved[3];
  VOID* Slot08[13];
  DISPLAY_FLUSH Flush;  // 0x70
};
static_assert(offsetof(DISPLAY_REFRESH_PROTOCOL, Flush) == 0x70);

inline constexpr UINT16 kDisplayRefreshRevision = 1;
