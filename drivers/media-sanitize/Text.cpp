// Text helpers of the driver.
#include "drivers/media-sanitize/Text.h"

#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

namespace sanitize {

// Measures, compares and copies NUL-terminated strings, converts hex digits and wipes buffers. The
// string functions read until a NUL, so callers must pass non-null, terminated text. Lengths count
// characters without the NUL, while StrSize16 counts bytes with it, which is what StrDuplicate16
// allocates.
UINTN StrLen16(const CHAR16* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  return length;
}

UINTN StrSize16(const CHAR16* text) { return (StrLen16(text) + 1) * sizeof(CHAR16); }

UINTN AsciiLen(const CHAR8* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool StrEqual16(const CHAR16* a, const CHAR16* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  // Equal only if both stopped at their NUL: "ab" against "abc" ends up comparing 0 with 'c'.
  return *a == *b;
}

bool StartsWith16(const CHAR16* text, const char* prefix) {
  for (; *prefix != 0; ++prefix, ++text) {
    // A text shorter than the prefix fails at its own NUL, so nothing behind it is read.
    if (*text != static_cast<CHAR16>(*prefix)) return false;
  }
  return true;
}

CHAR16* StrDuplicate16(const CHAR16* text) {
  UINTN size = StrSize16(text);
  auto* copy = static_cast<CHAR16*>(AllocateBootData(size));
  if (copy != nullptr) CopyMemory(copy, text, size);
  return copy;
}

int HexDigitValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

CHAR16 LowerHexDigit(UINTN value) { return static_cast<CHAR16>(u"0123456789abcdef"[value & 0xF]); }

void WipeSecret(void* buffer, UINTN length) {
  volatile UINT8* bytes = static_cast<volatile UINT8*>(buffer);
  for (UINTN i = 0; i < length; ++i) bytes[i] = 0;
}

}  // namespace sanitize
