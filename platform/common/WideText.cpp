/*
 * Measures, compares and copies NUL-terminated 16-bit and 8-bit strings, and builds 16-bit text
 * piece by piece in a growing buffer. The builder's append calls all go through the counted
 * Append, which asks Reserve for room before it copies and puts a terminator after the last
 * character. A failed allocation in Reserve latches, so callers can chain appends and check once
 * at the end, when Take hands the buffer over.
 */
#include "platform/common/WideText.h"

#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

UINTN WideLength(const CHAR16* text) {
  UINTN n = 0;
  while (text[n] != 0) ++n;
  return n;
}

INTN WideCompareN(const CHAR16* a, const CHAR16* b, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    if (a[i] != b[i]) return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
    // Both characters are equal here, so a zero ends both strings; going on would read past their
    // terminators.
    if (a[i] == 0) return 0;
  }
  return 0;
}

bool WideStartsWith(const CHAR16* text, const CHAR16* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

UINTN AsciiLength(const CHAR8* text) {
  UINTN n = 0;
  while (text[n] != 0) ++n;
  return n;
}

INTN AsciiCompare(const CHAR8* a, const CHAR8* b) {
  for (;; ++a, ++b) {
    // The UINT8 casts make bytes from 0x80 up sort after ASCII, whether or not CHAR8 is signed.
    if (*a != *b || *a == 0) return static_cast<INTN>(static_cast<UINT8>(*a)) - static_cast<UINT8>(*b);
  }
}

bool AsciiEqualNoCase(const CHAR8* a, const CHAR8* b, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    CHAR8 x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<CHAR8>(a[i] + 32) : a[i];
    CHAR8 y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<CHAR8>(b[i] + 32) : b[i];
    if (x != y) return false;
    if (x == 0) return true;
  }
  return true;
}

CHAR16* WideDuplicate(const CHAR16* text, UINTN length) {
  auto* copy = static_cast<CHAR16*>(AllocateBootData((length + 1) * sizeof(CHAR16)));
  if (copy == nullptr) return nullptr;
  CopyMemory(copy, text, length * sizeof(CHAR16));
  copy[length] = 0;
  return copy;
}

int HexValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

WideBuilder::~WideBuilder() { FreeLibPool(Buffer); }

bool WideBuilder::Reserve(UINTN more) {
  if (OutOfMemory) return false;
  // Capacity counts characters, terminator included: with 64 allocated and 63 used, one more needs
  // 65, so the buffer doubles to 128.
  if (Used + more + 1 <= Capacity) return true;
  UINTN capacity = Capacity == 0 ? 64 : Capacity;
  while (capacity < Used + more + 1) capacity *= 2;
  auto* grown = static_cast<CHAR16*>(ResizePool(Capacity * sizeof(CHAR16), capacity * sizeof(CHAR16), Buffer));
  if (grown == nullptr) {
    OutOfMemory = true;
    return false;
  }
  Buffer = grown;
  Capacity = capacity;
  return true;
}

void WideBuilder::Append(const CHAR16* text, UINTN count) {
  if (!Reserve(count)) return;
  CopyMemory(Buffer + Used, text, count * sizeof(CHAR16));
  Used += count;
  Buffer[Used] = 0;
}

void WideBuilder::Append(const CHAR16* text) { Append(text, WideLength(text)); }

void WideBuilder::AppendChar(CHAR16 c) { Append(&c, 1); }

void WideBuilder::AppendAscii(const CHAR8* text) {
  for (; *text != 0; ++text) AppendChar(static_cast<CHAR16>(static_cast<UINT8>(*text)));
}

void WideBuilder::AppendHex(UINT64 value, UINTN digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (UINTN i = digits; i > 0; --i) AppendChar(static_cast<CHAR16>(kDigits[(value >> (4 * (i - 1))) & 0xF]));
}

void WideBuilder::AppendHexNumber(UINT64 value) {
  // For 0x1F3 the shifts by 4 and 8 leave something and the shift by 12 leaves zero, giving 3
  // digits. The limit of 16 also prevents an undefined shift by 64.
  UINTN digits = 1;
  while (digits < 16 && (value >> (4 * digits)) != 0) ++digits;
  AppendHex(value, digits);
}

void WideBuilder::AppendDecimal(UINT64 value) {
  // The largest UINT64 has 20 decimal digits. They are produced lowest first, then appended
  // backwards.
  CHAR16 digits[21];
  UINTN n = 0;
  do {
    digits[n++] = static_cast<CHAR16>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) AppendChar(digits[--n]);
}

CHAR16* WideBuilder::Take() {
  if (OutOfMemory) return nullptr;
  // A builder that never grew has no buffer; reserving one here yields an empty string, so NULL
  // means only failure.
  if (Buffer == nullptr) Reserve(0);
  if (OutOfMemory) return nullptr;
  Buffer[Used] = 0;
  CHAR16* text = Buffer;
  Buffer = nullptr;
  Used = Capacity = 0;
  return text;
}
