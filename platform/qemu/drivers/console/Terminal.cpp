/*
 * Two translations without state of their own: outgoing UCS-2 characters to single ASCII bytes,
 * and received bytes to EFI keys. The decoder removes nothing from its input; it returns how many
 * bytes the key took, and the caller drops those before asking for the next key.
 */
#include "platform/qemu/drivers/console/Terminal.h"

char TerminalCharacter(CHAR16 c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<char>(c);
  switch (c) {
    case CHAR_BACKSPACE:
    case CHAR_LINEFEED:
    case CHAR_CARRIAGE_RETURN:
    case CHAR_TAB: return static_cast<char>(c);
    default: break;
  }
  if (c >= 0x2500 && c <= 0x257F) {  // box drawing
    if (c == 0x2500 || c == 0x2550) return '-';
    if (c == 0x2502 || c == 0x2551) return '|';
    // Corners, tees and crossings, and the other line styles, all become '+'.
    return '+';
  }
  if (c >= 0x2580 && c <= 0x259F) return '#';  // blocks and shades
  if (c == 0x25B2 || c == 0x2191) return '^';  // arrows and triangles
  if (c == 0x25BC || c == 0x2193) return 'v';
  if (c == 0x25BA || c == 0x2192) return '>';
  if (c == 0x25C4 || c == 0x2190) return '<';
  return 0;
}

UINTN TerminalDecodeKey(const UINT8* bytes, UINTN count, EFI_INPUT_KEY* key) {
  *key = {SCAN_NULL, CHAR_NULL};
  if (count == 0) return 0;
  const UINT8 first = bytes[0];
  if (first != 0x1B) {
    if (first == 0x7F) key->UnicodeChar = CHAR_BACKSPACE;  // DEL from most terminals
    else if (first == '\n') key->UnicodeChar = CHAR_CARRIAGE_RETURN;
    else key->UnicodeChar = first;
    return 1;
  }
  if (count < 2) return 0;
  if (bytes[1] != '[') {
    key->ScanCode = SCAN_ESC;
    return 1;
  }
  if (count < 3) return 0;
  switch (bytes[2]) {
    case 'A': key->ScanCode = SCAN_UP; return 3;
    case 'B': key->ScanCode = SCAN_DOWN; return 3;
    case 'C': key->ScanCode = SCAN_RIGHT; return 3;
    case 'D': key->ScanCode = SCAN_LEFT; return 3;
    case 'H': key->ScanCode = SCAN_HOME; return 3;
    case 'F': key->ScanCode = SCAN_END; return 3;
    default: break;
  }
  // ESC [ n ~ (n from 1 to 6): home, insert, delete, end, page up and down.
  const UINT8 n = static_cast<UINT8>(bytes[2] - '0');
  // The subtraction is unsigned, so a byte below '0' wraps to a large value and fails this test as
  // well.
  if (n >= 1 && n <= 6) {
    if (count < 4) return 0;
    if (bytes[3] == '~') {
      constexpr UINT16 kTilde[7] = {SCAN_NULL, SCAN_HOME, SCAN_INSERT, SCAN_DELETE, SCAN_END, SCAN_PAGE_UP, SCAN_PAGE_DOWN};
      // Example: ESC [ 3 ~ gives n = 3, which is SCAN_DELETE. Entry 0 just keeps the index equal
      // to n.
      key->ScanCode = kTilde[n];
      return 4;
    }
  }
  // An unknown sequence gives up its ESC alone; the bytes after it are decoded as ordinary keys.
  key->ScanCode = SCAN_ESC;
  return 1;
}
