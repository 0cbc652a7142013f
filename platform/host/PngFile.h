// PNG files of 32-bit ARGB pixel squares (framebuffers, QR images), for
// tests, screenshots and decoding with outside tools. Host only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes `pixels` (width x height, row by row, 0xAARRGGBB; alpha ignored) as
// an 8-bit RGB PNG, each pixel repeated `scale` times in both directions.
// Returns false with `error` set when the file cannot be written. `level` is
// zlib's compression level (1 fastest, 9 smallest).
bool SavePng(const std::string& path, const uint32_t* pixels, uint32_t width, uint32_t height,
             uint32_t scale, std::string* error, int level = 6);

// Encodes the same image into memory.
std::vector<uint8_t> EncodePng(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t scale, int level = 6);

// Reads an 8-bit RGB or RGBA PNG without interlacing (what SavePng writes,
// and what most tools write) into 0xFFRRGGBB pixels, row by row. Returns
// false with `error` set for other formats and damaged files.
bool LoadPng(const std::string& path, std::vector<uint32_t>* pixels, uint32_t* width, uint32_t* height,
             std::string* error);
