// Dependency-expression compiler: a readable infix expression to the PI
// postfix opcodes, and the reverse for the dumper.
//
//   expression := BEFORE guid | AFTER guid | [SOR] [or-expr]   (optional END)
//   or-expr    := and-expr {OR and-expr}
//   and-expr   := unary {AND unary}
//   unary      := NOT unary | TRUE | FALSE | [PUSH] guid | ( or-expr )
//
// guid is the 8-4-4-4-12 text form or a name known to GuidNames.
#pragma once

#include <string>
#include <string_view>

#include "Guid.h"
#include "Model.h"

namespace fvbuild {

Bytes CompileDepex(std::string_view expression, const GuidNames& names, const Location& where);

// Infix text of a depex body; a body that is not a well-formed program is
// shown opcode by opcode with what is wrong with it.
std::string DescribeDepex(const uint8_t* data, size_t size, const GuidNames& names);

}  // namespace fvbuild
