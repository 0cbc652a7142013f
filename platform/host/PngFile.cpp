#include "platform/host/PngFile.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& body) {
  PutBigEndian(out, static_cast<uint32_t>(body.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  PutBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::vector<uint8_t> EncodePng(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t scale) {
  if (scale == 0) scale = 1;
  const uint32_t outWidth = width * scale;
  const uint32_t outHeight = height * scale;
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(outHeight) * (1 + outWidth * 3));
  for (uint32_t y = 0; y < outHeight; ++y) {
    raw.push_back(0);  // filter: none
    const uint32_t* row = pixels + static_cast<size_t>(y / scale) * width;
    for (uint32_t x = 0; x < outWidth; ++x) {
      uint32_t p = row[x / scale];
      raw.push_back(static_cast<uint8_t>(p >> 16));
      raw.push_back(static_cast<uint8_t>(p >> 8));
      raw.push_back(static_cast<uint8_t>(p));
    }
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) return {};
  packed.resize(packedSize);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBigEndian(header, outWidth);
  PutBigEndian(header, outHeight);
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB, deflate, no filter, no interlace
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", packed);
  PutChunk(out, "IEND", {});
  return out;
}

bool SavePng(const std::string& path, const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t scale,
             std::string* error) {
  std::vector<uint8_t> png = EncodePng(pixels, width, height, scale);
  if (png.empty()) {
    if (error) *error = "PNG compression failed for " + path;
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  written = std::fclose(file) == 0 && written;
  if (!written && error) *error = "cannot write " + path + ": " + std::strerror(errno);
  return written;
}
