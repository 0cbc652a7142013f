// One readable line per status code, the same on every machine: its type
// and severity, its value and, where known, its name.
#pragma once

#include "pi/StatusCode.h"

// Room for the longest line, NUL included.
inline constexpr UINTN kStatusCodeLineBytes = 160;

inline constexpr EFI_STATUS_CODE_VALUE kDriverStartBegin = 0x03040002;  // EFI_SW_PC_INIT_BEGIN for the DXE core
inline constexpr EFI_STATUS_CODE_VALUE kDriverStartEnd = 0x03040003;    // EFI_SW_PC_INIT_END

// "status code: error (major) 0x00011003 (watchdog timer expired) instance 0";
// a driver start's line also names the volume file of the image in `data`
// (while boot services run).
void FormatStatusCode(CHAR8* line, UINTN size, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                      UINT32 instance, const EFI_STATUS_CODE_DATA* data);

// The image handle the dispatcher passes in its 8 data bytes, or NULL.
EFI_HANDLE StatusCodeImage(const EFI_STATUS_CODE_DATA* data);

// The name of the volume file an image came from (the last firmware-file
// node of its path; zero when it has none). Boot services only.
EFI_GUID ImageFileName(EFI_HANDLE image);

inline bool StatusCodeIsError(EFI_STATUS_CODE_TYPE type) {
  return (type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE;
}
