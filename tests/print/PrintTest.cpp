#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/Print.h"
#include "uefi/SystemTable.h"

namespace {

std::u16string Widen(const std::string& text) {
  std::u16string wide;
  for (unsigned char c : text) wide.push_back(c);
  return wide;
}

// Calls the engine with a row's arguments; the buffer, size, mode and format
// vary per run so one row checks ASCII and UTF-16.
using PrintCall = UINTN (*)(VOID* buffer, UINTN size, UINTN mode, const VOID* format);
#define ARGS(...)                                                       \
  [](VOID* buffer, UINTN size, UINTN mode, const VOID* format) -> UINTN { \
    return PrintToBuffer(buffer, size, mode, format __VA_OPT__(, ) __VA_ARGS__); \
  }

constexpr EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}};
constexpr EFI_TIME kTime = {2026, 7, 4, 9, 5, 33, 0, 0, 0, 0, 0};
const CHAR16 kWideText[] = u"h\u263Ai";

struct Case {
  const char* Format;
  PrintCall Call;
  std::string Ascii;            // output with an ASCII format and 8-bit output
  const char16_t* Wide;         // output with a UTF-16 format and output; nullptr: the ASCII text widened
};

const Case kCases[] = {
    // Width, justification and zero padding.
    {"%5d", ARGS(42), "   42", nullptr},
    {"%-5d|", ARGS(42), "42   |", nullptr},
    {"%05d", ARGS(-42), "-0042", nullptr},
    {"%+05d", ARGS(5), "+0005", nullptr},
    {"%8.3d", ARGS(7), "     007", nullptr},
    {"%.3d|%+.3d", ARGS(-7, 5), "-007|+005", nullptr},  // a sign does not eat a digit
    {"%*d", ARGS(UINTN{6}, 42), "    42", nullptr},
    {"%-*d|", ARGS(UINTN{4}, 7), "7   |", nullptr},
    // Left justification wins over zero padding: blanks after, no zeros.
    {"%-05d|", ARGS(42), "42   |", nullptr},
    {"%-05d|", ARGS(-42), "-42  |", nullptr},
    {"%-8X|", ARGS(255u), "FF      |", nullptr},
    {"%-08x|", ARGS(0xABu), "AB      |", nullptr},
    // Signs and extension of 32-bit arguments.
    {"%+d % d", ARGS(5, 5), "+5  5", nullptr},
    {"%d", ARGS(INT32_MIN), "-2147483648", nullptr},
    {"%ld", ARGS(INT64_MIN), "-9223372036854775808", nullptr},
    {"%u", ARGS(0xFFFFFFFFu), "4294967295", nullptr},
    {"%+u", ARGS(5u), "5", nullptr},
    {"%lu", ARGS(UINT64_MAX), "18446744073709551615", nullptr},
    // Thousands separators: decimal only, never zero padded.
    {"%,d", ARGS(1234567), "1,234,567", nullptr},
    {"%,d", ARGS(0), "0", nullptr},
    {"%,d", ARGS(-1234), "-1,234", nullptr},
    {"%,08d", ARGS(1234), "   1,234", nullptr},
    {"%,x", ARGS(0x12345u), "12345", nullptr},
    // Hexadecimal.
    {"%x", ARGS(255u), "FF", nullptr},
    {"%8X", ARGS(255u), "000000FF", nullptr},
    {"%02x", ARGS(5u), "05", nullptr},
    {"%lx", ARGS(UINT64{0x123456789ABCDEF0}), "123456789ABCDEF0", nullptr},
    {"%Lx", ARGS(UINT64{0xFEDCBA9876543210}), "FEDCBA9876543210", nullptr},
    {"%x", ARGS(UINT64{0x100000001}), "1", nullptr},
    {"%016lx", ARGS(UINT64{0xABC}), "0000000000000ABC", nullptr},
    {"%p", ARGS(reinterpret_cast<VOID*>(0x1234)), "1234", nullptr},
    {"%+ 016p", ARGS(reinterpret_cast<VOID*>(0xFEDC0000ABCDull)), "0000FEDC0000ABCD", nullptr},
    // Precision zero with a zero value.
    {"[%.0d]", ARGS(0), "[]", nullptr},
    {"[%.0x]", ARGS(0u), "[]", nullptr},
    // Text.
    {"%a", ARGS("plain"), "plain", nullptr},
    {"[%a]", ARGS(""), "[]", nullptr},
    {"%.3a", ARGS("abcdef"), "abc", nullptr},
    {"%.10a", ARGS("abc"), "       abc", nullptr},
    {"%-6a|", ARGS("ab"), "ab    |", nullptr},
    {"%.*a", ARGS(UINTN{2}, "abc"), "ab", nullptr},
    {"%s", ARGS(kWideText), "h:i", u"h\u263Ai"},  // 8-bit output keeps the low byte
    {"%.2S", ARGS(u"wide"), "wi", nullptr},
    {"%c%3c", ARGS(UINTN{'Y'}, UINTN{'Z'}), "Y  Z", nullptr},
    {"%a", ARGS(static_cast<const char*>(nullptr)), "<null string>", nullptr},
    {"%s", ARGS(static_cast<const CHAR16*>(nullptr)), "<null string>", nullptr},
    // GUID, time, status.
    {"%g", ARGS(&kGuid), "12345678-9ABC-DEF0-0102-030405060708", nullptr},
    {"%g", ARGS(static_cast<const EFI_GUID*>(nullptr)), "<null guid>", nullptr},
    {"%t", ARGS(&kTime), "07/04/2026  09:05", nullptr},
    {"%t", ARGS(static_cast<const EFI_TIME*>(nullptr)), "<null time>", nullptr},
    {"%r", ARGS(EFI_SUCCESS), "Success", nullptr},
    {"%r", ARGS(EFI_WARN_STALE_DATA), "Warning Stale Data", nullptr},
    {"%r", ARGS(kErrorBit | 14), "Not Found", nullptr},
    {"%r", ARGS(kErrorBit | 29), "Reserved (29)", nullptr},
    {"%r", ARGS(EFI_COMPROMISED_DATA), "Compromised Data", nullptr},
    {"%r", ARGS(kErrorBit | 34), "00000022", nullptr},  // first error past the table
    {"%r", ARGS(kErrorBit | 35), "00000023", nullptr},
    {"%r", ARGS(EFI_WARN_FILE_SYSTEM), "00000006", nullptr},
    {"%r", ARGS(kErrorBit), "00000000", nullptr},
    {"%12r|", ARGS(EFI_NOT_READY), "   Not Ready|", nullptr},
    // Unknown conversions, %% and a trailing '%'.
    {"%q", ARGS(), "q", nullptr},
    {"100%%", ARGS(), "100%", nullptr},
    {"abc%", ARGS(), "abc", nullptr},
    // Line ends of the format.
    {"a\nb", ARGS(), "a\r\nb", nullptr},
    {"a\r\nb", ARGS(), "a\r\nb", nullptr},
    {"a\n\rb", ARGS(), "a\r\nb", nullptr},
    {"a\rb", ARGS(), "a\rb", nullptr},
    {"\n\n", ARGS(), "\r\n\r\n", nullptr},
    {"%a", ARGS("x\ny"), "x\ny", nullptr},  // only the format's line ends change
};

TEST(FormatEngine, ConversionsInAsciiAndUtf16) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("format \"") + c.Format + "\"");
    char ascii[128];
    std::memset(ascii, 0x55, sizeof(ascii));
    UINTN produced = c.Call(ascii, sizeof(ascii), 0, c.Format);
    EXPECT_EQ(std::string(ascii), c.Ascii);
    EXPECT_EQ(produced, c.Ascii.size());

    std::u16string wideFormat = Widen(c.Format);
    std::u16string expected = c.Wide != nullptr ? std::u16string(c.Wide) : Widen(c.Ascii);
    char16_t wide[128];
    std::memset(wide, 0x55, sizeof(wide));
    produced = c.Call(wide, 128, UnicodeOutput | UnicodeFormat, wideFormat.c_str());
    EXPECT_EQ(std::u16string(wide), expected);
    EXPECT_EQ(produced, expected.size());

    // CountOnly counts the same characters and writes none.
    std::memset(ascii, 0x55, sizeof(ascii));
    EXPECT_EQ(c.Call(ascii, sizeof(ascii), CountOnly, c.Format), c.Ascii.size());
    EXPECT_EQ(static_cast<unsigned char>(ascii[0]), 0x55);
  }
}

TEST(FormatEngine, MixedWidthsAndIgnoredModeBits) {
  char16_t wide[16];
  EXPECT_EQ(PrintToBuffer(wide, 16, UnicodeOutput | 0x1 | 0x80, "n=%d\n", 7), 5u);
  EXPECT_EQ(std::u16string(wide), u"n=7\r\n");
  char ascii[16];
  // 16-bit format characters keep their low byte in 8-bit output.
  EXPECT_EQ(PrintToBuffer(ascii, 16, UnicodeFormat, u"\u0141%a", "b"), 2u);
  EXPECT_EQ(std::string(ascii), "Ab");
}

TEST(FormatEngine, TruncatesAtTheLastPositionAndStillTerminates) {
  char buffer[8];
  std::memset(buffer, 0x55, sizeof(buffer));
  EXPECT_EQ(PrintToBuffer(buffer, 4, 0, "%a", "abcdef"), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(static_cast<unsigned char>(buffer[4]), 0x55) << "nothing past the given size";
  EXPECT_EQ(PrintToBuffer(nullptr, 4, CountOnly, "%a", "abcdef"), 6u);

  // A CR LF pair is cut like any other text.
  EXPECT_EQ(PrintToBuffer(buffer, 3, 0, "a\n"), 2u);
  EXPECT_STREQ(buffer, "a\r");

  // A one-character buffer holds only the NUL.
  buffer[0] = 'x';
  EXPECT_EQ(PrintToBuffer(buffer, 1, 0, "abc"), 0u);
  EXPECT_EQ(buffer[0], '\0');

  // The wide front end takes its size in bytes; an odd byte is not used.
  char16_t wide[8];
  std::memset(wide, 0x55, sizeof(wide));
  EXPECT_EQ(PrintToBufferWide(reinterpret_cast<CHAR16*>(wide), 7, u"%s", u"abcdef"), 2u);
  EXPECT_EQ(std::u16string(wide), u"ab");
  EXPECT_EQ(wide[3], 0x5555);
  EXPECT_EQ(PrintToBufferWide(reinterpret_cast<CHAR16*>(wide), sizeof(wide), u"%d-%s", 12, u"x"), 4u);
  EXPECT_EQ(std::u16string(wide), u"12-x");
}

TEST(FormatEngine, WidthsAndPrecisionsStopAtTheLargestBuffer) {
  // Fields larger than any buffer count as the largest buffer, whether the
  // size comes from the format or from a '*' argument.
  const UINTN huge = 50000000;
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, "%20000000d", 7), kPrintMaxCharacters);
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, "%.99999999999999999999999d", 7), kPrintMaxCharacters);
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, "%*a", huge, "abc"), kPrintMaxCharacters);
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, "%.*d", huge, 7), kPrintMaxCharacters);
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, "%-*c|", huge, UINTN{'c'}), kPrintMaxCharacters + 1);
  // Written output is still cut at the buffer and terminated.
  char buffer[8];
  EXPECT_EQ(PrintToBuffer(buffer, sizeof(buffer), 0, "%0*d", huge, 7), 7u);
  EXPECT_STREQ(buffer, "0000000");
}

TEST(FormatEngine, RefusedCallsReturnZeroAndWriteNothing) {
  std::vector<char> unterminated(kPrintMaxCharacters + 1, 'x');
  unterminated.back() = '\0';  // NUL at index 1,000,000: past the limit
  std::vector<char> justTerminated(kPrintMaxCharacters, 'x');
  justTerminated.back() = '\0';  // NUL at index 999,999

  struct Refusal {
    const char* What;
    bool NullBuffer;
    UINTN Size;
    UINTN Mode;
    const char* Format;
  };
  const Refusal refusals[] = {
      {"size above 1,000,000", false, kPrintMaxCharacters + 1, 0, "abc"},
      {"size above 1,000,000, counting", false, kPrintMaxCharacters + 1, CountOnly, "abc"},
      {"NULL format", false, 16, 0, nullptr},
      {"NULL buffer with a size", true, 16, 0, "abc"},
      {"size 0 without CountOnly", false, 0, 0, "abc"},
      {"format without NUL in the first 1,000,000", false, 16, 0, unterminated.data()},
      {"format without NUL in the first 1,000,000, counting", false, 16, CountOnly, unterminated.data()},
  };
  for (const Refusal& r : refusals) {
    char buffer[16];
    std::memset(buffer, 0x55, sizeof(buffer));
    EXPECT_EQ(PrintToBuffer(r.NullBuffer ? nullptr : buffer, r.Size, r.Mode, r.Format), 0u) << r.What;
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0x55) << r.What;
  }

  // Counting needs no buffer and no size; a format of 999,999 characters is
  // still accepted.
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, "%a!", "abc"), 4u);
  EXPECT_EQ(PrintToBuffer(nullptr, 0, CountOnly, justTerminated.data()), kPrintMaxCharacters - 1);
}

}  // namespace
