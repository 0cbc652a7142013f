// Forms source files: IFR written as one opcode per line.
//
//   OPCODE key=value ... [{]     an opcode; a trailing '{' opens its scope
//   }                            closes the innermost scope (EFI_IFR_END)
//
// Numbers are decimal or 0x-hex, GUIDs 8-4-4-4-12, flags a '|'-separated list
// of names or a number. String ids are numbers. See README.md for every
// opcode and its keys; `hiipack --help` prints the same list.
#pragma once

#include <string>
#include <vector>

#include "Source.h"

namespace hiipack {

// The whole forms package (package header included).
std::vector<uint8_t> CompileForms(const std::string& text, const std::string& fileName);

// The opcode reference printed by --help.
const char* FormsReference();

}  // namespace hiipack
