// Configuration strings (UEFI standard, "Configuration String
// Syntax"): <ConfigHdr> = GUID=<32 hex, GUID bytes in memory order>&NAME=<4
// hex per character>&PATH=<2 hex per device-path byte>; then elements
// &OFFSET=<hex>&WIDTH=<hex>[&VALUE=<hex>]. A VALUE is the field's bytes
// from the last to the first (the little-endian number written
// most-significant digit first). Strings the stand-ins produce use
// lower-case hex. The header is optional: browser results carry none.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/hii/HiiPackage.h"

// Length in characters of the header at the start of `text` (up to, not
// including, the '&' before the first element or the end), 0 when `text`
// does not start with "GUID=".
UINTN ConfigHeaderLength(const CHAR16* text);

// Parses a header. *name and *path are pool copies (caller frees); NULL
// outputs are skipped. On failure *stop points at the bad character.
[[nodiscard]] EFI_STATUS ParseConfigHeader(const CHAR16* text, EFI_GUID* guid, CHAR16** name,
                                           EFI_DEVICE_PATH_PROTOCOL** path, const CHAR16** stop);

// Writes "GUID=...&NAME=...&PATH=..." for a varstore (lower-case hex).
class WideBuilder;
void AppendConfigHeader(WideBuilder& out, const EFI_GUID& guid, const CHAR16* name,
                        const EFI_DEVICE_PATH_PROTOCOL* path);

// The config-routing BlockToConfig and ConfigToBlock, with their standard
// results; *progress always points into the caller's string. ConfigToBlock
// checks the whole response before writing anything; *blockSize is, after
// EFI_DEVICE_ERROR (block too small) or EFI_INVALID_PARAMETER with no
// block, the size needed, and after success the largest index written.
[[nodiscard]] EFI_STATUS BlockToConfigString(const CHAR16* request, const UINT8* block, UINTN blockSize,
                                             CHAR16** config, const CHAR16** progress);
[[nodiscard]] EFI_STATUS ConfigToBlockString(const CHAR16* response, UINT8* block, UINTN* blockSize,
                                             const CHAR16** progress);
