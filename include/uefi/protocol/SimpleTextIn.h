// EFI_SIMPLE_TEXT_INPUT_PROTOCOL (UEFI standard, "Simple Text Input
// Protocol").
#pragma once

#include "uefi/SystemTable.h"

// Declares the binary interface for reading console keys from UEFI firmware. A caller waits on the
// WaitForKey event, then calls ReadKeyStroke with the protocol's own pointer as This and receives
// a four-byte key record. The order and size of the members are part of the interface, so the
// static asserts stop a build whose layout differs.
inline constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// Test both members: an arrow or function key comes with its code in ScanCode and CHAR_NULL in
// UnicodeChar, a character key with SCAN_NULL and the character.
struct EFI_INPUT_KEY {
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4);

// Scan codes.
inline constexpr UINT16 SCAN_NULL = 0x0000;
inline constexpr UINT16 SCAN_UP = 0x0001;
inline constexpr UINT16 SCAN_DOWN = 0x0002;
inline constexpr UINT16 SCAN_RIGHT = 0x0003;
inline constexpr UINT16 SCAN_LEFT = 0x0004;
inline constexpr UINT16 SCAN_HOME = 0x0005;
inline constexpr UINT16 SCAN_END = 0x0006;
inline constexpr UINT16 SCAN_INSERT = 0x0007;
inline constexpr UINT16 SCAN_DELETE = 0x0008;
inline constexpr UINT16 SCAN_PAGE_UP = 0x0009;
inline constexpr UINT16 SCAN_PAGE_DOWN = 0x000A;
inline constexpr UINT16 SCAN_F1 = 0x000B;
inline constexpr UINT16 SCAN_F2 = 0x000C;
inline constexpr UINT16 SCAN_F3 = 0x000D;
inline constexpr UINT16 SCAN_F4 = 0x000E;
inline constexpr UINT16 SCAN_F5 = 0x000F;
inline constexpr UINT16 SCAN_F6 = 0x0010;
inline constexpr UINT16 SCAN_F7 = 0x0011;
inline constexpr UINT16 SCAN_F8 = 0x0012;
inline constexpr UINT16 SCAN_F9 = 0x0013;
inline constexpr UINT16 SCAN_F10 = 0x0014;
// Esc arrives as this scan code, not as a character, and the values skip from 0x14 to 0x17.
inline constexpr UINT16 SCAN_ESC = 0x0017;

// Control characters delivered in UnicodeChar.
inline constexpr CHAR16 CHAR_NULL = 0x0000;
inline constexpr CHAR16 CHAR_BACKSPACE = 0x0008;
inline constexpr CHAR16 CHAR_TAB = 0x0009;
inline constexpr CHAR16 CHAR_LINEFEED = 0x000A;
inline constexpr CHAR16 CHAR_CARRIAGE_RETURN = 0x000D;

typedef EFI_STATUS(EFIAPI* EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
// Does not block: with no key waiting it returns EFI_NOT_READY.
typedef EFI_STATUS(EFIAPI* EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  EFI_EVENT WaitForKey;
};
// Three 8-byte members, so a 32-bit build stops here.
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
