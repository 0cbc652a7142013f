// One readable line per status code, the same on every machine: its type
// and severity, its value and, where known, its name.
#pragma once

#include "pi/StatusCode.h"

// Room for the longest line, NUL included.
inline constexpr UINTN kStatusCodeLineBytes = 160;

// "status code: error (major) 0x00011003 (watchdog timer expired) instance 0"
void FormatStatusCode(CHAR8* line, UINTN size, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value,
                      UINT32 instance);

inline bool StatusCodeIsError(EFI_STATUS_CODE_TYPE type) {
  return (type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE;
}
