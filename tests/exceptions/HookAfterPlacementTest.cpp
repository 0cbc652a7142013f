// Where the firmware image keeps the code a HOOK_AFTER first entry returns
// into: the 256 hook-after stubs must lie in a section that image
// protection keeps executable (executable and not writable), since every
// other part of the image, the vector records included, becomes
// non-executable once the foundation's image is protected.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/Exceptions.h"

namespace {

using Bytes = std::vector<UINT8>;

UINT32 Le32(const Bytes& b, size_t at) {
  UINT32 v;
  std::memcpy(&v, &b[at], sizeof(v));
  return v;
}
UINT16 Le16(const Bytes& b, size_t at) { return static_cast<UINT16>(b[at] | b[at + 1] << 8); }

struct Section {
  UINT32 VirtualAddress, VirtualSize, RawOffset, RawSize, Characteristics;
};

std::vector<Section> Sections(const Bytes& image) {
  const size_t pe = Le32(image, 0x3C);
  const UINT16 count = Le16(image, pe + 6);
  const size_t table = pe + 24 + Le16(image, pe + 20);
  std::vector<Section> sections;
  for (UINT16 i = 0; i < count; ++i) {
    const size_t at = table + 40 * i;
    sections.push_back({Le32(image, at + 12), Le32(image, at + 8), Le32(image, at + 20), Le32(image, at + 16),
                        Le32(image, at + 36)});
  }
  return sections;
}

// The stubs as the firmware lays them out: push n (imm32); jmp rel32 to one
// common target; int3 padding to 16 bytes.
bool StubsAt(const Bytes& image, size_t at, UINT32* firstTarget) {
  if (at + kExceptionVectorCount * kHookAfterEntryStubSize > image.size()) return false;
  for (UINT32 n = 0; n < kExceptionVectorCount; ++n) {
    const size_t stub = at + n * kHookAfterEntryStubSize;
    if (image[stub] != 0x68 || Le32(image, stub + 1) != n || image[stub + 5] != 0xE9) return false;
    for (size_t pad = 10; pad < kHookAfterEntryStubSize; ++pad) {
      if (image[stub + pad] != 0xCC) return false;
    }
    // Same target from every stub: the offset shrinks by a stub per vector.
    const UINT32 target = static_cast<UINT32>(stub + 10 + static_cast<INT32>(Le32(image, stub + 6)));
    if (n == 0) *firstTarget = target;
    if (target != *firstTarget) return false;
  }
  return true;
}

TEST(HookAfterPlacement, TheStubsLieInASectionProtectionKeepsExecutable) {
  const std::string path = std::string(FW_IMAGE_DIR) + "/dxe-foundation.efi";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no " << path << "; build the firmware preset first (./test does)";
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(image.size(), 0x400u);
  ASSERT_EQ(image[0], 'M');

  std::vector<size_t> found;
  UINT32 target = 0;
  for (size_t at = 0; at + 16 < image.size(); ++at) {
    if (image[at] == 0x68 && Le32(image, at + 1) == 0 && StubsAt(image, at, &target)) found.push_back(at);
  }
  ASSERT_EQ(found.size(), 1u) << "the 256 hook-after stubs, once";
  const size_t stubs = found[0];
  bool placed = false;
  for (const Section& section : Sections(image)) {
    if (stubs < section.RawOffset || stubs >= section.RawOffset + section.RawSize) continue;
    placed = true;
    // The code-section rule of image protection: executable, not writable.
    EXPECT_EQ(section.Characteristics & 0xA0000000u, 0x20000000u);
    EXPECT_LE(stubs + kExceptionVectorCount * kHookAfterEntryStubSize, section.RawOffset + section.RawSize);
    EXPECT_GE(target, section.RawOffset) << "the common target lies in the same code";
    EXPECT_LT(target, section.RawOffset + section.RawSize);
  }
  EXPECT_TRUE(placed);
}

}  // namespace
