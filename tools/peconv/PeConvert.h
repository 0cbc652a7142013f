// Image conversions for firmware volumes: PE32/PE32+ to TE (terse
// executable, PI standard), and moving a CodeView payload out of the
// sections (as some linkers store it) for loader testing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace peconv {

using Bytes = std::vector<uint8_t>;

// Every refusal says what is wrong with the input and what to do.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The TE form of a PE image. The headers before the section table are
// replaced by the 40-byte TE header, and every section is laid out at its
// RVA (less the TE adjustment), so a file offset and its RVA differ by
// exactly the adjustment, as TE loaders expect. Relocations, the debug
// directory and the image base are kept.
Bytes PeToTe(const Bytes& pe);

// The same image with its first CodeView payload copied to the end of the
// file and its debug entry pointing there only (AddressOfRawData 0).
Bytes DetachCodeView(const Bytes& pe);

}  // namespace peconv
