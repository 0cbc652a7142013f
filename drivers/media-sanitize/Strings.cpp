// Strings of the driver's package: lookup in the best language for the
// platform, and setting a string in every language of the package.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/Language.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Variable.h"

namespace sanitize {
namespace {

// Reads and writes strings of the package behind Driver.HiiHandle through the HII string service.
// GetDriverString tries PlatformLang together with the package's own languages and moves on to
// another candidate only when the service answers EFI_INVALID_LANGUAGE. SetStringAllLanguages
// walks the package's list, cached in Driver.Languages, and stores one text under each tag. Both
// give up early until Driver.HiiString and Driver.HiiHandle are set.
constexpr UINTN kLanguageTagChars = 64;

// The package's ";"-separated language list, a new pool string, or NULL.
CHAR8* FetchLanguages() {
  EFI_HII_STRING_PROTOCOL* hs = Driver.HiiString;
  if (hs == nullptr || Driver.HiiHandle == nullptr) return nullptr;
  UINTN size = 0;
  // The probe passes no buffer, so EFI_BUFFER_TOO_SMALL is the expected answer and leaves the
  // needed byte count in size.
  if (hs->GetLanguages(hs, Driver.HiiHandle, nullptr, &size) != EFI_BUFFER_TOO_SMALL) return nullptr;
  auto* languages = static_cast<CHAR8*>(AllocateZeroedPool(EfiBootServicesData, size + 1));
  if (languages == nullptr) return nullptr;
  if (EFI_ERROR(hs->GetLanguages(hs, Driver.HiiHandle, languages, &size))) {
    FreeLibPool(languages);
    return nullptr;
  }
  return languages;
}

// "PlatformLang" as a NUL-terminated pool string, or NULL.
CHAR8* FetchPlatformLang() {
  UINT8* data = nullptr;
  UINTN size = 0;
  if (EFI_ERROR(ReadVariable(u"PlatformLang", EFI_GLOBAL_VARIABLE_GUID, &data, &size, nullptr))) return nullptr;
  // The variable's data need not end in a NUL; the extra zeroed byte terminates the copy.
  auto* text = static_cast<CHAR8*>(AllocateZeroedPool(EfiBootServicesData, size + 1));
  if (text != nullptr) CopyMemory(text, data, size);
  FreeLibPool(data);
  return text;
}

void CopyTag(CHAR8 (&tag)[kLanguageTagChars], LanguageSpan span) {
  // One place is kept for the NUL, so a 70-character span is cut to its first 63 characters.
  UINTN length = span.Length < kLanguageTagChars - 1 ? span.Length : kLanguageTagChars - 1;
  CopyMemory(tag, span.Start, length);
  tag[length] = 0;
}

// GetString in `language`, growing the buffer as the service asks.
EFI_STATUS GetStringIn(const CHAR8* language, UINT16 id, CHAR16** text) {
  EFI_HII_STRING_PROTOCOL* hs = Driver.HiiString;
  UINTN size = 64 * sizeof(CHAR16);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto* buffer = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, size));
    if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    UINTN wanted = size;
    EFI_STATUS status = hs->GetString(hs, language, Driver.HiiHandle, id, buffer, &wanted, nullptr);
    if (!EFI_ERROR(status)) {
      *text = buffer;
      return EFI_SUCCESS;
    }
    FreeLibPool(buffer);
    // Another round makes sense only if the service asks for more than it was given; otherwise the
    // same size would just fail again.
    if (status != EFI_BUFFER_TOO_SMALL || wanted <= size) return status;
    size = wanted;
  }
  return EFI_BUFFER_TOO_SMALL;
}

}  // namespace

// The caller owns the returned pool string. NULL covers a missing service, no usable language and
// a failed lookup alike.
CHAR16* GetDriverString(UINT16 id) {
  if (Driver.HiiString == nullptr || Driver.HiiHandle == nullptr) return nullptr;
  CHAR8* languages = FetchLanguages();
  if (languages == nullptr) return nullptr;
  CHAR8* platform = FetchPlatformLang();
  const CHAR8* cursor = languages;  // list languages not yet refused
  CHAR16* text = nullptr;
  while (text == nullptr) {
    // PlatformLang (or nothing), then the list's own languages in order.
    const CHAR8* candidates[2] = {platform != nullptr ? platform : "", cursor};
    LanguageSpan best = BestLanguage(languages, candidates, 2);
    if (best.Length == 0) break;
    CHAR8 tag[kLanguageTagChars];
    CopyTag(tag, best);
    EFI_STATUS status = GetStringIn(tag, id, &text);
    // Success and every failure other than a refused language end the search; text is set only on
    // success.
    if (status != EFI_INVALID_LANGUAGE) break;
    text = nullptr;
    // A refused PlatformLang is dropped first without moving the cursor, so the next round still
    // starts at the list's first language.
    if (platform != nullptr) {
      FreeLibPool(platform);
      platform = nullptr;
      continue;
    }
    while (*cursor != 0 && *cursor != ';') ++cursor;
    if (*cursor == ';') ++cursor;
  }
  FreeLibPool(platform);
  FreeLibPool(languages);
  return text;
}

EFI_STATUS SetStringAllLanguages(UINT16* id, const CHAR16* text) {
  EFI_HII_STRING_PROTOCOL* hs = Driver.HiiString;
  if (hs == nullptr || Driver.HiiHandle == nullptr) return EFI_NOT_FOUND;
  if (Driver.Languages == nullptr) Driver.Languages = FetchLanguages();
  if (Driver.Languages == nullptr) return EFI_NOT_FOUND;
  for (const CHAR8* at = Driver.Languages; *at != 0;) {
    UINTN length = 0;
    while (at[length] != 0 && at[length] != ';') ++length;
    CHAR8 tag[kLanguageTagChars];
    CopyTag(tag, {at, length});
    // With *id at 0 the first language creates the string and NewString fills in *id; the
    // remaining languages then take the SetString branch and share that id.
    EFI_STATUS status = *id == 0 ? hs->NewString(hs, Driver.HiiHandle, id, tag, nullptr, text, nullptr)
                                 : hs->SetString(hs, Driver.HiiHandle, *id, tag, text, nullptr);
    // Stopping here leaves the languages already handled with the new text.
    if (EFI_ERROR(status)) return status;
    at += length;
    if (*at == ';') ++at;
  }
  return EFI_SUCCESS;
}

}  // namespace sanitize
