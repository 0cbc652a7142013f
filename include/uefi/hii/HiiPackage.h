// HII package lists and package headers (UEFI standard, "HII Package
// Formats"). A package list is a 20-byte header followed by packages, each
// with a 4-byte header (24-bit length, 8-bit type); the list ends with an
// end package.
#pragma once

#include "uefi/Base.h"

typedef VOID* EFI_HII_HANDLE;
typedef CHAR16* EFI_STRING;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINT16 EFI_ANIMATION_ID;

#pragma pack(push, 1)
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;  // whole list, this header included
};
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20);

struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;  // whole package, this header included
  UINT32 Type : 8;
};
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4);
#pragma pack(pop)

// Package types.
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_ALL = 0x00;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_GUID = 0x01;
inline constexpr UINT8 EFI_HII_PACKAGE_FORMS = 0x02;
inline constexpr UINT8 EFI_HII_PACKAGE_STRINGS = 0x04;
inline constexpr UINT8 EFI_HII_PACKAGE_FONTS = 0x05;
inline constexpr UINT8 EFI_HII_PACKAGE_IMAGES = 0x06;
inline constexpr UINT8 EFI_HII_PACKAGE_SIMPLE_FONTS = 0x07;
inline constexpr UINT8 EFI_HII_PACKAGE_DEVICE_PATH = 0x08;
inline constexpr UINT8 EFI_HII_PACKAGE_KEYBOARD_LAYOUT = 0x09;
inline constexpr UINT8 EFI_HII_PACKAGE_ANIMATIONS = 0x0A;
inline constexpr UINT8 EFI_HII_PACKAGE_END = 0xDF;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN = 0xE0;
inline constexpr UINT8 EFI_HII_PACKAGE_TYPE_SYSTEM_END = 0xFF;

// Reads a package header without relying on bit-field layout at the call site.
inline UINT32 HiiPackageLength(const VOID* package) {
  const UINT8* p = static_cast<const UINT8*>(package);
  return static_cast<UINT32>(p[0]) | (static_cast<UINT32>(p[1]) << 8) | (static_cast<UINT32>(p[2]) << 16);
}
inline UINT8 HiiPackageType(const VOID* package) { return static_cast<const UINT8*>(package)[3]; }
inline void SetHiiPackageHeader(VOID* package, UINT32 length, UINT8 type) {
  UINT8* p = static_cast<UINT8*>(package);
  p[0] = static_cast<UINT8>(length);
  p[1] = static_cast<UINT8>(length >> 8);
  p[2] = static_cast<UINT8>(length >> 16);
  p[3] = type;
}

// Largest length a package header can carry.
inline constexpr UINT32 kHiiPackageMaxLength = 0x00FFFFFF;
