/*
 * Formats a text once and stores it under one string id for each language the HII package list
 * reports, stopping at the first failure.
 */
#include <stdarg.h>

#include "drivers/recovery-notice/NoticeGlobals.h"
#include "support/MemoryLib.h"
#include "support/Print.h"

EFI_STATUS SetFormattedString(EFI_STRING_ID stringId, const CHAR8* format, ...) {
  CHAR16 text[1024];
  va_list args;
  va_start(args, format);
  (void)FormatEngine(text, sizeof(text) / sizeof(text[0]), UnicodeOutput, format, args);
  va_end(args);

  EFI_HII_STRING_PROTOCOL* hii = Notice.HiiString;
  UINTN size = 0;
  CHAR8 probe = 0;
  // With size 0, EFI_BUFFER_TOO_SMALL is the expected answer and brings the needed size. Plain
  // success means there was nothing to list and becomes EFI_NOT_FOUND.
  EFI_STATUS status = hii->GetLanguages(hii, Notice.HiiHandle, &probe, &size);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  auto* languages = static_cast<CHAR8*>(AllocateZeroedPool(EfiBootServicesData, size + 1));
  if (languages == nullptr) return EFI_OUT_OF_RESOURCES;
  status = hii->GetLanguages(hii, Notice.HiiHandle, languages, &size);
  // The list is ";"-separated; each language is cut out in place.
  for (CHAR8* language = languages; !EFI_ERROR(status) && *language != 0;) {
    CHAR8* end = language;
    while (*end != 0 && *end != ';') ++end;
    // Noted before the separator is overwritten, since afterwards both cases look like the end.
    const bool last = *end == 0;
    *end = 0;
    status = hii->SetString(hii, Notice.HiiHandle, stringId, language, text, nullptr);
    if (last) break;
    language = end + 1;
  }
  FreeLibPool(languages);
  return status;
}
