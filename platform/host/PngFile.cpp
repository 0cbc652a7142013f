/*
 * Converts between 32-bit pixels, with red in bits 16-23, green in 8-15 and blue in 0-7, and PNG
 * files. Writing goes through EncodePng, which enlarges, compresses and wraps the image in chunks,
 * and SavePng puts the result on disk. LoadPng goes the other way: it gathers the compressed
 * chunks, inflates them, undoes the row filters and returns opaque pixels. The two directions
 * share no state, and the reader accepts more than the writer makes: alpha channels and filtered
 * rows.
 */
#include "platform/host/PngFile.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

void PutBigEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// The length field counts the body alone, while the CRC covers type and body; `start` therefore
// marks the first type byte, after the length.
void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& body) {
  PutBigEndian(out, static_cast<uint32_t>(body.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), body.begin(), body.end());
  uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  PutBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

// `pixels` holds width * height values, row after row without padding. An empty result means that
// compression failed.
std::vector<uint8_t> EncodePng(const uint32_t* pixels, uint32_t width, uint32_t height, uint32_t scale, int level) {
  if (scale == 0) scale = 1;
  const uint32_t outWidth = width * scale;
  const uint32_t outHeight = height * scale;
  // Each row is one filter byte and three bytes per pixel: width 2 at scale 3 gives 1 + 6 * 3 =
  // 19.
  const size_t rowBytes = 1 + static_cast<size_t>(outWidth) * 3;
  std::vector<uint8_t> raw(static_cast<size_t>(outHeight) * rowBytes);
  for (uint32_t y = 0; y < outHeight; ++y) {
    uint8_t* out = raw.data() + y * rowBytes;
    *out++ = 0;  // filter: none
    // Integer division repeats source pixels: at scale 3, output rows 3 to 5 all read source row
    // 1.
    const uint32_t* row = pixels + static_cast<size_t>(y / scale) * width;
    for (uint32_t x = 0; x < outWidth; ++x) {
      const uint32_t p = row[x / scale];
      *out++ = static_cast<uint8_t>(p >> 16);
      *out++ = static_cast<uint8_t>(p >> 8);
      *out++ = static_cast<uint8_t>(p);
    }
  }
  // compressBound gives the worst-case size; compress2 then replaces packedSize with the real one,
  // and the buffer is cut to it.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK) return {};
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
             std::string* error, int level) {
  std::vector<uint8_t> png = EncodePng(pixels, width, height, scale, level);
  // A successful encoding has at least the signature, so empty can only mean failure.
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
  // fclose stands first so that the file is closed even after a short write. Buffered data may
  // reach the disk only now, so its result counts too.
  written = std::fclose(file) == 0 && written;
  if (!written && error) *error = "cannot write " + path + ": " + std::strerror(errno);
  return written;
}

namespace {

// The casts come before the shifts because a byte promoted to int could be shifted into the sign
// bit.
uint32_t GetBigEndian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Picks whichever of a, b and c is nearest to a + b - c, with ties going to a, then b. For 10, 20
// and 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes the per-row filters in place; false for an unknown filter type.
bool Unfilter(std::vector<uint8_t>& raw, uint32_t height, size_t rowBytes, size_t pixelBytes) {
  // Rows must run from top to bottom and bytes from left to right, because each byte is rebuilt
  // from neighbours that are already restored.
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = raw.data() + y * (rowBytes + 1);
    const uint8_t* above = y > 0 ? row - (rowBytes + 1) : nullptr;
    const uint8_t filter = row[0];
    uint8_t* cur = row + 1;
    for (size_t i = 0; i < rowBytes; ++i) {
      // a is the same channel of the pixel to the left, b the byte above, c the one above a;
      // neighbours outside the image count as 0.
      const int a = i >= pixelBytes ? cur[i - pixelBytes] : 0;
      const int b = above != nullptr ? above[1 + i] : 0;
      const int c = above != nullptr && i >= pixelBytes ? above[1 + i - pixelBytes] : 0;
      switch (filter) {
        case 0: break;
        case 1: cur[i] = static_cast<uint8_t>(cur[i] + a); break;
        case 2: cur[i] = static_cast<uint8_t>(cur[i] + b); break;
        // The sum is taken as int, so it does not wrap before halving: 200 and 100 average to 150.
        // Only the final addition wraps at 256.
        case 3: cur[i] = static_cast<uint8_t>(cur[i] + (a + b) / 2); break;
        case 4: cur[i] = static_cast<uint8_t>(cur[i] + Paeth(a, b, c)); break;
        default: return false;
      }
    }
  }
  return true;
}

}  // namespace

bool LoadPng(const std::string& path, std::vector<uint32_t>* pixels, uint32_t* width, uint32_t* height,
             std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return false;
  };
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail(std::strerror(errno));
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(file);
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return fail("not a PNG file");
  uint32_t w = 0, h = 0;
  size_t pixelBytes = 0;
  std::vector<uint8_t> packed;
  // A chunk takes 12 bytes besides its body: length, type and CRC. The loop condition guarantees
  // them, so the subtraction in the length check cannot wrap.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = GetBigEndian(&bytes[at]);
    if (length > bytes.size() - at - 12) return fail("truncated chunk");
    const uint8_t* type = &bytes[at + 4];
    const uint8_t* body = &bytes[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length < 13) return fail("short header");
      w = GetBigEndian(body);
      h = GetBigEndian(body + 4);
      if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[12] != 0) {
        return fail("only 8-bit RGB or RGBA without interlacing is read");
      }
      pixelBytes = body[9] == 2 ? 3 : 4;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // The image data is one zlib stream that may be split over several chunks, so the bodies are
      // joined before inflating.
      packed.insert(packed.end(), body, body + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + length;
  }
  // pixelBytes is still 0 when no IHDR was met; a zero width or height is refused here as well.
  if (pixelBytes == 0 || w == 0 || h == 0) return fail("no image header");
  const size_t rowBytes = static_cast<size_t>(w) * pixelBytes;
  std::vector<uint8_t> raw((rowBytes + 1) * h);
  uLongf rawSize = static_cast<uLongf>(raw.size());
  // Too much data makes uncompress fail, and too little shows in rawSize, so the rows must fill
  // the buffer exactly.
  if (uncompress(raw.data(), &rawSize, packed.data(), static_cast<uLong>(packed.size())) != Z_OK ||
      rawSize != raw.size()) {
    return fail("damaged image data");
  }
  if (!Unfilter(raw, h, rowBytes, pixelBytes)) return fail("unknown row filter");
  // All checks are done by now; on failure the caller's pixels, width and height stay untouched.
  pixels->resize(static_cast<size_t>(w) * h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = raw.data() + y * (rowBytes + 1) + 1;
    for (uint32_t x = 0; x < w; ++x) {
      // For RGBA files the fourth byte is skipped and alpha is set to 0xff.
      const uint8_t* p = row + x * pixelBytes;
      (*pixels)[static_cast<size_t>(y) * w + x] = 0xff000000u | static_cast<uint32_t>(p[0]) << 16 |
                                                  static_cast<uint32_t>(p[1]) << 8 | p[2];
    }
  }
  *width = w;
  *height = h;
  return true;
}
