// UCS-2 text helpers and a growing text buffer in boot-services pool, for
// stand-ins that build configuration strings and screens.
#pragma once

#include "uefi/Base.h"

UINTN WideLength(const CHAR16* text);
// Compares at most `count` characters; 0 when equal.
INTN WideCompareN(const CHAR16* a, const CHAR16* b, UINTN count);
bool WideStartsWith(const CHAR16* text, const CHAR16* prefix);
UINTN AsciiLength(const CHAR8* text);
INTN AsciiCompare(const CHAR8* a, const CHAR8* b);
// Case-insensitive comparison of ASCII language codes.
bool AsciiEqualNoCase(const CHAR8* a, const CHAR8* b, UINTN length);
// A pool copy of `length` characters plus a terminating NUL; NULL on failure.
CHAR16* WideDuplicate(const CHAR16* text, UINTN length);
int HexValue(CHAR16 c);  // -1 when not a hex digit

// Appends to a pool buffer that grows as needed. After a failed allocation
// every later append is ignored and Failed() is true; Take() then gives NULL.
class WideBuilder {
 public:
  WideBuilder() = default;
  ~WideBuilder();
  WideBuilder(const WideBuilder&) = delete;
  WideBuilder& operator=(const WideBuilder&) = delete;

  void Append(const CHAR16* text);
  void Append(const CHAR16* text, UINTN count);
  void AppendChar(CHAR16 c);
  void AppendAscii(const CHAR8* text);
  // `digits` lower-case hex digits of `value`, most significant first.
  void AppendHex(UINT64 value, UINTN digits);
  // Shortest lower-case hex form (at least one digit).
  void AppendHexNumber(UINT64 value);
  void AppendDecimal(UINT64 value);
  bool Failed() const { return OutOfMemory; }
  UINTN Length() const { return Used; }
  const CHAR16* Text() const { return Buffer; }
  // Hands the NUL-terminated text to the caller (who frees it with
  // FreePool); the builder is empty afterwards.
  CHAR16* Take();

 private:
  bool Reserve(UINTN more);
  CHAR16* Buffer = nullptr;
  UINTN Used = 0;
  UINTN Capacity = 0;
  bool OutOfMemory = false;
};
