// A string package decoded into a table of string ids, and back. The
// stand-in edits string packages this way: decode, change, encode.
#pragma once

#include "uefi/hii/StringPackage.h"

// Texts point into the package they were decoded from (so they may be
// unaligned: read them with CopyMemory), or into pool owned by the table
// (Owned[i] true) after a change.
struct StringTable {
  UINTN Count;          // ids 1..Count exist in the package (some may be skipped)
  const UINT8** Texts;  // index id-1; NULL for a skipped id
  UINTN* Lengths;       // characters, NUL excluded
  bool* Owned;
  UINTN Capacity;
};

// Checks that a string package's blocks are walkable within its length.
bool StringPackageIsValid(const UINT8* package);

// The primary language of a string package (before any ';').
const CHAR8* StringPackageLanguage(const UINT8* package);

// Finds the text of `id`: EFI_SUCCESS with *text (UCS-2, possibly
// unaligned) and *length (characters, NUL excluded), EFI_NOT_FOUND when the
// package does not define it. SCSU-encoded texts are given as empty.
EFI_STATUS FindStringText(const UINT8* package, EFI_STRING_ID id, const UINT8** text, UINTN* length);

// Number of ids the package spans (the last defined or skipped id).
UINTN StringPackageIdCount(const UINT8* package);

[[nodiscard]] EFI_STATUS DecodeStringPackage(const UINT8* package, StringTable* table);
// Sets (a pool copy of) `text` for `id`, growing the table as needed.
[[nodiscard]] EFI_STATUS SetTableString(StringTable* table, EFI_STRING_ID id, const CHAR16* text);
// Reserves ids up to `count` (as skipped ids).
[[nodiscard]] EFI_STATUS ExtendTable(StringTable* table, UINTN count);
// A new pool package: the header of `like` (language, window, name) and the
// table's strings as UCS-2, skip and end blocks. NULL on failure.
UINT8* EncodeStringPackage(const UINT8* like, const StringTable* table, UINT32* size);
// A new pool package for `language` with no strings yet.
UINT8* NewEmptyStringPackage(const CHAR8* language, EFI_STRING_ID languageName, UINT32* size);
void FreeStringTable(StringTable* table);
