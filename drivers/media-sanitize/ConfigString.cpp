// Configuration-string headers of the SanitizeSetup varstore.
#include "drivers/media-sanitize/ConfigString.h"

#include "drivers/media-sanitize/SanitizeSetup.h"
#include "drivers/media-sanitize/Text.h"
#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

namespace sanitize {
namespace {

// Checks, decodes and builds configuration headers. CheckVarstoreHeader verifies the shape of GUID
// and NAME, then compares them with the SanitizeSetup varstore, and its AfterName is where
// SkipPathElement can continue. DecodePathElement searches for the path by itself and needs no
// earlier check. BuildRequestHeader writes the same layout that the checks accept. The functions
// share no state, and the strings and paths they return are pool memory owned by the caller.
constexpr UINTN kGuidDigits = 32;
constexpr UINTN kGuidElement = 5;                            // "GUID="
// 5 + 32 + 1 = 38, with the "&" at index 37.
constexpr UINTN kNameElement = kGuidElement + kGuidDigits + 1;  // index of "NAME="

HeaderCheck Fail(EFI_STATUS status, const CHAR16* at) { return {status, at, nullptr}; }

// Both characters must already be known as hex digits; "4B" gives 0x4B.
UINT8 ByteAt(const CHAR16* digits) {
  return static_cast<UINT8>(HexDigitValue(digits[0]) << 4 | HexDigitValue(digits[1]));
}

}  // namespace

HeaderCheck CheckVarstoreHeader(const CHAR16* text) {
  if (!StartsWith16(text, "GUID=")) return Fail(EFI_INVALID_PARAMETER, text);
  // The terminator is no hex digit, so a short string fails here before anything behind its end is
  // read.
  for (UINTN i = 0; i < kGuidDigits; ++i) {
    if (HexDigitValue(text[kGuidElement + i]) < 0) return Fail(EFI_INVALID_PARAMETER, text + kGuidElement + i);
  }
  if (text[kNameElement - 1] != u'&') return Fail(EFI_INVALID_PARAMETER, text + kNameElement - 1);
  if (!StartsWith16(text + kNameElement, "NAME=")) return Fail(EFI_INVALID_PARAMETER, text + kNameElement);
  const CHAR16* digits = text + kNameElement + 5;
  UINTN count = 0;
  while (HexDigitValue(digits[count]) >= 0) {
    // The limit is 80 * 4 = 320 digits; a 321st is reported as the faulty character.
    if (count == kMaxRequestNameChars * 4) return Fail(EFI_INVALID_PARAMETER, digits + count);
    ++count;
  }
  if (count == 0 || count % 4 != 0) return Fail(EFI_INVALID_PARAMETER, digits + count);

  UINT8 guid[sizeof(EFI_GUID)];
  for (UINTN i = 0; i < sizeof(guid); ++i) guid[i] = ByteAt(text + kGuidElement + 2 * i);
  // The lengths are compared first, so the loop below cannot run past the end of kVarstoreName.
  bool ours = CompareMemory(guid, &kVarstoreGuid, sizeof(guid)) == 0 && count / 4 == StrLen16(kVarstoreName);
  for (UINTN i = 0; ours && i < count / 4; ++i) {
    // Four digits make one character, high byte first: 0053 is 0x0053, "S".
    CHAR16 c = static_cast<CHAR16>(ByteAt(digits + 4 * i) << 8 | ByteAt(digits + 4 * i + 2));
    ours = c == kVarstoreName[i];
  }
  // Reached only by a well-formed header, so EFI_NOT_FOUND means another varstore and never a
  // syntax error.
  if (!ours) return Fail(EFI_NOT_FOUND, text);
  return {EFI_SUCCESS, nullptr, digits + count};
}

// An element without digits is accepted; when the prefix is missing, *after is left unchanged.
bool SkipPathElement(const CHAR16* at, const CHAR16** after) {
  if (!StartsWith16(at, "&PATH=")) return false;
  at += 6;
  while (HexDigitValue(*at) >= 0) ++at;
  *after = at;
  return true;
}

EFI_DEVICE_PATH_PROTOCOL* DecodePathElement(const CHAR16* text) {
  const CHAR16* at = text;
  while (*at != 0 && !StartsWith16(at, "PATH=")) ++at;
  if (*at == 0) return nullptr;
  at += 5;
  UINTN digits = 0;
  while (HexDigitValue(at[digits]) >= 0) ++digits;
  if (digits == 0 || digits % 2 != 0) return nullptr;
  UINTN size = digits / 2;
  auto* path = static_cast<UINT8*>(AllocateBootData(size));
  if (path == nullptr) return nullptr;
  for (UINTN i = 0; i < size; ++i) path[i] = ByteAt(at + 2 * i);
  auto* devicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  // The bytes come from text, so the node lengths are checked against size before anyone walks the
  // path.
  if (!DevicePathIsValid(devicePath, size)) {
    FreeLibPool(path);
    return nullptr;
  }
  return devicePath;
}

CHAR16* BuildRequestHeader(const EFI_GUID& guid, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path) {
  UINTN pathSize = DevicePathSize(path);
  if (pathSize == 0) return nullptr;
  UINTN nameLength = StrLen16(name);
  // A 4-character name and a 20-byte path take 5 + 32 + 6 + 16 + 6 + 40 + 1 = 106 characters.
  UINTN characters = 5 + kGuidDigits + 6 + 4 * nameLength + 6 + 2 * pathSize + 1;
  auto* header = static_cast<CHAR16*>(AllocateBootData(characters * sizeof(CHAR16)));
  if (header == nullptr) return nullptr;
  CHAR16* at = header;
  auto put = [&at](const char* text) {
    while (*text != 0) *at++ = static_cast<CHAR16>(*text++);
  };
  // Writes the highest digit first: 0x53 in four digits is 0053.
  auto putHex = [&at](UINTN value, UINTN digits) {
    for (UINTN i = digits; i > 0; --i) *at++ = LowerHexDigit(value >> (4 * (i - 1)));
  };
  put("GUID=");
  const auto* guidBytes = reinterpret_cast<const UINT8*>(&guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) putHex(guidBytes[i], 2);
  put("&NAME=");
  for (UINTN i = 0; i < nameLength; ++i) putHex(name[i], 4);
  put("&PATH=");
  const auto* pathBytes = reinterpret_cast<const UINT8*>(path);
  for (UINTN i = 0; i < pathSize; ++i) putHex(pathBytes[i], 2);
  *at = 0;
  return header;
}

}  // namespace sanitize
