// RFC 4646 language matching for the string lookup: the best entry of a
// ";"-separated list of language tags for a wanted tag.
#pragma once

#include "uefi/Base.h"

namespace sanitize {

struct LanguageSpan {
  const CHAR8* Start;
  UINTN Length;  // 0: no match
};

// Lookup as RFC 4646 describes it: the wanted tag, then the tag cut at its
// last "-", and so on; each form is compared (case-insensitively) with every
// entry of `supported` in order.
LanguageSpan MatchLanguage(const CHAR8* supported, const CHAR8* wanted, UINTN wantedLength);

// The first candidate (in order) that matches an entry of `supported`.
LanguageSpan BestLanguage(const CHAR8* supported, const CHAR8* const* candidates, UINTN candidateCount);

}  // namespace sanitize
