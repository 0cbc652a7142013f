// Configuration strings of the SanitizeSetup varstore: the request header
// the driver builds, and the checks of the headers it is handed
// ("GUID=<32 hex>&NAME=<4 hex per character>&PATH=<2 hex per byte>").
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"

namespace sanitize {

// Longest varstore name accepted in a request, in characters.
inline constexpr UINTN kMaxRequestNameChars = 80;

struct HeaderCheck {
  EFI_STATUS Status;       // EFI_SUCCESS, EFI_NOT_FOUND (another varstore), EFI_INVALID_PARAMETER
  const CHAR16* Progress;  // where a failure was found
  const CHAR16* AfterName; // on success: the character after the NAME digits
};

// Checks that `text` begins with the GUID and NAME elements of a request
// and that they name the SanitizeSetup varstore.
HeaderCheck CheckVarstoreHeader(const CHAR16* text);

// The "&PATH=" element at `at`: on success *after is the character behind
// its digits. The digits are not decoded here.
bool SkipPathElement(const CHAR16* at, const CHAR16** after);

// Decodes the digits of the first "PATH=" element of `text` into a pool
// copy of the device path; NULL when absent, malformed or not a valid path.
EFI_DEVICE_PATH_PROTOCOL* DecodePathElement(const CHAR16* text);

// "GUID=…&NAME=…&PATH=…" for the varstore, hex in lower case, as a new
// pool string; NULL when out of memory or the path is invalid.
CHAR16* BuildRequestHeader(const EFI_GUID& guid, const CHAR16* name, const EFI_DEVICE_PATH_PROTOCOL* path);

}  // namespace sanitize
