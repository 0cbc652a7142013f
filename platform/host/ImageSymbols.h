// Names the function at an address of a loaded PE image from the image's
// debug file (the full copy kept in the firmware build's images/debug/),
// for the harness's fault report. The debug file is the one whose headers
// (time stamp, entry point, code size, section table) are the loaded
// image's; the lookup runs llvm-symbolizer, then llvm-dwarfdump, on it.
#pragma once

#include <string>
#include <vector>

#include "uefi/Base.h"

// Where debug files are looked for: FW_IMAGE_SYMBOLS (folders separated by
// ':') when set, else the firmware build's debug folders.
std::vector<std::string> ImageSymbolFolders();

// The debug file of the image loaded at `base`, or "".
std::string DebugFileOfLoadedImage(UINT64 base);

// "Function (file:line)" or "Function" for `address` in the image loaded at
// `base`; "" when no debug file or no symbol is known.
std::string SymbolizeImageAddress(UINT64 base, UINT64 address);
