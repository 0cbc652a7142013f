// The q35 serial console's terminal conventions: characters sent, keys read.
#include <gtest/gtest.h>

#include "platform/qemu/drivers/console/Terminal.h"

namespace {

TEST(Terminal, AsciiPassesBoxDrawingIsApproximatedOthersAreRefused) {
  EXPECT_EQ(TerminalCharacter(u'A'), 'A');
  EXPECT_EQ(TerminalCharacter(u'\r'), '\r');
  EXPECT_EQ(TerminalCharacter(u'\n'), '\n');
  // Code points above ASCII map to one similar character: a double vertical line, 0x2551, still
  // becomes a single '|'.
  EXPECT_EQ(TerminalCharacter(0x2500), '-');
  EXPECT_EQ(TerminalCharacter(0x2551), '|');
  EXPECT_EQ(TerminalCharacter(0x250C), '+');
  EXPECT_EQ(TerminalCharacter(0x2588), '#');
  EXPECT_EQ(TerminalCharacter(0x25B2), '^');
  EXPECT_EQ(TerminalCharacter(0x00E9), 0) << "not on an ASCII terminal";
  // Being below 0x80 is not enough to pass: DEL and the control 0x01 give 0, the refusal value,
  // while CR and LF go through.
  EXPECT_EQ(TerminalCharacter(0x7F), 0);
  EXPECT_EQ(TerminalCharacter(0x01), 0);
}

// One decoder call: Count bytes are offered and Used is the return value expected. Used may be
// smaller than Count, as for ESC followed by x, where the second byte is left for the next call.
struct KeyCase {
  const char* Bytes;
  UINTN Count;
  UINTN Used;
  UINT16 Scan;
  CHAR16 Char;
};

TEST(Terminal, KeysFromBytes) {
  const KeyCase cases[] = {
      {"x", 1, 1, SCAN_NULL, u'x'},
      {"\r", 1, 1, SCAN_NULL, CHAR_CARRIAGE_RETURN},
      {"\n", 1, 1, SCAN_NULL, CHAR_CARRIAGE_RETURN},
      {"\x7f", 1, 1, SCAN_NULL, CHAR_BACKSPACE},
      {"\x1b[A", 3, 3, SCAN_UP, 0},
      {"\x1b[B", 3, 3, SCAN_DOWN, 0},
      {"\x1b[C", 3, 3, SCAN_RIGHT, 0},
      {"\x1b[D", 3, 3, SCAN_LEFT, 0},
      {"\x1b[3~", 4, 4, SCAN_DELETE, 0},
      {"\x1b[6~", 4, 4, SCAN_PAGE_DOWN, 0},
      {"\x1bx", 2, 1, SCAN_ESC, 0},       // ESC, then x is a key of its own
      {"\x1b[Z", 3, 1, SCAN_ESC, 0},      // unknown sequence: ESC alone
      {"\x1b", 1, 0, SCAN_NULL, 0},       // more bytes needed
      {"\x1b[", 2, 0, SCAN_NULL, 0},
      {"\x1b[3", 3, 0, SCAN_NULL, 0},
  };
  for (const KeyCase& c : cases) {
    EFI_INPUT_KEY key = {};
    // The failure text starts at the second byte, which keeps a leading ESC off the test log.
    EXPECT_EQ(TerminalDecodeKey(reinterpret_cast<const UINT8*>(c.Bytes), c.Count, &key), c.Used) << c.Bytes + 1;
    // Zero bytes used means the sequence is incomplete, so there is no key to compare.
    if (c.Used == 0) continue;
    EXPECT_EQ(key.ScanCode, c.Scan) << c.Bytes + 1;
    EXPECT_EQ(key.UnicodeChar, c.Char) << c.Bytes + 1;
  }
}

}  // namespace
