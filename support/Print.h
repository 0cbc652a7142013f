// Formatted print engine shared by every image: firmware conventions, not
// the C library's (%a ASCII text, %s UTF-16 text, %g GUID, %t time, %r
// status, upper-case hexadecimal, a line feed in the format becomes CR LF).
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

// Mode bits; every other bit a caller passes is ignored.
inline constexpr UINTN UnicodeOutput = 0x40;   // 16-bit output characters
inline constexpr UINTN UnicodeFormat = 0x100;  // the format string is UTF-16
inline constexpr UINTN CountOnly = 0x2000;     // write nothing, return the length

// Largest buffer size (in characters) and format length the engine accepts.
inline constexpr UINTN kPrintMaxCharacters = 1000000;

// Formats into `buffer` (`bufferSize` characters, NUL included) and returns
// the characters produced, NUL not counted. Text that does not fit is cut
// and still terminated. A refused call (see Print.cpp) returns 0 and writes
// nothing; with CountOnly the result is the full length and nothing is
// written.
UINTN FormatEngine(VOID* buffer, UINTN bufferSize, UINTN mode, const VOID* format, va_list args);

UINTN PrintToBuffer(VOID* buffer, UINTN bufferSize, UINTN mode, const VOID* format, ...);

// UTF-16 format and output; `bufferBytes` is the buffer size in bytes.
UINTN PrintToBufferWide(CHAR16* buffer, UINTN bufferBytes, const CHAR16* format, ...);
