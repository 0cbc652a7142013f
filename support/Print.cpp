// The formatted print engine. No allocation: GUIDs, times and statuses
// without a text are formatted by a recursive call into a value buffer on
// the stack, numbers are built backwards in the same buffer.
#include "support/Print.h"

#include "uefi/SystemTable.h"

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
// Sized for the longest value built here: a GUID takes 32 digits and 4 hyphens, 36 characters plus
// NUL, and the largest UINT64 with commas takes 26. A longer inner format would be cut by
// PrintToBuffer.
constexpr UINTN kValueBufferCharacters = 38;

constexpr const char* kSuccessTexts[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by the error's low bits, 1 to 33.
constexpr const char* kErrorTexts[] = {
    "",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};
constexpr UINTN kErrorTextCount = sizeof(kErrorTexts) / sizeof(kErrorTexts[0]);

// Gives nullptr for a status without a text, so that WriteStatus falls back to digits. Errors lose
// the error bit before the lookup: error code 14 gives entry 14, "Not Found". Code 0 is refused
// because entry 0 is only a filler.
const char* StatusText(EFI_STATUS status) {
  if (status < sizeof(kSuccessTexts) / sizeof(kSuccessTexts[0])) return kSuccessTexts[status];
  if (!EFI_ERROR(status)) return nullptr;
  UINTN code = status & ~kErrorBit;
  return code >= 1 && code < kErrorTextCount ? kErrorTexts[code] : nullptr;
}

// Characters of a format string or of a text argument, 8 or 16 bits wide.
// 16-bit characters are read bytewise: UTF-16 text need not be aligned.
struct CharacterRun {
  const UINT8* Start;
  bool Wide;
  // Index counts characters, not bytes; wide ones are joined low byte first, so bytes 41 00 give
  // 0x0041. Nothing here knows the length: callers stop at the NUL or at their own limit.
  UINT16 At(UINTN index) const {
    if (!Wide) return Start[index];
    return static_cast<UINT16>(Start[2 * index] | (Start[2 * index + 1] << 8));
  }
};

// The caller's buffer. Every character is counted; it is stored only while
// room for the terminating NUL remains.
class Output {
 public:
  // One place is kept for the NUL, so size 10 stores at most 9 characters. Size 0 must not wrap to
  // a huge limit; Refused lets it through only when counting.
  Output(VOID* buffer, UINTN size, UINTN mode)
      : Buffer(static_cast<UINT8*>(buffer)),
        Wide((mode & UnicodeOutput) != 0),
        Counting((mode & CountOnly) != 0),
        Limit(size == 0 ? 0 : size - 1) {}

  void Put(UINT16 c) {
    ++Counted;
    if (Counting || Written >= Limit) return;
    Store(Written++, c);
  }
  // A negative count prints nothing. The writers rely on this when the field is already wider than
  // the requested width and Width - field drops below zero.
  void Repeat(UINT16 c, INTN times) {
    for (INTN i = 0; i < times; ++i) Put(c);
  }
  // Written never exceeds Limit, so the NUL fits. Without CountOnly the result is the stored
  // length, which for cut text is less than the full length.
  UINTN Finish() {
    if (Counting) return Counted;
    Store(Written, 0);
    return Written;
  }

 private:
  void Store(UINTN index, UINT16 c) {
    if (Wide) {
      Buffer[2 * index] = static_cast<UINT8>(c);
      Buffer[2 * index + 1] = static_cast<UINT8>(c >> 8);
    } else {
      Buffer[index] = static_cast<UINT8>(c);
    }
  }

  UINT8* Buffer;
  bool Wide;
  bool Counting;
  UINTN Limit;
  UINTN Written = 0;
  UINTN Counted = 0;
};

// Per-conversion state, fresh for every '%'.
struct Conversion {
  bool LeftJustify = false;
  bool ForceSign = false;
  bool BlankSign = false;
  bool Thousands = false;
  bool LongArg = false;
  bool ZeroPad = false;
  bool HexRadix = false;
  bool Unsigned = false;
  bool HasWidth = false;
  bool HasPrecision = false;
  bool WideArg = false;
  bool Reversed = false;
  INTN Width = 0;
  // Least number of digits: 1 lets the number 0 print as "0", while an explicit 0 prints no digit
  // for it. Texts use it only when HasPrecision is set.
  INTN Precision = 1;
  char Prefix = 0;
  char Value[kValueBufferCharacters];
};

INTN Larger(INTN a, INTN b) { return a > b ? a : b; }

// Precision is both a cap and a minimum here: longer text is cut to it, shorter text gets blanks
// in front. "%8.5a" with "abc" has length 3 and field 5, so 3 blanks fill the width, 2 fill the
// field, and the text follows. Width only pads, it never cuts.
void WriteText(Output& out, const Conversion& conv, CharacterRun text) {
  // Without an explicit precision a text has no minimum length: an empty
  // string prints nothing rather than one blank.
  INTN precision = conv.HasPrecision ? conv.Precision : 0;
  // The limit is tested before the character is read, so a text at least as long as its precision
  // needs no NUL.
  INTN length = 0;
  while ((!conv.HasPrecision || length < conv.Precision) && text.At(static_cast<UINTN>(length)) != 0) ++length;
  INTN field = Larger(precision, length);
  if (conv.HasWidth && !conv.LeftJustify) out.Repeat(' ', conv.Width - field);
  out.Repeat(' ', field - length);
  for (INTN i = 0; i < length; ++i) out.Put(text.At(static_cast<UINTN>(i)));
  if (conv.HasWidth && conv.LeftJustify) out.Repeat(' ', conv.Width - field);
}

void WriteAsciiText(Output& out, const Conversion& conv, const char* text) {
  WriteText(out, conv, CharacterRun{reinterpret_cast<const UINT8*>(text), false});
}

void WriteCharacter(Output& out, const Conversion& conv, UINT16 c) {
  INTN field = Larger(conv.HasPrecision ? conv.Precision : 0, 1);
  if (conv.HasWidth && !conv.LeftJustify) out.Repeat(' ', conv.Width - field);
  out.Repeat(' ', field - 1);
  out.Put(c);
  if (conv.HasWidth && conv.LeftJustify) out.Repeat(' ', conv.Width - field);
}

// Digits of `value` (magnitude already taken) into conv.Value backwards;
// returns how many characters, commas included.
INTN BuildDigitsBackwards(Conversion& conv, UINT64 value) {
  conv.Reversed = true;
  const unsigned radix = conv.HexRadix ? 16 : 10;
  INTN count = 0;
  if (value == 0 && conv.Precision == 0) return 0;
  unsigned inGroup = 0;
  do {
    // The comma is added only when another digit follows, so 123 gets none. 1234567 is stored as
    // "765,432,1" and read back as "1,234,567".
    if (conv.Thousands && inGroup == 3) {
      conv.Value[count++] = ',';
      inGroup = 0;
    }
    conv.Value[count++] = kDigits[value % radix];
    value /= radix;
    ++inGroup;
  } while (value != 0);
  return count;
}

void WriteNumber(Output& out, Conversion& conv, UINT64 raw, bool isSigned) {
  UINT64 magnitude = raw;
  if (isSigned && static_cast<INT64>(raw) < 0) {
    // Unsigned negation also covers the most negative INT64, whose magnitude 2^63 has no positive
    // INT64 form.
    magnitude = 0 - raw;
    conv.Prefix = '-';
  } else if (conv.ForceSign) {
    conv.Prefix = '+';
  } else if (conv.BlankSign) {
    conv.Prefix = ' ';
  }
  // Grouping overrides precision and zero padding, and is itself dropped for hexadecimal.
  if (conv.Thousands && !conv.HexRadix) {
    conv.Precision = 1;
    conv.ZeroPad = false;
  } else {
    conv.Thousands = false;
  }
  INTN digits = BuildDigitsBackwards(conv, magnitude);
  INTN length = digits;
  if (conv.Prefix != 0) {
    ++length;
    // The sign must not take the place of a digit, so the precision grows with the length: "%.3d"
    // with -5 has length 2 and precision 4, and prints "-005".
    ++conv.Precision;
  }
  // Runs after the sign was counted, so that the sign stays inside the width: "%05d" with -42 has
  // length 3 and field 5, and prints "-0042". Left justification or an explicit precision turns
  // zero padding off.
  if (conv.ZeroPad && conv.HasWidth && !conv.LeftJustify && !conv.HasPrecision) conv.Precision = conv.Width;

  INTN field = Larger(conv.Precision, length);
  if (conv.HasWidth && !conv.LeftJustify) out.Repeat(' ', conv.Width - field);
  if (conv.Prefix != 0) out.Put(static_cast<UINT8>(conv.Prefix));
  out.Repeat('0', field - length);
  for (INTN i = digits; i > 0; --i) out.Put(static_cast<UINT8>(conv.Value[i - 1]));
  if (conv.HasWidth && conv.LeftJustify) out.Repeat(' ', conv.Width - field);
}

// An inner format call with its own Conversion builds the text in conv.Value, which is then
// written as ordinary text, so the outer width, precision and justification still apply. Mode 0
// makes the inner format and its output 8-bit, as WriteAsciiText expects.
void WriteGuid(Output& out, Conversion& conv, const EFI_GUID* guid) {
  if (guid == nullptr) return WriteAsciiText(out, conv, "<null guid>");
  PrintToBuffer(conv.Value, kValueBufferCharacters, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid->Data1,
                guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3],
                guid->Data4[4], guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  WriteAsciiText(out, conv, conv.Value);
}

void WriteTime(Output& out, Conversion& conv, const EFI_TIME* time) {
  if (time == nullptr) return WriteAsciiText(out, conv, "<null time>");
  PrintToBuffer(conv.Value, kValueBufferCharacters, 0, "%02d/%02d/%04d  %02d:%02d", time->Month, time->Day,
                time->Year, time->Hour, time->Minute);
  WriteAsciiText(out, conv, conv.Value);
}

void WriteStatus(Output& out, Conversion& conv, EFI_STATUS status) {
  if (const char* text = StatusText(status)) return WriteAsciiText(out, conv, text);
  PrintToBuffer(conv.Value, kValueBufferCharacters, 0, "%08X", static_cast<UINT32>(status));
  WriteAsciiText(out, conv, conv.Value);
}

// Widths and precisions are held to the largest buffer: a field beyond it
// could never be written, and a huge one (a long digit run, a stray '*'
// argument) would otherwise overflow or pad for ages.
INTN Saturated(INTN value) {
  constexpr INTN kLimit = static_cast<INTN>(kPrintMaxCharacters);
  return value > kLimit ? kLimit : value;
}

// Reads flags, width and precision after '%' up to the conversion
// character; returns the index of that character.
UINTN ReadConversionFlags(CharacterRun format, UINTN at, Conversion& conv, va_list& args) {
  for (;; ++at) {
    UINT16 c = format.At(at);
    switch (c) {
      case '-': conv.LeftJustify = true; continue;
      case '+': conv.ForceSign = true; continue;
      case ' ': conv.BlankSign = true; continue;
      case ',': conv.Thousands = true; continue;
      case 'l':
      case 'L': conv.LongArg = true; continue;
      case '.':
        conv.HasPrecision = true;
        conv.Precision = 0;
        continue;
      case '*': {
        // The argument is taken during the scan, before the value to convert, so callers pass
        // width, precision and value in that order.
        INTN value = Saturated(static_cast<INTN>(va_arg(args, UINTN)));
        if (conv.HasPrecision) {
          conv.Precision = value;
        } else {
          conv.Width = value;
          conv.HasWidth = true;
        }
        continue;
      }
      default: break;
    }
    // A leading 0 is a flag: "%08X" sets zero padding, then width 8. After a point it is a digit
    // of the precision, and the 0 in "%10d" is taken by the digit loop below.
    if (c == '0' && !conv.HasPrecision) {
      conv.ZeroPad = true;
      continue;
    }
    // The NUL ends the scan here too, so a format that stops inside a conversion is not read past
    // its end.
    if (c < '0' || c > '9') return at;
    INTN number = 0;
    // Capping at each digit keeps the intermediate value at or below 1000000 * 10 + 9, however
    // long the digit run.
    for (; format.At(at) >= '0' && format.At(at) <= '9'; ++at) number = Saturated(number * 10 + (format.At(at) - '0'));
    // The digit loop stops one past the number; stepping back lets the outer ++at land on that
    // character.
    --at;
    if (conv.HasPrecision) {
      conv.Precision = number;
    } else {
      conv.Width = number;
      conv.HasWidth = true;
    }
  }
}

// Each known letter takes one argument of a fixed type, which the caller must match since nothing
// here can check it. An unknown letter takes none and prints itself, which is how "%%" gives a
// percent sign.
void Convert(Output& out, Conversion& conv, UINT16 type, va_list& args) {
  switch (type) {
    case 'a': {
      const char* text = va_arg(args, const char*);
      return WriteAsciiText(out, conv, text != nullptr ? text : "<null string>");
    }
    case 's':
    case 'S': {
      const CHAR16* text = va_arg(args, const CHAR16*);
      if (text == nullptr) return WriteAsciiText(out, conv, "<null string>");
      conv.WideArg = true;
      return WriteText(out, conv, CharacterRun{reinterpret_cast<const UINT8*>(text), true});
    }
    case 'c': return WriteCharacter(out, conv, static_cast<UINT16>(va_arg(args, UINTN)));
    case 'd': {
      UINT64 value = conv.LongArg ? va_arg(args, UINT64) : static_cast<UINT64>(static_cast<INT64>(va_arg(args, INT32)));
      return WriteNumber(out, conv, value, true);
    }
    case 'u':
      conv.Unsigned = true;
      conv.ForceSign = false;
      return WriteNumber(out, conv, conv.LongArg ? va_arg(args, UINT64) : va_arg(args, UINT32), false);
    // Differs from 'x' only in zero padding, which needs a width to show: 0x2A prints as
    // "0000002A" with "%8X" but with leading blanks with "%8x".
    case 'X': conv.ZeroPad = true; [[fallthrough]];
    case 'x':
      conv.HexRadix = true;
      conv.Unsigned = true;
      return WriteNumber(out, conv, conv.LongArg ? va_arg(args, UINT64) : va_arg(args, UINT32), false);
    case 'p':
      conv.HexRadix = true;
      conv.Unsigned = true;
      conv.ZeroPad = true;
      conv.ForceSign = false;
      conv.BlankSign = false;
      return WriteNumber(out, conv, reinterpret_cast<UINTN>(va_arg(args, const VOID*)), false);
    case 'g': return WriteGuid(out, conv, va_arg(args, const EFI_GUID*));
    case 't': return WriteTime(out, conv, va_arg(args, const EFI_TIME*));
    case 'r': return WriteStatus(out, conv, va_arg(args, EFI_STATUS));
    default: out.Put(type); return;
  }
}

// Refusal rules: nonsense sizes, a missing format or one without a NUL
// within the limit, and a missing buffer that would be written.
bool Refused(const VOID* buffer, UINTN size, UINTN mode, CharacterRun format) {
  const bool counting = (mode & CountOnly) != 0;
  if (size > kPrintMaxCharacters || format.Start == nullptr) return true;
  if (buffer == nullptr && !counting && size != 0) return true;
  // Finish stores a NUL even for empty output, so writing needs room for at least one character;
  // counting may come with size 0 and no buffer.
  if (!counting && size == 0) return true;
  for (UINTN i = 0; i < kPrintMaxCharacters; ++i) {
    if (format.At(i) == 0) return false;
  }
  return true;
}

}  // namespace

// Copies plain characters and hands each '%' sequence to ReadConversionFlags and Convert, which
// advance one shared argument cursor. Line ends are adjusted only in the format; those inside text
// arguments pass unchanged.
UINTN FormatEngine(VOID* buffer, UINTN bufferSize, UINTN mode, const VOID* format, va_list args) {
  CharacterRun fmt{static_cast<const UINT8*>(format), (mode & UnicodeFormat) != 0};
  if (Refused(buffer, bufferSize, mode, fmt)) return 0;

  // A copy, so the conversions can advance it through a reference whatever
  // va_list is on this target.
  va_list cursor;
  va_copy(cursor, args);
  Output out(buffer, bufferSize, mode);
  for (UINTN at = 0; fmt.At(at) != 0; ++at) {
    UINT16 c = fmt.At(at);
    if (c == '\n') {
      out.Put('\r');
      out.Put('\n');
      // A CR right after the LF is swallowed, so "\n\r" gives one CR LF without a stray CR.
      if (fmt.At(at + 1) == '\r') ++at;
      continue;
    }
    if (c == '\r') {
      out.Put('\r');
      // An existing CR LF is taken as a pair; handled separately, its LF would be expanded again
      // into CR CR LF.
      if (fmt.At(at + 1) == '\n') {
        out.Put('\n');
        ++at;
      }
      continue;
    }
    if (c != '%') {
      out.Put(c);
      continue;
    }
    Conversion conv;
    at = ReadConversionFlags(fmt, at + 1, conv, cursor);
    // Leaving the loop is essential: its ++at would step over the NUL and read beyond the format.
    if (fmt.At(at) == 0) break;  // '%' at the end prints nothing
    Convert(out, conv, fmt.At(at), cursor);
  }
  va_end(cursor);
  return out.Finish();
}

UINTN PrintToBuffer(VOID* buffer, UINTN bufferSize, UINTN mode, const VOID* format, ...) {
  va_list args;
  va_start(args, format);
  UINTN produced = FormatEngine(buffer, bufferSize, mode, format, args);
  va_end(args);
  return produced;
}

UINTN PrintToBufferWide(CHAR16* buffer, UINTN bufferBytes, const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  // Two bytes make one character, so an odd last byte goes unused, and fewer than 2 bytes become
  // size 0, which is refused.
  UINTN produced = FormatEngine(buffer, bufferBytes / 2, UnicodeOutput | UnicodeFormat, format, args);
  va_end(args);
  return produced;
}
