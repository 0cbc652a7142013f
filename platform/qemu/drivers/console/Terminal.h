// What the q35 serial console sends and understands, apart from the port:
// the character each UCS-2 code point becomes on an ASCII terminal, and the
// key a received byte sequence stands for (VT100 cursor and ESC keys).
#pragma once

#include "uefi/protocol/SimpleTextIn.h"

// The ASCII byte a character is sent as (box-drawing and block characters
// approximated), or 0 when the terminal cannot show it.
char TerminalCharacter(CHAR16 c);

// Decodes one key from `bytes` (count available); returns the bytes used
// (0 when more are needed to decide, which callers resolve by taking the
// first byte alone).
UINTN TerminalDecodeKey(const UINT8* bytes, UINTN count, EFI_INPUT_KEY* key);
