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

#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/image/ImageRecord.h"
#include "support/Exceptions.h"
#include "uefi/Guids.h"

namespace {

using archtest::CpuDouble;
using archtest::InstallOnNewHandle;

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

Bytes FoundationImageFile() {
  const std::string path = std::string(FW_IMAGE_DIR) + "/dxe-foundation.efi";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "no " << path << "; build the firmware preset first (./test does)";
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
  const Bytes image = FoundationImageFile();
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

// The foundation's image laid out at its module HOB's pages as a previous
// phase would leave it, guarded by image protection when the processor
// driver arrives: the stubs stay executable, every writable section (the
// vector records among them) does not.
TEST(HookAfterPlacement, WithTheFoundationImageGuardedTheStubsStayExecutable) {
  const Bytes file = FoundationImageFile();
  ASSERT_GT(file.size(), 0x400u);
  const size_t pe = Le32(file, 0x3C);
  const UINT32 sizeOfImage = Le32(file, pe + 24 + 56), sizeOfHeaders = Le32(file, pe + 24 + 60);
  const std::vector<Section> sections = Sections(file);
  HostBootOptions options;
  ASSERT_LE(sizeOfImage, options.ImageBytes);
  HostBoot* self = nullptr;
  options.PrepareMachine = [&] {
    auto* base = reinterpret_cast<UINT8*>(self->ImageBase());
    std::memset(base, 0, options.ImageBytes);
    std::memcpy(base, file.data(), sizeOfHeaders);
    for (const Section& s : sections) {
      std::memcpy(base + s.VirtualAddress, file.data() + s.RawOffset, std::min(s.RawSize, s.VirtualSize));
    }
  };
  auto boot = std::make_unique<HostBoot>(options);
  self = boot.get();
  ASSERT_TRUE(boot->Boot());
  CpuDouble cpu;
  InstallOnNewHandle(EFI_CPU_ARCH_PROTOCOL_GUID, &cpu.Protocol);

  const EFI_PHYSICAL_ADDRESS base = boot->ImageBase();
  ASSERT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(FoundationImage.LoadedImage.ImageBase), base);
  ASSERT_FALSE(cpu.SetAttributes.empty()) << "the foundation's image was not guarded";
  // The protection each address ends up with: the last range that covers it.
  auto protection = [&](EFI_PHYSICAL_ADDRESS address) {
    UINT64 attributes = ~0ull;
    for (const auto& range : cpu.SetAttributes) {
      if (address >= range.Base && address - range.Base < range.Length) attributes = range.Attributes;
    }
    return attributes;
  };
  const auto* loaded = reinterpret_cast<const UINT8*>(base);
  const Bytes layout(loaded, loaded + sizeOfImage);
  UINT32 target = 0;
  size_t stubs = 0;
  for (size_t at = 0; at + 16 < layout.size() && stubs == 0; ++at) {
    if (layout[at] == 0x68 && Le32(layout, at + 1) == 0 && StubsAt(layout, at, &target)) stubs = at;
  }
  ASSERT_NE(stubs, 0u);
  for (UINTN vector : {UINTN{0}, UINTN{13}, UINTN{255}}) {
    const UINT64 attributes = protection(base + stubs + vector * kHookAfterEntryStubSize);
    EXPECT_EQ(attributes & EFI_MEMORY_XP, 0u) << "vector " << vector;
    EXPECT_NE(attributes & EFI_MEMORY_RO, 0u) << "vector " << vector;
  }
  EXPECT_EQ(protection(base + target) & EFI_MEMORY_XP, 0u) << "the common target runs too";
  size_t writable = 0;
  for (const Section& s : sections) {
    if ((s.Characteristics & 0x80000000u) == 0) continue;  // IMAGE_SCN_MEM_WRITE
    ++writable;
    EXPECT_NE(protection(base + s.VirtualAddress) & EFI_MEMORY_XP, 0u) << "a writable section stays executable";
  }
  EXPECT_GT(writable, 0u);
}

}  // namespace
