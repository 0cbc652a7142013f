// Decoding rendered QR images with a real decoder (zbarimg from zbar-tools),
// so the tests check the symbols a phone would read, not our own reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Saves the image as a PNG (each pixel scaled up `scale` times) and returns
// what zbarimg reads from it, without its trailing line feed; empty when it
// finds no symbol.
std::string DecodeWithZbar(const std::vector<uint32_t>& pixels, uint32_t side, uint32_t scale,
                           const std::string& name);

// Encodes `text` with the driver's encoder and renders the image.
struct RenderedQr {
  int Version = 0;
  uint32_t Side = 0;
  std::vector<uint32_t> Pixels;
};
RenderedQr EncodeAndRender(const std::string& text);
