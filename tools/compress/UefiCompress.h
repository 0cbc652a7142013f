// Compressor for the EFI 1.1 compression format (the one EFI_DECOMPRESS_PROTOCOL
// decodes): LZ77 over a 16 KiB window with hash chains and lazy matching,
// then static Huffman codes per block of up to 32768 codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace compress {

struct UefiCompressOptions {
  // Width of the position-code count in each block header: 4 is the EFI 1.1
  // format. 5 (the other variant of the algorithm) exists only so tests can
  // show that the decoder refuses it.
  unsigned positionCountBits = 4;
  // Candidates tried per position; more finds longer matches, slower.
  unsigned maxChain = 256;
};

// The 8-byte header (compressed size, uncompressed size) and the bit
// stream. Inputs of 4 GiB or more are refused with std::length_error.
std::vector<uint8_t> UefiCompress(const uint8_t* data, size_t size, const UefiCompressOptions& options = {});

}  // namespace compress
