// LZMA1 streams with the 13-byte header of the stand-alone format, made by
// liblzma's encoder, for LZMA GUID-defined sections. The header carries the
// real uncompressed size and the stream has no end marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace compress {

// `preset` is liblzma's 0..9; the dictionary is cut to the input size
// (at least 4 KiB) since nothing reaches further back. Throws
// std::runtime_error when liblzma fails.
std::vector<uint8_t> LzmaCompress(const uint8_t* data, size_t size, uint32_t preset = 9);

}  // namespace compress
