// Readable listing of an HII package list: each package, every string of a
// string package, every opcode of a forms package (indented by scope), and
// the problems found (lengths that do not add up, unknown blocks).
#pragma once

#include <string>
#include <vector>

namespace hiipack {

// The listing; `problems` counts what is wrong with the list.
std::string DumpPackageList(const std::vector<uint8_t>& list, int* problems);

}  // namespace hiipack
