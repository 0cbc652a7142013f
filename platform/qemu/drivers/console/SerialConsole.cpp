// The q35 serial console: EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL and
// EFI_SIMPLE_TEXT_INPUT_PROTOCOL on the 16550 UART at 0x3F8 (115200 8N1,
// the port the debug output shares), an 80 x 25 VT100 terminal, installed
// on one handle and made the system table's console in, out and error.
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/qemu/drivers/console/Terminal.h"
#include "support/Cpu.h"
#include "support/Debug.h"
#include "support/Library.h"
#include "support/Print.h"
#include "platform/SerialLine.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

// Both directions are polled through the line status register: one bit says a received byte waits,
// another that the transmitter can take the next one.
constexpr UINT16 kUartData = 0x3F8;
constexpr UINT16 kUartLineStatus = 0x3FD;
constexpr UINT8 kDataReady = 0x01;
constexpr UINT8 kTransmitEmpty = 0x20;
constexpr INT32 kColumns = 80, kRows = 25;

// Bytes received but not yet taken as a key (an escape sequence in parts).
UINT8 Pending[8];
// Number of valid bytes at the front of Pending, 0 to 8. ReceiveAvailable appends behind them;
// TakeKey removes from the front and closes the gap.
UINTN PendingCount = 0;

// Polls until the transmitter is empty, since a byte written earlier could overwrite one still
// waiting to go out. The caller is held for that time.
void SendByte(UINT8 byte) {
  while (!(IoRead8(kUartLineStatus) & kTransmitEmpty)) CpuPause();
  IoWrite8(kUartData, byte);
}
void SendText(const char* text) {
  while (*text) SendByte(static_cast<UINT8>(*text++));
}
void SendFormatted(const char* format, UINTN a, UINTN b) {
  // The longest sequence formatted here, such as ESC[1;37;47m, has 10 characters, so 32 bytes
  // leave ample room.
  char text[32];
  PrintToBuffer(text, sizeof(text), 0, format, a, b);
  SendText(text);
}

void ReceiveAvailable() {
  // Room is checked before the UART is touched: reading the data register removes the byte there,
  // so with a full buffer the byte has to stay in the device.
  while (PendingCount < sizeof(Pending) && (IoRead8(kUartLineStatus) & kDataReady)) {
    Pending[PendingCount++] = IoRead8(kUartData);
  }
}

// One mode, number 0. The cursor position is the driver's own count, as nothing is read back from
// the terminal; code that moves the cursor must update it too.
SIMPLE_TEXT_OUTPUT_MODE OutputMode = {1, 0, static_cast<INT32>(EFI_LIGHTGRAY), 0, 0, TRUE};
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL TextOut;
EFI_SIMPLE_TEXT_INPUT_PROTOCOL TextIn;

// --- Output ------------------------------------------------------------------

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  // ESC[2J erases but does not home the cursor; ESC[H does, which makes the zeros below true.
  SendText("\x1b[2J\x1b[H");
  OutputMode.CursorColumn = 0;
  OutputMode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute) {
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  // EFI colour order (blue, green, red bits) to ANSI order (red, green, blue).
  constexpr UINT8 kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  // Example: 0x1E is foreground 14 on background 1. The bright bit is set, kAnsi[6] is 3 and
  // kAnsi[1] is 4, so ESC[1;33;44m goes out.
  const UINTN foreground = attribute & 0x0F, background = (attribute >> 4) & 0x07;
  // The form for dark colours has no code that ends bold, so without this reset a bright colour
  // set earlier would carry over.
  SendText("\x1b[0m");
  SendFormatted((foreground & EFI_BRIGHT) ? "\x1b[1;%u;%um" : "\x1b[%u;%um", 30 + kAnsi[foreground & 7],
                40 + kAnsi[background]);
  OutputMode.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN) {
  (void)SetAttribute(self, EfiTextAttribute(EFI_LIGHTGRAY, EFI_BLACK));
  // Clearing comes after the colours, because many terminals fill erased cells with the current
  // background.
  return ClearScreen(self);
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* string) {
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  bool allShown = true;
  for (; *string; ++string) {
    // A character the terminal cannot show goes out as '?' and turns the result into a warning;
    // the rest of the string is still sent. The cursor count below follows the byte sent, not the
    // original character.
    char c = TerminalCharacter(*string);
    if (c == 0) {
      allShown = false;
      c = '?';
    }
    SendByte(static_cast<UINT8>(c));
    switch (c) {
      case '\r': OutputMode.CursorColumn = 0; break;
      // On the bottom row the terminal scrolls and its cursor stays there, so the count stops at
      // 24. A line feed alone leaves the column as it is.
      case '\n': if (OutputMode.CursorRow < kRows - 1) ++OutputMode.CursorRow; break;
      case '\b': if (OutputMode.CursorColumn > 0) --OutputMode.CursorColumn; break;
      default:
        // A character written in column 79 brings the count to 80, which becomes column 0 of the
        // next row, or of row 24 again at the bottom.
        if (++OutputMode.CursorColumn == kColumns) {
          OutputMode.CursorColumn = 0;
          if (OutputMode.CursorRow < kRows - 1) ++OutputMode.CursorRow;
        }
    }
  }
  return allShown ? EFI_SUCCESS : EFI_WARN_UNKNOWN_GLYPH;
}

// Uses the same mapping as OutputString, so it succeeds for exactly the strings that OutputString
// would send without a warning.
EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* string) {
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  for (; *string; ++string) {
    if (TerminalCharacter(*string) == 0) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows) {
  // The pointers are checked before the mode, and nothing is stored through them unless both
  // checks pass.
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = kColumns;
  *rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode) {
  if (mode != 0) return EFI_UNSUPPORTED;
  // With a single mode there is nothing to switch; selecting it just leaves a cleared screen and a
  // homed cursor.
  return ClearScreen(self);
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN column, UINTN row) {
  if (column >= static_cast<UINTN>(kColumns) || row >= static_cast<UINTN>(kRows)) return EFI_UNSUPPORTED;
  // The terminal counts from 1 and takes the row first: column 0, row 24 is sent as ESC[25;1H.
  SendFormatted("\x1b[%u;%uH", row + 1, column + 1);
  OutputMode.CursorColumn = static_cast<INT32>(column);
  OutputMode.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible) {
  SendText(visible ? "\x1b[?25h" : "\x1b[?25l");
  OutputMode.CursorVisible = visible;
  return EFI_SUCCESS;
}

// Another driver's line: whole, on a line of its own. At TPL_HIGH_LEVEL no
// OutputString can run into it; one it interrupted goes on below it.
EFI_STATUS EFIAPI WriteLine(SerialLineProtocol*, const CHAR8* line) {
  if (line == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_TPL saved = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  if (OutputMode.CursorColumn != 0) SendText("\r\n");
  SendText(line);
  SendText("\r\n");
  // SendText keeps no cursor count, so the column is set here by hand; it is 0 after the closing
  // line end.
  OutputMode.CursorColumn = 0;
  if (OutputMode.CursorRow < kRows - 1) ++OutputMode.CursorRow;
  LibBootServices->RestoreTPL(saved);
  return EFI_SUCCESS;
}

SerialLineProtocol SerialLine = {WriteLine};

// --- Input -------------------------------------------------------------------

EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) {
  // Bytes still in the UART are first moved to the buffer, as far as it has room, so that they are
  // dropped with it and do not appear as keys later.
  ReceiveAvailable();
  PendingCount = 0;
  return EFI_SUCCESS;
}

// One key from the pending bytes; an incomplete escape sequence that no
// more bytes complete right now is taken as its first byte alone.
bool TakeKey(EFI_INPUT_KEY* key) {
  ReceiveAvailable();
  if (PendingCount == 0) return false;
  UINTN used = TerminalDecodeKey(Pending, PendingCount, key);
  if (used == 0) {  // only an escape sequence can be incomplete
    *key = {SCAN_ESC, CHAR_NULL};
    // Example: with 1B 5B pending, ESC is reported now and '[' stays behind as the next key.
    used = 1;
  }
  // Moves the rest to the front. With 1B 5B 41 61 pending, the up arrow uses 3 bytes, 61 moves to
  // index 0 and the count becomes 1.
  for (UINTN i = used; i < PendingCount; ++i) Pending[i - used] = Pending[i];
  PendingCount -= used;
  return true;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // WaitForKeyNotify runs at TPL_NOTIFY and appends to the same buffer; raising to that level
  // keeps it out while TakeKey shifts the bytes.
  const EFI_TPL saved = LibBootServices->RaiseTPL(TPL_NOTIFY);
  const bool taken = TakeKey(key);
  LibBootServices->RestoreTPL(saved);
  return taken ? EFI_SUCCESS : EFI_NOT_READY;
}

// The firmware calls this when the event is checked or waited for and is not yet signalled. It
// leaves the bytes in Pending, where ReadKeyStroke finds them.
VOID EFIAPI WaitForKeyNotify(EFI_EVENT event, VOID*) {
  ReceiveAvailable();
  if (PendingCount != 0) (void)LibBootServices->SignalEvent(event);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SerialConsoleEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  LegacyUartInitialize();
  TextOut = {TextReset,  OutputString, TestString,        QueryMode,    SetMode,
             SetAttribute, ClearScreen, SetCursorPosition, EnableCursor, &OutputMode};
  TextIn = {InputReset, ReadKeyStroke, nullptr};
  // The event has to exist before the protocol is installed, because callers may take WaitForKey
  // from it at once. If creation fails, nothing is installed.
  EFI_STATUS status =
      LibBootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, &TextIn.WaitForKey);
  if (EFI_ERROR(status)) return status;
  // A null handle makes the install call create a new one, which the system table then names for
  // input, output and errors.
  EFI_HANDLE handle = nullptr;
  status = LibBootServices->InstallMultipleProtocolInterfaces(
      &handle, &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &TextOut, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &TextIn,
      &SerialLineProtocolGuid, &SerialLine, nullptr);
  if (!EFI_ERROR(status)) {
    // The system table is changed only after the install succeeded, so it never points to a
    // console whose protocols are not in the database.
    systemTable->ConsoleOutHandle = handle;
    systemTable->ConOut = &TextOut;
    systemTable->StandardErrorHandle = handle;
    systemTable->StdErr = &TextOut;
    systemTable->ConsoleInHandle = handle;
    systemTable->ConIn = &TextIn;
    if (LibBootServices->CalculateCrc32 != nullptr) {
      // The new console fields make the old checksum stale. The CRC is defined with its own field
      // taken as zero, so the field is cleared before the table is summed.
      systemTable->Hdr.CRC32 = 0;
      UINT32 crc = 0;
      if (!EFI_ERROR(LibBootServices->CalculateCrc32(systemTable, systemTable->Hdr.HeaderSize, &crc))) {
        systemTable->Hdr.CRC32 = crc;
      }
    }
  }
  DebugPrint(DEBUG_INFO, "q35 console: text in and out on the UART at 0x3F8, 80 x 25: %r\n", status);
  return status;
}
