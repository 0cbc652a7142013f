// The q35 pre-DXE phase's host-testable parts: the RAM it describes from
// QEMU's e820 entries, and the search for the foundation in the flash volume.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Builder.h"
#include "Manifest.h"
#include "platform/qemu/predxe/FlashVolume.h"
#include "platform/qemu/predxe/MemoryPlan.h"

// Found by the test macros through the argument type.
bool operator==(const RamRange& a, const RamRange& b) { return a.Base == b.Base && a.Length == b.Length; }

namespace {

constexpr UINT64 k4G = 0x100000000ull;

// Gives the planner a full-size array and then shrinks it to the returned count, so the size
// checked by the tests is the number of ranges reported. The limit of mapped memory is 4 GiB
// throughout.
std::vector<RamRange> Plan(const std::vector<E820Entry>& entries, UINTN capacity = 16) {
  std::vector<RamRange> out(capacity);
  out.resize(PlanRamRanges(entries.data(), entries.size(), k4G, out.data(), capacity));
  return out;
}

TEST(RamPlan, QemuLowRamLosesTheLegacyHole) {
  // QEMU reports low RAM as one entry from 0; 0xA0000-0xFFFFF is VGA and ROM.
  const auto ranges = Plan({{0, 0x10000000, kE820Ram}});
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (RamRange{0, 0xA0000}));
  // The length is the entry's end less the new start: 256 MiB minus the first 1 MiB.
  EXPECT_EQ(ranges[1], (RamRange{0x100000, 0x10000000 - 0x100000}));
}

TEST(RamPlan, ReservedEntriesAndRamBeyondTheMappedLimitAreLeftOut) {
  // Type 2 is a reserved e820 entry. The third entry would end at 0x110000000, so cutting it at 4
  // GiB leaves 0x10000000 bytes, and the last one starts at the limit and has nothing left.
  const auto ranges = Plan({{0x100000, 0x7FF00000, kE820Ram},
                            {0xFEFFC000, 0x4000, 2},
                            {0xF0000000, 0x20000000, kE820Ram},  // crosses 4 GiB: cut there
                            {k4G, 0x40000000, kE820Ram}});
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], (RamRange{0x100000, 0x7FF00000}));
  EXPECT_EQ(ranges[1], (RamRange{0xF0000000, 0x10000000}));
}

TEST(RamPlan, RangesShrinkToWholePagesAndEmptyOnesVanish) {
  // The start rounds up and the end rounds down, so no page is only partly RAM. The first entry
  // ends at 0x203123, which becomes 0x203000. For the third, the end 0x300FFF rounds down to its
  // own start and the range is empty.
  const auto ranges = Plan({{0x200123, 0x3000, kE820Ram},   // whole pages 0x201000-0x203000
                            {0xB0000, 0x10000, kE820Ram},    // inside the legacy hole
                            {0x300000, 0xFFF, kE820Ram},     // less than a page
                            {0x400000, 0, kE820Ram}});
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], (RamRange{0x201000, 0x2000}));
}

TEST(RamPlan, ALengthThatWrapsEndsAtTheMappedLimit) {
  // Base plus length wraps to 0x7FFFFFFF, below the base. Treated as an ordinary end it would make
  // the range vanish; the expected range reaches up to 4 GiB instead.
  const auto ranges = Plan({{0x80000000, ~0ull, kE820Ram}});
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0], (RamRange{0x80000000, 0x80000000}));
}

TEST(RamPlan, NoMoreRangesThanTheCapacity) {
  // The first entry alone fills both places because the legacy hole cuts it in two. The second
  // entry must be dropped and not written past the array.
  const auto ranges = Plan({{0, 0x10000000, kE820Ram}, {0x20000000, 0x1000000, kE820Ram}}, 2);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[1].Base, 0x100000u);
}

TEST(RamPlan, RangeHoldingFindsTheRangeOfAnAddress) {
  // Ranges include their base but not their end: 0x9FFFF is the last address of the first, while
  // 0xA0000 and 0x10000000 are each one past an end.
  const std::vector<RamRange> ranges = {{0, 0xA0000}, {0x100000, 0xFF00000}};
  EXPECT_EQ(RangeHolding(ranges.data(), ranges.size(), 0x200000), &ranges[1]);
  EXPECT_EQ(RangeHolding(ranges.data(), ranges.size(), 0x9FFFF), &ranges[0]);
  EXPECT_EQ(RangeHolding(ranges.data(), ranges.size(), 0xA0000), nullptr);
  EXPECT_EQ(RangeHolding(ranges.data(), ranges.size(), 0x10000000), nullptr);
}

// Builds the volume from manifest text, so the search runs on the complete bytes of a flash volume
// and each test states only what it needs.
std::vector<UINT8> Volume(const std::string& text) {
  return fvbuild::BuildVolume(fvbuild::ParseManifest(text, "inline.fvm", ".").volume);
}

// A stand-in PE32 section body: the search returns the section's data, it
// does not look inside.
const std::string kCoreBody = "MZ-foundation-image";

std::string CoreFile(const std::string& extra = "") {
  return "file dxe-core 3f1c9a62-8d4e-4b7a-b5c1-2e9f0d8a7b64\n" + extra +
         "  section ui \"core\"\n  section pe32 text \"" + kCoreBody + "\"\n";
}

// The same GUID as in CoreFile, and the two must change together. The last eight bytes follow the
// text in order, while the first three fields are numbers.
constexpr EFI_GUID kCoreName = {0x3f1c9a62, 0x8d4e, 0x4b7a, {0xb5, 0xc1, 0x2e, 0x9f, 0x0d, 0x8a, 0x7b, 0x64}};

std::string Found(const DxeCoreImage& core) {
  // Uses ImageSize as the length, so comparing with kCoreBody also fails if the size counts a
  // section header or padding.
  return std::string(reinterpret_cast<const char*>(core.Image), core.ImageSize);
}

TEST(FlashVolume, FindsTheDxeCoreFileAfterOtherFiles) {
  // The driver comes first and has a PE32 section too, so taking the first image in the volume
  // would return "MZ-driver".
  const auto fv = Volume(
      "name 6b8e2f4a-1c3d-4e5f-9a0b-7c6d5e4f3a21\nused-size\n"
      "file driver 11111111-0000-4000-8000-000000000001\n  section depex TRUE\n  section pe32 text \"MZ-driver\"\n" +
      CoreFile());
  DxeCoreImage core = {};
  ASSERT_TRUE(FindDxeCore(fv.data(), fv.size(), &core));
  EXPECT_EQ(Found(core), kCoreBody);
  EXPECT_EQ(std::memcmp(&core.FileName, &kCoreName, sizeof(EFI_GUID)), 0);
}

TEST(FlashVolume, ErasePolarityZeroVolumesAreReadToo) {
  // Erase polarity decides whether the state bits of a file are stored plain or inverted, so a
  // search that assumed one form would misjudge the files of the other.
  const auto fv = Volume("erase-polarity 0\n" + CoreFile());
  DxeCoreImage core = {};
  ASSERT_TRUE(FindDxeCore(fv.data(), fv.size(), &core));
  EXPECT_EQ(Found(core), kCoreBody);
}

TEST(FlashVolume, ADeletedDxeCoreFileIsSkipped) {
  // The deleted file comes first, has the wanted type and holds an image, so ignoring its state
  // would return "MZ-old".
  const auto fv = Volume(
      "file dxe-core 22222222-0000-4000-8000-000000000001\n  state deleted\n  section pe32 text \"MZ-old\"\n" +
      CoreFile());
  DxeCoreImage core = {};
  ASSERT_TRUE(FindDxeCore(fv.data(), fv.size(), &core));
  EXPECT_EQ(Found(core), kCoreBody);
}

TEST(FlashVolume, NoDxeCoreFileOrNoPe32SectionIsNotFound) {
  DxeCoreImage core = {};
  const auto drivers = Volume("file driver 11111111-0000-4000-8000-000000000001\n  section pe32 text \"MZ\"\n");
  EXPECT_FALSE(FindDxeCore(drivers.data(), drivers.size(), &core));
  // The type matches here but the only section is a name, so finding the file must not count as
  // success by itself.
  const auto noImage = Volume("file dxe-core 3f1c9a62-8d4e-4b7a-b5c1-2e9f0d8a7b64\n  section ui \"core\"\n");
  EXPECT_FALSE(FindDxeCore(noImage.data(), noImage.size(), &core));
}

TEST(FlashVolume, AVolumeLongerThanTheFlashRegionOrWithoutSignatureIsRefused) {
  auto fv = Volume(CoreFile());
  DxeCoreImage core = {};
  // One byte less than the length given in the volume header is enough for a refusal.
  EXPECT_FALSE(FindDxeCore(fv.data(), fv.size() - 1, &core));
  // 16 bytes end before the signature at 0x28, so the size has to be checked before the header is
  // read.
  EXPECT_FALSE(FindDxeCore(fv.data(), 16, &core));
  // Spoils the first character of the "_FVH" signature. It comes last because it changes the
  // volume used by the checks above.
  fv[0x28] = 'X';
  EXPECT_FALSE(FindDxeCore(fv.data(), fv.size(), &core));
}

TEST(FlashVolume, AFileSizeRunningPastTheVolumeStopsTheSearch) {
  auto fv = Volume(CoreFile());
  // The first file's 24-bit size (header offset 0x14) pointing past the end.
  const UINT16 headerLength = static_cast<UINT16>(fv[0x30] | (fv[0x31] << 8));
  // The header length is a little-endian 16-bit value at 0x30, and the first file starts at the
  // next multiple of 8: 72 stays 72, 74 would become 80.
  const UINTN file = (headerLength + 7u) & ~7u;
  // Low byte first, the three bytes make 0x0FFFF0, nearly 1 MiB and far more than this small
  // volume holds.
  fv[file + 0x14] = 0xF0;
  fv[file + 0x15] = 0xFF;
  fv[file + 0x16] = 0x0F;
  DxeCoreImage core = {};
  EXPECT_FALSE(FindDxeCore(fv.data(), fv.size(), &core));
}

}  // namespace
