// Debug output: free text for engineers, written to the serial channels
// that the debug output configuration HOB enables.
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

inline constexpr UINTN DEBUG_INIT = 0x00000001;
inline constexpr UINTN DEBUG_WARN = 0x00000002;
inline constexpr UINTN DEBUG_INFO = 0x00000040;
inline constexpr UINTN DEBUG_DISPATCH = 0x00000080;
inline constexpr UINTN DEBUG_ERROR = 0x80000000;

// Characters of one formatted debug message, NUL included.
inline constexpr UINTN kDebugBufferCharacters = 256;

// DebugOutputFlags bits this program uses.
inline constexpr UINT8 kDebugLegacyUart = 0x02;
inline constexpr UINT8 kDebugSerialIoUart = 0x10;
inline constexpr UINT8 kDebugTraceHub = 0x20;
// The flags without a configuration HOB: serial-I/O UART and trace hub.
inline constexpr UINT8 kDefaultDebugOutputFlags = 0x30;

// Where the configuration HOB is looked for: a pointer to the image's own
// pointer to its HOB list, so a moved list is followed. Also forgets the
// cached flags (a new boot).
void DebugOutputUseHobList(VOID* const* hobList);

// Channel flags from the configuration HOB, cached once found; without the
// HOB 0x30, looked for again at the next use.
UINT8 DebugOutputFlags();
// Legacy UART speed from the same HOB (115200 without it).
UINT32 LegacyUartBaudRate();

// Programs the legacy UART at 0x3F8 unless it already runs as configured.
void LegacyUartInitialize();
// Takes the platform controller hub's serial-I/O UART out of reset and
// programs 115200 8N1.
void SerialIoUartInitialize();

// Writes NUL-terminated ASCII text to every enabled debug channel; returns
// the characters written (0 when the serial-I/O channel gave up).
UINTN DebugWrite(const char* text);
// Formats with the print engine into a 256-character buffer and writes it.
void DebugPrint(UINTN level, const char* format, ...);
void DebugVPrint(UINTN level, const char* format, va_list args);
