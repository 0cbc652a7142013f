// PNG files of 32-bit ARGB pixel squares (framebuffers, QR images), for
// tests, screenshots and decoding with outside tools. Host only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes `pixels` (width x height, row by row, 0xAARRGGBB; alpha ignored) as
// an 8-bit RGB PNG, each pixel repeated `scale` times in both directions.
// Returns false with `error` set when the file cannot be written.
bool SavePng(const std::string& path, const uint32_t* pixels, uint32_t width, uint32_t height,
             uint32_t scale, std::string* error);

// Encodes the same image into memory.
std::vector<uint8_t> EncodePng(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t scale);
