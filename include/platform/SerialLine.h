// Whole lines on the q35 serial console. The UART at 0x3F8 carries the
// console's text and other writers' lines (status codes); the console owns
// it and writes a line for another driver in one piece, on a line of its
// own: at TPL_HIGH_LEVEL, after a line break when its own output left the
// cursor mid-line.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID SerialLineProtocolGuid = {
    0x1ca1c95c, 0x1368, 0x4403, {0xae, 0xa2, 0x39, 0x61, 0xf0, 0x86, 0x4a, 0x80}};

struct SerialLineProtocol;
// `line`: NUL-terminated ASCII without its line break.
typedef EFI_STATUS(EFIAPI* SERIAL_LINE_WRITE)(SerialLineProtocol* self, const CHAR8* line);

struct SerialLineProtocol {
  SERIAL_LINE_WRITE WriteLine;
};
static_assert(sizeof(SerialLineProtocol) == 8);
