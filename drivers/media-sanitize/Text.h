// Small text helpers for UCS-2 and ASCII strings and hex digits, so the
// driver needs nothing beyond support/.
#pragma once

#include "uefi/Base.h"

namespace sanitize {

UINTN StrLen16(const CHAR16* text);
UINTN StrSize16(const CHAR16* text);  // bytes including the NUL
UINTN AsciiLen(const CHAR8* text);
bool StrEqual16(const CHAR16* a, const CHAR16* b);
// True when `text` begins with the ASCII `prefix`.
bool StartsWith16(const CHAR16* text, const char* prefix);
// A pool copy, or NULL.
CHAR16* StrDuplicate16(const CHAR16* text);
// Value of a hex digit, or -1.
int HexDigitValue(CHAR16 c);
CHAR16 LowerHexDigit(UINTN value);  // 0..15
// Writes zeros over `length` bytes in a way the compiler keeps even when
// the buffer is freed right after: for secrets.
void WipeSecret(void* buffer, UINTN length);

}  // namespace sanitize
