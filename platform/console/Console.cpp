// Console in and out: the simple text output and input protocols on the
// terminal. Output is UCS-2 turned into UTF-8 with ANSI escape sequences
// for attributes, clearing and the cursor; input decodes the terminal's
// key sequences into UEFI keys. On the emulator the bytes go through the
// host services; elsewhere through the legacy UART at 0x3F8.
#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "support/Cpu.h"
#include "support/Print.h"
#include "uefi/Guids.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

constexpr UINT16 kUart = 0x3F8;
constexpr UINTN kColumns = 80, kRows = 25;

// --- Bytes to and from the terminal -------------------------------------

void WriteBytes(const char* bytes, UINTN count) {
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) {
    (void)host->WriteTerminal(bytes, count);
    return;
  }
  for (UINTN i = 0; i < count; ++i) {
    // Bit 5 of the line status register says the transmitter can take a byte. The wait is bounded
    // so that a port which never reports ready cannot hang the boot; the byte is then written
    // anyway.
    for (unsigned spin = 0; spin < 100000 && (IoRead8(kUart + 5) & 0x20) == 0; ++spin) CpuPause();
    IoWrite8(kUart, static_cast<UINT8>(bytes[i]));
  }
}

void WriteText(const char* text) {
  UINTN length = 0;
  while (text[length] != 0) ++length;
  WriteBytes(text, length);
}

// Never waits for input: false means no byte was available, and any error from the host counts as
// that too.
bool ReadByte(UINT8* byte) {
  if (HOST_SERVICES_PROTOCOL* host = HostServices()) return !EFI_ERROR(host->ReadTerminal(byte));
  // Bit 0 of the line status register is set when a received byte is waiting.
  if ((IoRead8(kUart + 5) & 0x01) == 0) return false;
  *byte = IoRead8(kUart);
  return true;
}

// --- Output ----------------------------------------------------------------

SIMPLE_TEXT_OUTPUT_MODE OutMode = {1, 0, static_cast<INT32>(EfiTextAttribute(EFI_LIGHTGRAY, EFI_BLACK)), 0, 0, TRUE};

// UEFI colour numbers to ANSI ones (blue and red swap places).
constexpr UINT8 kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// Follows the terminal's cursor in OutMode by calculation, since the terminal is never asked for
// its position. A line feed changes only the row, so text needs a carriage return as well to start
// at column 0.
void Advance(CHAR16 c) {
  if (c == u'\r') {
    OutMode.CursorColumn = 0;
  } else if (c == u'\n') {
    if (OutMode.CursorRow + 1 < static_cast<INT32>(kRows)) ++OutMode.CursorRow;
  } else if (c == u'\b') {
    if (OutMode.CursorColumn > 0) --OutMode.CursorColumn;
  } else if (++OutMode.CursorColumn >= static_cast<INT32>(kColumns)) {
    // A character printed in column 79 moves the record to column 0 of the next row. On row 24 the
    // row stays put, as the screen scrolls instead.
    OutMode.CursorColumn = 0;
    if (OutMode.CursorRow + 1 < static_cast<INT32>(kRows)) ++OutMode.CursorRow;
  }
}

// Appends the UTF-8 form of `c` (a lone surrogate becomes U+FFFD).
UINTN EncodeUtf8(CHAR16 c, char* out) {
  UINT32 code = c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  // U+20AC becomes E2 82 AC: the top 4 bits, then two groups of 6. A 16-bit character never needs
  // a fourth byte.
  out[0] = static_cast<char>(0xE0 | (code >> 12));
  out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (code & 0x3F));
  return 3;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* string) {
  if (string == nullptr) return EFI_INVALID_PARAMETER;
  char buffer[256];
  UINTN used = 0;
  for (const CHAR16* c = string; *c != 0; ++c) {
    // Three bytes is the longest encoding, so flushing when fewer than three are free keeps
    // EncodeUtf8 inside the buffer and never splits a character between writes.
    if (used + 3 > sizeof(buffer)) {
      WriteBytes(buffer, used);
      used = 0;
    }
    used += EncodeUtf8(*c, buffer + used);
    Advance(*c);
  }
  WriteBytes(buffer, used);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* string) {
  // Any string passes, because EncodeUtf8 has an output form for every CHAR16 value.
  return string == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows) {
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = kColumns;
  *rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute) {
  // Bits 0 to 3 hold the foreground with its bright bit, and bits 4 to 6 the background; anything
  // higher is refused. For example, 0x1F (white on blue) sends "0;1;37;44": colour 7 stays 7, and
  // blue goes from 1 to 4.
  if ((attribute & ~0x7Full) != 0) return EFI_UNSUPPORTED;
  OutMode.Attribute = static_cast<INT32>(attribute);
  char text[32];
  const unsigned foreground = kAnsiColour[attribute & 7], background = kAnsiColour[(attribute >> 4) & 7];
  // Bright foregrounds are shown bold; the rest in the normal weight.
  PrintToBuffer(text, sizeof(text), 0, (attribute & EFI_BRIGHT) != 0 ? "\x1b[0;1;%u;%um" : "\x1b[0;%u;%um",
                30 + foreground, 40 + background);
  WriteText(text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN column, UINTN row) {
  if (column >= kColumns || row >= kRows) return EFI_UNSUPPORTED;
  char text[32];
  // ANSI positions count from 1 with the row first, so column 0, row 0 is sent as "1;1".
  PrintToBuffer(text, sizeof(text), 0, "\x1b[%u;%uH", static_cast<UINT32>(row + 1), static_cast<UINT32>(column + 1));
  WriteText(text);
  OutMode.CursorColumn = static_cast<INT32>(column);
  OutMode.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  // Erasing with 2J does not home the cursor; the H sequence does, which keeps the terminal in
  // step with the zeros stored below.
  WriteText("\x1b[2J\x1b[H");
  OutMode.CursorColumn = 0;
  OutMode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible) {
  WriteText(visible ? "\x1b[?25h" : "\x1b[?25l");
  OutMode.CursorVisible = visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode) {
  if (mode != 0) return EFI_UNSUPPORTED;
  OutMode.Mode = 0;
  return ClearScreen(self);
}

EFI_STATUS EFIAPI ResetOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN) {
  (void)SetAttribute(self, EfiTextAttribute(EFI_LIGHTGRAY, EFI_BLACK));
  // The attribute is set before SetMode clears the screen, so terminals that erase with the
  // current background colour use black.
  return SetMode(self, 0);
}

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut = {&ResetOutput, &OutputString, &TestString,        &QueryMode,
                                          &SetMode,     &SetAttribute, &ClearScreen,       &SetCursorPosition,
                                          &EnableCursor, &OutMode};

// --- Input -------------------------------------------------------------------

// Bytes read from the terminal but not yet made into a key. Guarded by
// TPL_NOTIFY (WaitForKey's notify function reads too).
UINT8 Pending[8];
// The bytes in use are Pending[0] to Pending[PendingCount - 1], oldest first.
UINTN PendingCount = 0;

bool FillPending() {
  UINT8 byte = 0;
  // The room check must come before ReadByte, or a byte taken from the terminal with the buffer
  // full would be lost.
  if (PendingCount >= sizeof(Pending) || !ReadByte(&byte)) return false;
  Pending[PendingCount++] = byte;
  return true;
}

// Drops the oldest bytes and moves the rest to the front. `count` must not exceed PendingCount, or
// the subtraction wraps; DecodeKey passes only bytes it has already seen.
void Consume(UINTN count) {
  for (UINTN i = count; i < PendingCount; ++i) Pending[i - count] = Pending[i];
  PendingCount -= count;
}

struct Sequence {
  const char* Bytes;  // after ESC
  UINT16 Scan;
};
// No entry is the beginning of another, so the order does not matter and the first full match is
// final. Keep that true when adding keys, and keep ESC plus the sequence within the size of
// Pending; the longest now takes 5 of its 8 bytes.
constexpr Sequence kSequences[] = {
    {"[A", SCAN_UP},      {"[B", SCAN_DOWN},    {"[C", SCAN_RIGHT},   {"[D", SCAN_LEFT},    {"[H", SCAN_HOME},
    {"[F", SCAN_END},     {"OH", SCAN_HOME},    {"OF", SCAN_END},     {"[2~", SCAN_INSERT}, {"[3~", SCAN_DELETE},
    {"[5~", SCAN_PAGE_UP}, {"[6~", SCAN_PAGE_DOWN}, {"OP", SCAN_F1},  {"OQ", SCAN_F2},      {"OR", SCAN_F3},
    {"OS", SCAN_F4},      {"[15~", SCAN_F5},    {"[17~", SCAN_F6},    {"[18~", SCAN_F7},    {"[19~", SCAN_F8},
    {"[20~", SCAN_F9},    {"[21~", SCAN_F10},   {"[1~", SCAN_HOME},   {"[4~", SCAN_END},
};

// 1 when the pending bytes after ESC are `sequence`, 0 when they cannot
// become it, -1 when more bytes are needed to tell.
int Matches(const char* sequence) {
  UINTN i = 0;
  for (; sequence[i] != 0; ++i) {
    // Index 0 holds the ESC, hence the offset of 1. With ESC [ 1 pending, "[1~" and "[15~" give -1
    // while "[A" gives 0.
    if (1 + i >= PendingCount) return -1;
    if (Pending[1 + i] != static_cast<UINT8>(sequence[i])) return 0;
  }
  return 1;
}

// Basic algorithm: ESC starts a sequence; bytes are read while some known
// sequence can still match. A lone ESC (nothing follows at once) is the
// Escape key.
bool DecodeKey(EFI_INPUT_KEY* key) {
  if (PendingCount == 0 && !FillPending()) return false;
  if (Pending[0] != 0x1B) {
    // Saved before Consume shifts the buffer. DEL, which many terminals send for the Backspace
    // key, becomes a backspace, and a line feed becomes the carriage return that UEFI uses for
    // Enter.
    UINT8 byte = Pending[0];
    Consume(1);
    *key = {SCAN_NULL, static_cast<CHAR16>(byte == 0x7F ? CHAR_BACKSPACE : (byte == '\n' ? CHAR_CARRIAGE_RETURN : byte))};
    return true;
  }
  // Each pass tests all sequences against the pending bytes, then reads one more if any is still
  // open. For ESC [ 1 5 ~ the fifth byte completes F5, and all five are consumed.
  for (;;) {
    bool open = false;
    for (const Sequence& s : kSequences) {
      const int match = Matches(s.Bytes);
      if (match == 1) {
        UINTN length = 0;
        while (s.Bytes[length] != 0) ++length;
        Consume(1 + length);
        *key = {s.Scan, CHAR_NULL};
        return true;
      }
      if (match == -1) open = true;
    }
    if (!open || !FillPending()) break;
  }
  // Only the ESC is removed. Bytes read after it stay pending and are decoded by later calls, so
  // ESC followed by x gives Escape and then x.
  Consume(1);
  *key = {SCAN_ESC, CHAR_NULL};
  return true;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // Held for the whole decode, because OnWaitForKey also appends to Pending.
  ScopedTpl guard;
  return DecodeKey(key) ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI ResetInput(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) {
  ScopedTpl guard;
  PendingCount = 0;
  return EFI_SUCCESS;
}

EFI_SIMPLE_TEXT_INPUT_PROTOCOL ConIn = {&ResetInput, &ReadKeyStroke, nullptr};

VOID EFIAPI OnWaitForKey(EFI_EVENT event, VOID*) {
  // A byte read for this check is kept in Pending, so polling loses no input. One pending byte is
  // enough to signal, since DecodeKey always makes a key from it.
  if (PendingCount > 0 || FillPending()) (void)LibBootServices->SignalEvent(event);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ConsoleEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  PendingCount = 0;
  // The event is created before the protocols are installed, so nobody can find ConIn with
  // WaitForKey still null.
  EFI_STATUS status =
      LibBootServices->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &OnWaitForKey, nullptr, &ConIn.WaitForKey);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  EFI_GUID out = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
  EFI_GUID in = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
  status = LibBootServices->InstallMultipleProtocolInterfaces(&handle, &out, &ConOut, &in, &ConIn, nullptr);
  if (EFI_ERROR(status)) return status;
  systemTable->ConOut = &ConOut;
  systemTable->ConsoleOutHandle = handle;
  systemTable->StdErr = &ConOut;
  systemTable->StandardErrorHandle = handle;
  systemTable->ConIn = &ConIn;
  systemTable->ConsoleInHandle = handle;
  // The header's CRC covers the whole system table, so it must be recomputed after the last
  // console field changes.
  RefreshTableCrc(&systemTable->Hdr);
  return EFI_SUCCESS;
}
