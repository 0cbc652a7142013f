// Firmware volume header, block map and extended header (PI standard,
// volume 3). Freestanding: shared by the foundation's readers and host tools.
#pragma once

#include "uefi/Base.h"

// Defines the on-storage layout of a firmware volume's headers along with the attribute bits used
// in them and in the volume protocol. A reader begins at the fixed header, checks its signature
// and lengths, walks the block map that follows, and goes through ExtHeaderOffset to the optional
// extended header and its list of typed entries. Volume and file attributes exist in a stored and
// a reported form with different widths, so a reader translates between them. The assertions hold
// the structures to the stored byte offsets.
typedef UINT32 EFI_FVB_ATTRIBUTES_2;

inline constexpr UINT32 EFI_FVH_SIGNATURE = SignatureOf32("_FVH");
inline constexpr UINT8 EFI_FVH_REVISION = 0x02;

// --- Volume attributes (EFI_FVB_ATTRIBUTES_2) ---------------------------------
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_DISABLED_CAP = 0x00000001;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_ENABLED_CAP = 0x00000002;
// A CAP bit tells what the volume can be switched to, a STATUS bit what is in force now.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_STATUS = 0x00000004;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_DISABLED_CAP = 0x00000008;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_ENABLED_CAP = 0x00000010;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_STATUS = 0x00000020;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_CAP = 0x00000040;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_LOCK_STATUS = 0x00000080;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_STICKY_WRITE = 0x00000200;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_MEMORY_MAPPED = 0x00000400;
// Set when erased storage reads as ones. File state bytes are then stored inverted: a state of
// 0x07 appears as 0xF8.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ERASE_POLARITY = 0x00000800;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_CAP = 0x00001000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_READ_LOCK_STATUS = 0x00002000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_CAP = 0x00004000;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WRITE_LOCK_STATUS = 0x00008000;
// Bits 16..20 hold the log2 of the volume's required alignment.
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_ALIGNMENT = 0x001F0000;
inline constexpr UINT32 EFI_FVB2_ALIGNMENT_SHIFT = 16;
inline constexpr EFI_FVB_ATTRIBUTES_2 EFI_FVB2_WEAK_ALIGNMENT = 0x80000000;

// Takes the exponent, not the byte count: 16 (64 KiB) becomes 0x00100000. The mask drops higher
// bits without an error, so 33 would come out as 1; keep the argument at 31 or below.
inline constexpr EFI_FVB_ATTRIBUTES_2 EfiFvb2AlignmentOf(UINT32 log2) {
  return (log2 << EFI_FVB2_ALIGNMENT_SHIFT) & EFI_FVB2_ALIGNMENT;
}
// Reverses EfiFvb2AlignmentOf and ignores the other attribute bits: 0x00130800 gives 19, an
// alignment of 512 KiB.
inline constexpr UINT32 EfiFvb2AlignmentLog2(EFI_FVB_ATTRIBUTES_2 attributes) {
  return (attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT;
}

// Volume attributes as reported through EFI_FIRMWARE_VOLUME2_PROTOCOL.
typedef UINT64 EFI_FV_ATTRIBUTES;
// This bit and the next keep the positions of EFI_FVB2_READ_STATUS and EFI_FVB2_MEMORY_MAPPED,
// widened to 64 bits.
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_READ_STATUS = 0x0000000000000004ull;
inline constexpr EFI_FV_ATTRIBUTES EFI_FV2_MEMORY_MAPPED = 0x0000000000000400ull;

// File attributes as reported through EFI_FIRMWARE_VOLUME2_PROTOCOL.
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
// Holds the alignment exponent itself, whereas a file header stores a table index. Index 3 without
// FFS_ATTRIB_DATA_ALIGNMENT_2 maps to 9, meaning 512 bytes. The fixed bit moves too, from 0x04 to
// 0x100, so header attributes cannot be copied across unchanged.
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_ALIGNMENT = 0x0000001F;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_FIXED = 0x00000100;
inline constexpr EFI_FV_FILE_ATTRIBUTES EFI_FV_FILE_ATTRIB_MEMORY_MAPPED = 0x00000200;

// --- Headers ------------------------------------------------------------------
struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};
static_assert(sizeof(EFI_FV_BLOCK_MAP_ENTRY) == 8);

// The block map is a run of entries ending with {0, 0}; BlockMap[1] stands
// for the first entry, so sizeof() covers the fixed part plus one entry.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  // Length of the whole volume in bytes, headers included.
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  // Covers the fixed part and the block map with its terminator: one real entry gives 56 + 8 + 8 =
  // 72, more than sizeof.
  UINT16 HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, sum to zero modulo
  // 0x10000.
  UINT16 Checksum;
  // Counted from the start of the volume; 0 means there is no extended header.
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Reserved) == 54);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56);

// Bytes of the header before the block map.
inline constexpr UINT32 kFvHeaderFixedSize = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);

// Entries follow directly after these 20 bytes, and ExtHeaderSize counts them as well as this
// structure.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize) == 16);

// ExtEntrySize includes this 4-byte header and leads to the next entry. A walk must refuse smaller
// values, since 0 would never advance.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

inline constexpr UINT16 EFI_FV_EXT_TYPE_OEM_TYPE = 0x01;
inline constexpr UINT16 EFI_FV_EXT_TYPE_GUID_TYPE = 0x02;
inline constexpr UINT16 EFI_FV_EXT_TYPE_USED_SIZE_TYPE = 0x03;

// Types holds one GUID for each bit set in TypeMask, where bit 0 stands for file type 0xC0. A mask
// of 0x5 describes types 0xC0 and 0xC2 and makes the entry 8 + 2 * 16 = 40 bytes.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 TypeMask;
  EFI_GUID Types[1];
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE, TypeMask) == 4);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_OEM_TYPE, Types) == 8);

// Data runs to the end of the entry, so its length is ExtEntrySize - 20.
struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  EFI_GUID FormatType;
  UINT8 Data[1];
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE, FormatType) == 4);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_GUID_TYPE, Data) == 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE {
  EFI_FIRMWARE_VOLUME_EXT_ENTRY Hdr;
  UINT32 UsedSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE) == 8);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE, UsedSize) == 4);
