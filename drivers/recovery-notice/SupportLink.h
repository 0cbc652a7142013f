// The support-article link of each language: the support site's base
// address (a build setting, FW_RECOVERY_SUPPORT_SITE), "/" and the locale
// code for every language but English, then the article path.
#pragma once

#include "uefi/Base.h"

inline constexpr UINTN kLanguageCount = 11;

// Locale codes in language-index order (0 to 10).
inline constexpr const CHAR8* kLocaleCodes[kLanguageCount] = {"en", "es", "de", "fr", "tw", "cn",
                                                              "ru", "kr", "ua-ua", "jp", "pt"};

inline constexpr const CHAR8 kSupportArticlePath[] = "/support/FAQ/1047740/";

#ifndef FW_RECOVERY_SUPPORT_SITE
#define FW_RECOVERY_SUPPORT_SITE "https://support.example.com"
#endif
inline constexpr const CHAR8 kSupportSite[] = FW_RECOVERY_SUPPORT_SITE;

// Index of `code` by exact comparison; a code matching none gets 0.
UINTN LanguageIndex(const CHAR8* code);

// Bytes the link of `code` needs, its terminating NUL included.
UINTN SupportLinkSize(const CHAR8* code);

// Writes the link of `code` into `buffer` (`size` bytes, every append
// bounded by it, always terminated when size > 0). Returns its length.
UINTN WriteSupportLink(const CHAR8* code, CHAR8* buffer, UINTN size);
