// RFC 4646 lookup of language tags.
#include "drivers/media-sanitize/Language.h"

namespace sanitize {
namespace {

// Picks the entry of a ";"-separated list that best fits one or more wanted language tags.
// BestLanguage measures each candidate up to its NUL or ";", MatchLanguage shortens that tag piece
// by piece, and FindEntry compares each form with the list. The returned span points into
// `supported`, so it lives only as long as that string.
CHAR8 Lower(CHAR8 c) { return c >= 'A' && c <= 'Z' ? static_cast<CHAR8>(c - 'A' + 'a') : c; }

bool SameTag(const CHAR8* a, const CHAR8* b, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

LanguageSpan FindEntry(const CHAR8* supported, const CHAR8* wanted, UINTN length) {
  const CHAR8* entry = supported;
  while (*entry != 0) {
    UINTN entryLength = 0;
    while (entry[entryLength] != 0 && entry[entryLength] != ';') ++entryLength;
    // The lengths must agree first, so a wanted "en" does not match the entry "en-US".
    if (entryLength == length && SameTag(entry, wanted, length)) return {entry, length};
    entry += entryLength;
    if (*entry == ';') ++entry;
  }
  return {nullptr, 0};
}

}  // namespace

LanguageSpan MatchLanguage(const CHAR8* supported, const CHAR8* wanted, UINTN wantedLength) {
  UINTN length = wantedLength;
  // "zh-Hant-TW" is tried at lengths 10, 7 and 2; a tag without "-" drops straight to 0.
  while (length > 0) {
    LanguageSpan found = FindEntry(supported, wanted, length);
    if (found.Length != 0) return found;
    while (length > 0 && wanted[length - 1] != '-') --length;
    if (length > 0) --length;  // drop the "-" itself
  }
  return {nullptr, 0};
}

LanguageSpan BestLanguage(const CHAR8* supported, const CHAR8* const* candidates, UINTN candidateCount) {
  for (UINTN i = 0; i < candidateCount; ++i) {
    if (candidates[i] == nullptr) continue;
    UINTN length = 0;
    while (candidates[i][length] != 0 && candidates[i][length] != ';') ++length;
    LanguageSpan found = MatchLanguage(supported, candidates[i], length);
    if (found.Length != 0) return found;
  }
  return {nullptr, 0};
}

}  // namespace sanitize
