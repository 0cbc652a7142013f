// Firmware file system (FFS2 and FFS3) file headers, types, attributes and
// states (PI standard, volume 3). Freestanding.
#pragma once

#include "uefi/Base.h"

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;

// --- File types -----------------------------------------------------------------
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_ALL = 0x00;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_RAW = 0x01;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FREEFORM = 0x02;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_SECURITY_CORE = 0x03;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEI_CORE = 0x04;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DXE_CORE = 0x05;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_PEIM = 0x06;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DRIVER = 0x07;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER = 0x08;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_APPLICATION = 0x09;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM = 0x0A;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_COMBINED_MM_DXE = 0x0C;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE = 0x0D;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_STANDALONE = 0x0E;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_MM_CORE_STANDALONE = 0x0F;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MIN = 0xC0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_OEM_MAX = 0xDF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MIN = 0xE0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_DEBUG_MAX = 0xEF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MIN = 0xF0;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_MAX = 0xFF;
inline constexpr EFI_FV_FILETYPE EFI_FV_FILETYPE_FFS_PAD = 0xF0;

// --- File attributes (EFI_FFS_FILE_ATTRIBUTES) -----------------------------------
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_LARGE_FILE = 0x01;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT_2 = 0x02;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_FIXED = 0x04;
// Bits 3..5: index into the data alignment table below.
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_DATA_ALIGNMENT = 0x38;
inline constexpr UINT32 FFS_ATTRIB_DATA_ALIGNMENT_SHIFT = 3;
inline constexpr EFI_FFS_FILE_ATTRIBUTES FFS_ATTRIB_CHECKSUM = 0x40;

// Alignment exponent (log2 bytes) of the file data for each alignment index,
// without and with FFS_ATTRIB_DATA_ALIGNMENT_2.
inline constexpr UINT8 kFfsAlignmentLog2[2][8] = {
    {0, 4, 7, 9, 10, 12, 15, 16},
    {17, 18, 19, 20, 21, 22, 23, 24},
};

// --- File states (EFI_FFS_FILE_STATE) ---------------------------------------------
// Bits are set in this order as a file is written; with erase polarity 1 the
// stored byte is the bitwise inverse.
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_CONSTRUCTION = 0x01;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_VALID = 0x02;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DATA_VALID = 0x04;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_MARKED_FOR_UPDATE = 0x08;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_DELETED = 0x10;
inline constexpr EFI_FFS_FILE_STATE EFI_FILE_HEADER_INVALID = 0x20;

// File checksum value of a file without FFS_ATTRIB_CHECKSUM.
inline constexpr UINT8 FFS_FIXED_CHECKSUM = 0xAA;

// Files of this size or more need EFI_FFS_FILE_HEADER2 (FFS3 volumes only).
inline constexpr UINT32 MAX_FFS_SIZE = 0x1000000;

// --- Headers -------------------------------------------------------------------------
union EFI_FFS_INTEGRITY_CHECK {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
};
static_assert(sizeof(EFI_FFS_INTEGRITY_CHECK) == 2);

struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);
static_assert(offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) == 16);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Attributes) == 19);
static_assert(offsetof(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(offsetof(EFI_FFS_FILE_HEADER, State) == 23);

// Large-file header (FFS_ATTRIB_LARGE_FILE): Size is 0 and ExtendedSize holds
// the whole file size, header included.
struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);
static_assert(offsetof(EFI_FFS_FILE_HEADER2, State) == 23);
static_assert(offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);
