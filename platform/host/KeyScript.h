// Key scripts for the emulator's terminal: the form browser's script
// format (blank- or comma-separated names "up down left right enter esc f9
// f10 + - space backspace", or "text:abc" for typed characters) turned into
// the bytes a terminal sends for those keys, so the console driver decodes
// them as it decodes typing. Host-only code.
#pragma once

#include <string>

namespace hostglue {

// The terminal bytes of `script`; false with the unknown word in *error.
bool KeyScriptToTerminalBytes(const std::string& script, std::string* bytes, std::string* error);
// The same for the script in the file `path` (--keys).
bool ReadKeyScriptFile(const std::string& path, std::string* bytes, std::string* error);

}  // namespace hostglue
