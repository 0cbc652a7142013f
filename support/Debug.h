// Debug output: free text for engineers, written to the serial channels.
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

inline constexpr UINTN DEBUG_INIT = 0x00000001;
inline constexpr UINTN DEBUG_WARN = 0x00000002;
inline constexpr UINTN DEBUG_INFO = 0x00000040;
inline constexpr UINTN DEBUG_DISPATCH = 0x00000080;
inline constexpr UINTN DEBUG_ERROR = 0x80000000;

// Characters of one formatted debug message, NUL included.
inline constexpr UINTN kDebugBufferCharacters = 256;

// Writes NUL-terminated ASCII text to every enabled debug channel; returns
// the characters written.
UINTN DebugWrite(const char* text);
// Formats with the UEFI print conventions and writes the result.
void DebugPrint(UINTN level, const char* format, ...);
void DebugVPrint(UINTN level, const char* format, va_list args);
