// Section headers of firmware files (PI standard, volume 3): common and
// extended-size headers, encapsulations (compression, GUID-defined) and the
// leaf sections the foundation reads. Freestanding.
#pragma once

#include "uefi/Base.h"

// Defines the byte layout of the sections inside a firmware file, so that a reader can overlay
// these structures on raw data. A reader starts with the 4-byte common header, takes the type and
// size from it, and switches to the matching "2" structure when the size field holds the extended
// marker. Encapsulation sections hold a further stream of sections, reached after decompression or
// through a data offset, while leaf sections hold the payload itself. The assertions fix each
// layout, since a shifted field would misread stored images.
typedef UINT8 EFI_SECTION_TYPE;

// A request value for lookups, standing for the whole file, and not a type that a stored section
// carries.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_ALL = 0x00;
// Encapsulation sections.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPRESSION = 0x01;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_GUID_DEFINED = 0x02;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DISPOSABLE = 0x03;
// Leaf sections.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PE32 = 0x10;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PIC = 0x11;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_TE = 0x12;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_DXE_DEPEX = 0x13;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_VERSION = 0x14;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_USER_INTERFACE = 0x15;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_COMPATIBILITY16 = 0x16;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_FREEFORM_SUBTYPE_GUID = 0x18;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;
// The value 0x1A has no constant here, so a plain range test from EFI_SECTION_PE32 to
// EFI_SECTION_MM_DEPEX would let an undefined type through.
inline constexpr EFI_SECTION_TYPE EFI_SECTION_PEI_DEPEX = 0x1B;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_MM_DEPEX = 0x1C;

// A 24-bit Size of 0xFFFFFF means the extended-size header form.
inline constexpr UINT32 kSectionSizeExtended = 0xFFFFFF;

// Sections follow each other at this alignment from the stream start.
inline constexpr UINT32 kSectionAlignment = 4;

// Size is little-endian and counts this header but not the padding after the section. Bytes 34 12
// 00 give 0x1234, or 4660 bytes. A 9-byte section at stream offset 0 is followed by the next one
// at offset 12. The byte array avoids the padding and alignment that a UINT32 would bring.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER, Type) == 3);

// The first four bytes match the short header, so a reader can look at those first and only then
// decide whether ExtendedSize exists. It holds the full size when the three Size bytes are all
// 0xFF. The larger header moves each later field by 4 bytes, which is why the sections with fields
// of their own come in two forms.
struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);
static_assert(offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize) == 4);

// --- Compression section ------------------------------------------------------------
inline constexpr UINT8 EFI_NOT_COMPRESSED = 0x00;
inline constexpr UINT8 EFI_STANDARD_COMPRESSION = 0x01;

// The compression headers are 9 and 13 bytes; the encapsulated stream starts
// right after them, so they must not be padded.
#pragma pack(push, 1)
struct EFI_COMPRESSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  // Size of the stream after expansion, which lets a reader allocate the output before decoding.
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
struct EFI_COMPRESSION_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT32 UncompressedLength;
  UINT8 CompressionType;
};
#pragma pack(pop)
// Without packing, the UINT32 alignment would round the two sizes up to 12 and 16, and a reader
// using sizeof would start 3 bytes too late. As the inner stream begins at byte 9 or 13, and
// section alignment counts from the stream start, inner headers may lie at odd addresses.
static_assert(sizeof(EFI_COMPRESSION_SECTION) == 9);
static_assert(offsetof(EFI_COMPRESSION_SECTION, UncompressedLength) == 4);
static_assert(offsetof(EFI_COMPRESSION_SECTION, CompressionType) == 8);
static_assert(sizeof(EFI_COMPRESSION_SECTION2) == 13);
static_assert(offsetof(EFI_COMPRESSION_SECTION2, UncompressedLength) == 8);
static_assert(offsetof(EFI_COMPRESSION_SECTION2, CompressionType) == 12);

// --- GUID-defined section -----------------------------------------------------------
inline constexpr UINT16 EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01;
// Says that the section carries authentication data to report on. It is separate from the
// processing bit: when that one is clear, the body can be read as plain sections even without an
// extractor for the GUID.
inline constexpr UINT16 EFI_GUIDED_SECTION_AUTH_STATUS_VALID = 0x02;

struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  // Counted from the start of the section, not from the end of this structure. It is 24 when the
  // body follows directly, and larger when data specific to the GUID lies in between; 28 is the
  // matching minimum in the extended form.
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, SectionDefinitionGuid) == 4);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, DataOffset) == 20);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION, Attributes) == 22);

struct EFI_GUID_DEFINED_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION2) == 28);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, SectionDefinitionGuid) == 8);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, DataOffset) == 24);
static_assert(offsetof(EFI_GUID_DEFINED_SECTION2, Attributes) == 26);

// Authentication status bits carried with extracted sections.
inline constexpr UINT32 EFI_AUTH_STATUS_PLATFORM_OVERRIDE = 0x01;
inline constexpr UINT32 EFI_AUTH_STATUS_IMAGE_SIGNED = 0x02;
inline constexpr UINT32 EFI_AUTH_STATUS_NOT_TESTED = 0x04;
inline constexpr UINT32 EFI_AUTH_STATUS_TEST_FAILED = 0x08;
// Mask of the four bits above: 1 + 2 + 4 + 8 = 0x0F.
inline constexpr UINT32 EFI_AUTH_STATUS_ALL = 0x0F;

// --- Leaf sections with a header of their own --------------------------------------
// VersionString / FileNameString are NUL-terminated UCS-2 strings that run to
// the end of the section; [1] marks where they start.
struct EFI_VERSION_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  UINT16 BuildNumber;
  CHAR16 VersionString[1];
};
// The size includes the first character of the string. The fixed part is therefore
// offsetof(VersionString), 6 bytes here and 10 in the extended form.
static_assert(sizeof(EFI_VERSION_SECTION) == 8);
static_assert(offsetof(EFI_VERSION_SECTION, BuildNumber) == 4);
static_assert(offsetof(EFI_VERSION_SECTION, VersionString) == 6);

struct EFI_VERSION_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  UINT16 BuildNumber;
  CHAR16 VersionString[1];
};
static_assert(sizeof(EFI_VERSION_SECTION2) == 12);
static_assert(offsetof(EFI_VERSION_SECTION2, VersionString) == 10);

struct EFI_USER_INTERFACE_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  CHAR16 FileNameString[1];
};
static_assert(sizeof(EFI_USER_INTERFACE_SECTION) == 6);
static_assert(offsetof(EFI_USER_INTERFACE_SECTION, FileNameString) == 4);

struct EFI_USER_INTERFACE_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  CHAR16 FileNameString[1];
};
// The string starts at byte 8; sizeof includes tail padding to the UINT32 alignment.
static_assert(sizeof(EFI_USER_INTERFACE_SECTION2) == 12);
// Use this offset to find the string. Starting at sizeof would skip one character in the short
// form (6 - 4 bytes) and two in this one (12 - 8 bytes).
static_assert(offsetof(EFI_USER_INTERFACE_SECTION2, FileNameString) == 8);

// The payload starts right after the GUID, at byte 20, or at byte 24 in the extended form.
struct EFI_FREEFORM_SUBTYPE_GUID_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20);
static_assert(offsetof(EFI_FREEFORM_SUBTYPE_GUID_SECTION, SubTypeGuid) == 4);

struct EFI_FREEFORM_SUBTYPE_GUID_SECTION2 {
  EFI_COMMON_SECTION_HEADER2 CommonHeader;
  EFI_GUID SubTypeGuid;
};
static_assert(sizeof(EFI_FREEFORM_SUBTYPE_GUID_SECTION2) == 24);
static_assert(offsetof(EFI_FREEFORM_SUBTYPE_GUID_SECTION2, SubTypeGuid) == 8);

// Sections whose body directly follows the common header.
typedef EFI_COMMON_SECTION_HEADER EFI_PE32_SECTION;
// These aliases name the same two structures, so the compiler cannot tell a PE32 section from a
// raw one. Check the Type byte before treating a header as one of them.
typedef EFI_COMMON_SECTION_HEADER2 EFI_PE32_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_PIC_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_PIC_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_TE_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_TE_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_DXE_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_DXE_DEPEX_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_RAW_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_RAW_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_FIRMWARE_VOLUME_IMAGE_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_FIRMWARE_VOLUME_IMAGE_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_COMPATIBILITY16_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_COMPATIBILITY16_SECTION2;
typedef EFI_COMMON_SECTION_HEADER EFI_DISPOSABLE_SECTION;
typedef EFI_COMMON_SECTION_HEADER2 EFI_DISPOSABLE_SECTION2;
