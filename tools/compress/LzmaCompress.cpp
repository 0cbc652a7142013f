/*
 * Encodes a buffer with liblzma's raw encoder behind a header written by hand, because the raw
 * encoder writes none.
 */
#include "LzmaCompress.h"

#include <lzma.h>

#include <stdexcept>
#include <string>

namespace compress {

std::vector<uint8_t> LzmaCompress(const uint8_t* data, size_t size, uint32_t preset) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, preset)) throw std::runtime_error("liblzma has no preset " + std::to_string(preset));
  // Smallest power of two that covers the input, stopping at the preset's size: 10000 bytes give
  // 16384.
  uint32_t dictionary = 4096;
  while (dictionary < size && dictionary < options.dict_size) dictionary <<= 1;
  if (dictionary < options.dict_size) options.dict_size = dictionary;
  options.ext_flags = 0;  // no end marker: the header says where the data ends
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};

  std::vector<uint8_t> out(13 + size + size / 2 + 4096);
  // Packs three settings into one byte: lc 3, lp 0 and pb 2 give (10 + 0) * 9 + 3 = 93.
  out[0] = static_cast<uint8_t>((options.pb * 5 + options.lp) * 9 + options.lc);
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<uint8_t>(options.dict_size >> (8 * i));
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i));
  size_t position = 13;
  // The encoder appends from position and moves it past what it wrote, so it ends as the total
  // length, header included.
  lzma_ret result = lzma_raw_buffer_encode(filters, nullptr, data, size, out.data(), &position, out.size());
  if (result != LZMA_OK) throw std::runtime_error("liblzma could not encode (error " + std::to_string(result) + ")");
  out.resize(position);
  return out;
}

}  // namespace compress
