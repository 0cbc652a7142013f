/*
 * Builds a support link from fixed pieces in two passes, one adding up lengths and one copying
 * text. Both must use the same pieces, or the computed size no longer fits the link. Language
 * index 0 leaves out the locale part.
 */
#include "drivers/recovery-notice/SupportLink.h"

namespace {

UINTN AsciiLength(const CHAR8* text) {
  UINTN n = 0;
  while (text[n] != 0) ++n;
  return n;
}

bool AsciiEqual(const CHAR8* a, const CHAR8* b) {
  // Stopping at the end of `a` still leaves a difference for the return to catch: "ua" against
  // "ua-ua" compares NUL with '-'.
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

// Appends `text` at `*used`, leaving room for the NUL.
void Append(CHAR8* buffer, UINTN size, UINTN* used, const CHAR8* text) {
  for (; *text != 0 && *used + 1 < size; ++text) buffer[(*used)++] = *text;
}

}  // namespace

UINTN LanguageIndex(const CHAR8* code) {
  for (UINTN i = 0; i < kLanguageCount; ++i) {
    if (AsciiEqual(code, kLocaleCodes[i])) return i;
  }
  return 0;
}

UINTN SupportLinkSize(const CHAR8* code) {
  const UINTN locale = LanguageIndex(code) != 0 ? 1 + AsciiLength(code) : 0;
  return AsciiLength(kSupportSite) + locale + AsciiLength(kSupportArticlePath) + 1;
}

UINTN WriteSupportLink(const CHAR8* code, CHAR8* buffer, UINTN size) {
  if (size == 0) return 0;
  UINTN used = 0;
  Append(buffer, size, &used, kSupportSite);
  if (LanguageIndex(code) != 0) {
    Append(buffer, size, &used, "/");
    Append(buffer, size, &used, code);
  }
  Append(buffer, size, &used, kSupportArticlePath);
  buffer[used] = 0;
  return used;
}
