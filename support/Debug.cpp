// Debug output through the legacy UART at 0x3F8, formatted by the print
// engine.
#include "support/Debug.h"

#include "support/Cpu.h"
#include "support/Print.h"

namespace {
constexpr UINT16 kUartBase = 0x3F8;
constexpr UINT16 kLineStatus = 5;
constexpr UINT8 kTransmitEmpty = 0x20;

void UartPutByte(char c) {
  // Bounded wait: a missing UART must not hang start-up.
  for (unsigned spins = 0; spins < 100000 && !(IoRead8(kUartBase + kLineStatus) & kTransmitEmpty); ++spins) CpuPause();
  IoWrite8(kUartBase, static_cast<UINT8>(c));
}

}  // namespace

UINTN DebugWrite(const char* text) {
  UINTN length = 0;
  for (; text[length] != '\0'; ++length) UartPutByte(text[length]);
  return length;
}

void DebugVPrint(UINTN level, const char* format, va_list args) {
  char buffer[kDebugBufferCharacters];
  if (FormatEngine(buffer, kDebugBufferCharacters, 0, format, args) == 0) return;
  DebugWrite(buffer);
}

void DebugPrint(UINTN level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugVPrint(level, format, args);
  va_end(args);
}
