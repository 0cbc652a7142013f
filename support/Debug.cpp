// Debug output through the legacy UART at 0x3F8.
//
// The formatter here understands the subset the foundation's start-up
// messages use (%a %d %u %x %X %p with an optional width, '0' flag and 'l'
// prefix); the full print engine replaces it.
#include "support/Debug.h"

#include "support/Cpu.h"

namespace {
constexpr UINT16 kUartBase = 0x3F8;
constexpr UINT16 kLineStatus = 5;
constexpr UINT8 kTransmitEmpty = 0x20;

void UartPutByte(char c) {
  // Bounded wait: a missing UART must not hang start-up.
  for (unsigned spins = 0; spins < 100000 && !(IoRead8(kUartBase + kLineStatus) & kTransmitEmpty); ++spins) CpuPause();
  IoWrite8(kUartBase, static_cast<UINT8>(c));
}

struct Sink {
  char Buffer[256];
  UINTN Used = 0;
  void Put(char c) {
    if (Used == sizeof(Buffer)) Flush();
    Buffer[Used++] = c;
  }
  void Flush() {
    DebugWrite(Buffer, Used);
    Used = 0;
  }
};

void PutNumber(Sink& out, UINT64 value, unsigned base, bool upper, unsigned width, char pad, bool negative) {
  char digits[24];
  unsigned n = 0;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    digits[n++] = set[value % base];
    value /= base;
  } while (value != 0);
  if (negative) digits[n++] = '-';
  for (unsigned i = n; i < width; ++i) out.Put(pad);
  while (n > 0) out.Put(digits[--n]);
}
}  // namespace

void DebugWrite(const char* text, UINTN length) {
  for (UINTN i = 0; i < length; ++i) {
    if (text[i] == '\n') UartPutByte('\r');
    UartPutByte(text[i]);
  }
}

void DebugVPrint(UINTN level, const char* format, va_list args) {
  Sink out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    char pad = ' ';
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    unsigned width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<unsigned>(*p++ - '0');
    bool isLong = false;
    if (*p == 'l') {
      isLong = true;
      ++p;
    }
    switch (*p) {
      case 'a': {
        const char* s = va_arg(args, const char*);
        for (s = s ? s : "(null)"; *s; ++s) out.Put(*s);
        break;
      }
      case 'd': {
        INT64 v = isLong ? va_arg(args, INT64) : va_arg(args, int);
        PutNumber(out, v < 0 ? static_cast<UINT64>(-v) : static_cast<UINT64>(v), 10, false, width, pad, v < 0);
        break;
      }
      case 'u': PutNumber(out, isLong ? va_arg(args, UINT64) : va_arg(args, unsigned), 10, false, width, pad, false); break;
      case 'x':
      case 'X':
        PutNumber(out, isLong ? va_arg(args, UINT64) : va_arg(args, unsigned), 16, *p == 'X', width, pad, false);
        break;
      case 'p': PutNumber(out, reinterpret_cast<UINTN>(va_arg(args, void*)), 16, false, 16, '0', false); break;
      case '%': out.Put('%'); break;
      case '\0': --p; break;
      default: out.Put('%'); out.Put(*p); break;
    }
  }
  out.Flush();
}

void DebugPrint(UINTN level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugVPrint(level, format, args);
  va_end(args);
}
