// EFI_HII_STRING_PROTOCOL over the string packages of stored package lists.
// Each string package holds one primary language (its Language field up
// to the first ';'); the rest of that field lists secondary languages.
#include "platform/common/WideText.h"
#include "platform/hii/HiiRecords.h"
#include "platform/hii/HiiServices.h"
#include "platform/hii/StringTable.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"

namespace {

UINTN PrimaryLength(const CHAR8* languages) {
  UINTN n = 0;
  while (languages[n] != 0 && languages[n] != ';') ++n;
  return n;
}

bool IsLanguage(const UINT8* package, const CHAR8* language) {
  const CHAR8* own = StringPackageLanguage(package);
  UINTN n = PrimaryLength(own);
  return AsciiLength(language) == n && AsciiEqualNoCase(own, language, n);
}

const UINT8* FindStringPackage(const PackageListRecord* record, const CHAR8* language) {
  const UINT8* found = nullptr;
  ForEachPackage(record->Data, [&](const UINT8* p) {
    if (HiiPackageType(p) == EFI_HII_PACKAGE_STRINGS && IsLanguage(p, language)) found = p;
    return found == nullptr;
  });
  return found;
}

// Builds a new copy of the record's list with `oldPackage` replaced by
// `newPackage` (or, when oldPackage is NULL, with newPackage added before
// the end package) and swaps it in.
EFI_STATUS SwapPackage(PackageListRecord* record, const UINT8* oldPackage, const UINT8* newPackage, UINT32 newSize) {
  UINTN oldSize = oldPackage ? HiiPackageLength(oldPackage) : 0;
  UINTN total = record->Size - oldSize + newSize;
  if (total > 0xFFFFFFFFu) return EFI_OUT_OF_RESOURCES;
  auto* data = static_cast<UINT8*>(AllocateBootData(total));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN before = oldPackage ? static_cast<UINTN>(oldPackage - record->Data) : record->Size - 4;
  CopyMemory(data, record->Data, before);
  CopyMemory(data + before, newPackage, newSize);
  CopyMemory(data + before + newSize, record->Data + before + oldSize, record->Size - before - oldSize);
  ReplacePackageListData(record, data, static_cast<UINT32>(total));
  return EFI_SUCCESS;
}

// Decodes `package`, lets `change` edit the table, re-encodes and swaps the
// new package into the record.
template <typename Change>
EFI_STATUS EditStringPackage(PackageListRecord* record, const UINT8* package, Change&& change) {
  StringTable table;
  EFI_STATUS status = DecodeStringPackage(package, &table);
  if (!EFI_ERROR(status)) status = change(&table);
  UINT8* encoded = nullptr;
  UINT32 size = 0;
  if (!EFI_ERROR(status)) {
    encoded = EncodeStringPackage(package, &table, &size);
    if (encoded == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  FreeStringTable(&table);
  if (!EFI_ERROR(status)) status = SwapPackage(record, package, encoded, size);
  FreeLibPool(encoded);
  return status;
}

UINTN LargestStringId(const PackageListRecord* record) {
  UINTN largest = 0;
  ForEachPackage(record->Data, [&](const UINT8* p) {
    if (HiiPackageType(p) == EFI_HII_PACKAGE_STRINGS) {
      UINTN count = StringPackageIdCount(p);
      if (count > largest) largest = count;
    }
    return true;
  });
  return largest;
}

// The new id is one past the largest id of any language, and is reserved
// (as a skipped id) in every other language of the list, so ids stay the
// same across languages.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE packageList, EFI_STRING_ID* stringId,
                            const CHAR8* language, const CHAR16* languageName, const CHAR16* string,
                            const EFI_FONT_INFO*) {
  if (stringId == nullptr || language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(packageList);
  if (record == nullptr) return EFI_NOT_FOUND;
  UINTN id = LargestStringId(record) + 1;
  if (id > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (FindStringPackage(record, language) == nullptr) {
    UINT32 size;
    UINT8* fresh = NewEmptyStringPackage(language, 0, &size);
    if (fresh == nullptr) return EFI_OUT_OF_RESOURCES;
    EFI_STATUS status = SwapPackage(record, nullptr, fresh, size);
    FreeLibPool(fresh);
    if (EFI_ERROR(status)) return status;
  }
  (void)languageName;  // the package's language-name string id stays 0 for packages made here
  // Edit every string package; the record's data moves after each edit, so
  // packages are found again by position.
  for (UINTN index = 0;; ++index) {
    const UINT8* package = nullptr;
    UINTN seen = 0;
    ForEachPackage(record->Data, [&](const UINT8* p) {
      if (HiiPackageType(p) != EFI_HII_PACKAGE_STRINGS) return true;
      if (seen++ == index) package = p;
      return package == nullptr;
    });
    if (package == nullptr) break;
    bool own = IsLanguage(package, language);
    EFI_STATUS status = EditStringPackage(record, package, [&](StringTable* table) {
      return own ? SetTableString(table, static_cast<EFI_STRING_ID>(id), string) : ExtendTable(table, id);
    });
    if (EFI_ERROR(status)) return status;
  }
  *stringId = static_cast<EFI_STRING_ID>(id);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL*, const CHAR8* language, EFI_HII_HANDLE packageList,
                            EFI_STRING_ID stringId, EFI_STRING string, UINTN* stringSize,
                            EFI_FONT_INFO** stringFontInfo) {
  if (language == nullptr || stringId == 0 || stringSize == nullptr) return EFI_INVALID_PARAMETER;
  if (string == nullptr && *stringSize != 0) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(packageList);
  if (record == nullptr) return EFI_NOT_FOUND;
  const UINT8* package = FindStringPackage(record, language);
  if (package == nullptr) return EFI_INVALID_LANGUAGE;
  const UINT8* text;
  UINTN length;
  if (FindStringText(package, stringId, &text, &length) != EFI_SUCCESS) return EFI_NOT_FOUND;
  UINTN bytes = (length + 1) * sizeof(CHAR16);
  if (*stringSize < bytes) {
    *stringSize = bytes;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMemory(string, text, bytes - sizeof(CHAR16));  // texts in packages may be unaligned
  string[length] = 0;
  *stringSize = bytes;
  if (stringFontInfo != nullptr) *stringFontInfo = nullptr;  // packages made here carry no font blocks
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId,
                            const CHAR8* language, const CHAR16* string, const EFI_FONT_INFO*) {
  if (language == nullptr || string == nullptr || stringId == 0) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(packageList);
  if (record == nullptr) return EFI_NOT_FOUND;
  const UINT8* package = FindStringPackage(record, language);
  if (package == nullptr) return EFI_NOT_FOUND;
  // An id beyond the package's range is not this package's string; a
  // skipped id inside the range (reserved by NewString) may be set.
  if (stringId > StringPackageIdCount(package)) return EFI_NOT_FOUND;
  return EditStringPackage(record, package,
                           [&](StringTable* table) { return SetTableString(table, stringId, string); });
}

EFI_STATUS CopyLanguages(const CHAR8* text, UINTN length, CHAR8* out, UINTN* outSize) {
  if (*outSize < length + 1) {
    *outSize = length + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMemory(out, text, length);
  out[length] = 0;
  *outSize = length + 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE packageList, CHAR8* languages,
                               UINTN* languagesSize) {
  if (languagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (languages == nullptr && *languagesSize != 0) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(packageList);
  if (record == nullptr) return EFI_NOT_FOUND;
  UINTN needed = 0;
  ForEachPackage(record->Data, [&](const UINT8* p) {
    if (HiiPackageType(p) == EFI_HII_PACKAGE_STRINGS) needed += PrimaryLength(StringPackageLanguage(p)) + 1;
    return true;
  });
  if (needed == 0) needed = 1;
  if (*languagesSize < needed) {
    *languagesSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN at = 0;
  ForEachPackage(record->Data, [&](const UINT8* p) {
    if (HiiPackageType(p) != EFI_HII_PACKAGE_STRINGS) return true;
    const CHAR8* own = StringPackageLanguage(p);
    UINTN n = PrimaryLength(own);
    if (at > 0) languages[at++] = ';';
    CopyMemory(languages + at, own, n);
    at += n;
    return true;
  });
  languages[at] = 0;
  *languagesSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL*, EFI_HII_HANDLE packageList,
                                        const CHAR8* primaryLanguage, CHAR8* secondaryLanguages,
                                        UINTN* secondaryLanguagesSize) {
  if (primaryLanguage == nullptr || secondaryLanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (secondaryLanguages == nullptr && *secondaryLanguagesSize != 0) return EFI_INVALID_PARAMETER;
  PackageListRecord* record = FindPackageList(packageList);
  if (record == nullptr) return EFI_NOT_FOUND;
  const UINT8* package = FindStringPackage(record, primaryLanguage);
  if (package == nullptr) return EFI_INVALID_LANGUAGE;
  const CHAR8* own = StringPackageLanguage(package);
  const CHAR8* rest = own + PrimaryLength(own);
  if (*rest == ';') ++rest;
  return CopyLanguages(rest, AsciiLength(rest), secondaryLanguages, secondaryLanguagesSize);
}

}  // namespace

EFI_HII_STRING_PROTOCOL HiiStringInstance = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
