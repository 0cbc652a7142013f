// Helpers of the volume-builder tests: build from manifest text, and an
// independent walk over raw volume bytes so checksums and layout are checked
// without the builder's own reader.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Builder.h"
#include "Manifest.h"
#include "Reader.h"

namespace fvtest {

using fvbuild::Bytes;

inline Bytes Build(const std::string& manifest, const std::string& baseDir = ".") {
  fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "test.fvm", baseDir);
  return fvbuild::BuildVolume(parsed.volume);
}

// The error message of a manifest that must not build; "" when it built.
inline std::string BuildError(const std::string& manifest) {
  try {
    Build(manifest);
  } catch (const fvbuild::Error& error) {
    return error.what();
  }
  return "";
}

inline uint32_t Le(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

struct RawFile {
  size_t offset;
  size_t headerSize;
  size_t size;
  uint8_t type;
  uint8_t attributes;
  uint8_t state;            // as stored
  bool headerOnly = false;  // under construction or header invalid: no data to check
};

// Walks the files of a volume from raw bytes: FvLength at 32, HeaderLength at
// 48, ExtHeaderOffset at 52, files 8-byte aligned, stop at an erased header.
inline std::vector<RawFile> WalkFiles(const Bytes& fv) {
  std::vector<RawFile> files;
  size_t length = Le(fv, 32, 4);
  size_t at = Le(fv, 48, 2);
  if (size_t ext = Le(fv, 52, 2); ext != 0) at = ext + Le(fv, ext + 16, 4);
  uint8_t erased = (Le(fv, 44, 4) & 0x800) ? 0xFF : 0x00;
  for (at = (at + 7) & ~size_t{7}; at + 24 <= length; at = (at + files.back().size + 7) & ~size_t{7}) {
    bool free = true;
    for (size_t i = 0; i < 24; ++i) free = free && fv[at + i] == erased;
    if (free) break;
    RawFile f{at, 24, Le(fv, at + 20, 3), fv[at + 18], fv[at + 19], fv[at + 23]};
    if (f.attributes & 0x01) {
      f.headerSize = 32;
      f.size = Le(fv, at + 24, 4) | (size_t{Le(fv, at + 28, 4)} << 32);
    }
    // A header still under construction or marked invalid is stepped over alone.
    uint8_t logical = erased ? static_cast<uint8_t>(~f.state) : f.state;
    uint8_t top = 0x80;
    while (top && !(logical & top)) top >>= 1;
    if (top == 0x01 || top == 0x20) {
      f.size = f.headerSize;
      f.headerOnly = true;
    }
    files.push_back(f);
    if (f.size < f.headerSize) break;
  }
  return files;
}

inline uint8_t ByteSum(const Bytes& b, size_t from, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + b[from + i]);
  return sum;
}

// Checks every checksum of the volume the way a reader must.
inline void ExpectChecksumsValid(const Bytes& fv) {
  uint16_t headerLength = static_cast<uint16_t>(Le(fv, 48, 2));
  uint16_t sum = 0;
  for (size_t i = 0; i < headerLength; i += 2) sum = static_cast<uint16_t>(sum + Le(fv, i, 2));
  EXPECT_EQ(sum, 0) << "volume header words must sum to 0";
  for (const RawFile& f : WalkFiles(fv)) {
    uint8_t headerSum =
        static_cast<uint8_t>(ByteSum(fv, f.offset, f.headerSize) - fv[f.offset + 23] - fv[f.offset + 17]);
    EXPECT_EQ(headerSum, 0) << "file header at " << f.offset;
    if (f.headerOnly) continue;
    uint8_t dataSum = ByteSum(fv, f.offset + f.headerSize, f.size - f.headerSize);
    if (f.attributes & 0x40) {
      EXPECT_EQ(static_cast<uint8_t>(dataSum + fv[f.offset + 17]), 0) << "file data at " << f.offset;
    } else {
      EXPECT_EQ(fv[f.offset + 17], 0xAA) << "fixed file checksum at " << f.offset;
    }
  }
}

inline Bytes GuidBytes(const char* text) {
  auto guid = fvbuild::ParseGuidText(text);
  EXPECT_TRUE(guid.has_value()) << text;
  Bytes out(16);
  std::memcpy(out.data(), &*guid, 16);
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace fvtest
