// The platform's configuration token database, as the previous boot phase
// hands it over in a GUID hand-off block and as it is stored in flash, and
// the name table that matches tokens of two databases by name. Shared by the
// foundation's recovery refresh and by fvbuild, which produces both for
// tests and dumps them.
#pragma once

#include "uefi/Base.h"

// Optional hand-off block: byte kRefreshDecisionOffset of its data set to 1
// asks for the refresh; without it the boot mode decides.
inline constexpr EFI_GUID TokenRefreshDecisionHobGuid = {
    0x609f29fe, 0x8fa7, 0x4c77, {0xa6, 0xf8, 0x18, 0x6f, 0x7e, 0x74, 0xe8, 0x03}};
inline constexpr UINTN kRefreshDecisionOffset = 120;
// Name of the hand-off block that holds the database.
inline constexpr EFI_GUID TokenDatabaseHobGuid = {
    0xea296d92, 0x0b69, 0x423c, {0x8c, 0x28, 0x33, 0xb4, 0xe0, 0xa9, 0x12, 0x68}};
// File whose raw section holds the flash copy of the database.
inline constexpr EFI_GUID TokenDatabaseFileGuid = {
    0x9b3ada4f, 0xae56, 0x4c24, {0x8d, 0xea, 0xf0, 0x3b, 0x75, 0x58, 0xae, 0x50}};
// FvName of the volume searched first for both files.
inline constexpr EFI_GUID TokenVolumeName = {
    0x5c60f367, 0xa505, 0x419a, {0x85, 0x9e, 0x2a, 0x4f, 0xf6, 0xca, 0x6f, 0xe5}};
// Hand-off block with the address of the old name table, and the file that
// holds the new one.
inline constexpr EFI_GUID TokenNameTableGuid = {
    0xd45f6c15, 0xa525, 0x4f32, {0x91, 0x91, 0x67, 0x6f, 0xa0, 0x86, 0x91, 0x8b}};
// Sub-type GUID that opens every name table section body.
inline constexpr EFI_GUID TokenNameTableSubtypeGuid = {
    0xb81c4aa7, 0x70c5, 0x4cc7, {0x84, 0x31, 0xa1, 0x82, 0x97, 0x47, 0x6e, 0xd1}};

// --- Database header (offsets from the database start, little-endian) ---
inline constexpr UINTN kTokenInitLengthOffset = 20;    // u32: bytes stored in flash
inline constexpr UINTN kTokenSelectorOffset = 24;      // u64: carried from old to new
inline constexpr UINTN kTokenZeroLengthOffset = 36;    // u32: zero-initialised bytes that follow
inline constexpr UINTN kTokenTableOffset = 40;         // u32: one u32 entry per token, numbers from 1
inline constexpr UINTN kTokenStringAreaOffset = 52;    // u32
inline constexpr UINTN kTokenSizeTableOffset = 56;     // u32: {max u16, current u16} per variable token
inline constexpr UINTN kTokenCountOffset = 68;         // u32
inline constexpr UINTN kTokenHeaderSize = 72;          // every field above lies inside it

// --- Token entry -----------------------------------------------------------
inline constexpr UINT32 kTokenKindMask = 0xD0000000;
inline constexpr UINT32 kTokenLocationMask = 0x20EFFFFF;
inline constexpr UINT32 kTokenSizeShift = 24;
inline constexpr UINT32 kTokenSizeMask = 0xF;
inline constexpr UINT32 kTokenKindValue = 0x00000000;   // value at database + location
inline constexpr UINT32 kTokenKindString = 0x10000000;  // u32 string-area offset at database + location
// Kinds whose value the foundation cannot reach (stored elsewhere).
inline constexpr UINT32 kTokenKindHii = 0x40000000;
inline constexpr UINT32 kTokenKindVpd = 0x80000000;
inline constexpr UINT32 kTokenKindHiiString = 0x90000000;

inline constexpr UINT32 TokenKind(UINT32 entry) { return entry & kTokenKindMask; }
inline constexpr UINT32 TokenFixedSize(UINT32 entry) { return (entry >> kTokenSizeShift) & kTokenSizeMask; }
inline constexpr UINT32 TokenLocation(UINT32 entry) { return entry & kTokenLocationMask; }
static_assert(TokenKind(0x14000010) == kTokenKindString && TokenFixedSize(0x14000010) == 4 &&
              TokenLocation(0x14000010) == 0x10);

// --- Name table (a section body) -------------------------------------------
// Sub-type GUID, u64 length L1 of the first name, u64 length L2 of the
// second name, u64 entry count, then entries of 2 + L1 + L2 bytes: u16 token
// number, first name, second name (zero-terminated texts in their fields).
inline constexpr UINTN kNameTableFirstLengthOffset = 16;
inline constexpr UINTN kNameTableSecondLengthOffset = 24;
inline constexpr UINTN kNameTableCountOffset = 32;
inline constexpr UINTN kNameTableEntriesOffset = 40;
