// Volumes are outside input: randomly damaged variants of good volumes,
// with and without repaired checksums, through memory-mapped instances and
// through another driver's block device. Whatever is accepted must be
// consistent and fully readable; nothing may read outside the image
// (the sanitizers watch) or break the pool and handle databases.
#include <random>

#include "VolumeTestSupport.h"

namespace {

using namespace voltest;

std::string Manifest(bool ffs3) {
  return std::string("file-system ") + (ffs3 ? "ffs3" : "ffs2") + R"(
name 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11
file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section depex TRUE
  section pe32 hex 4d5a00112233
  section ui "Driver"
file freeform 3e6c2b1a-0000-4000-8000-000000000002
  section raw text "one"
  section compress none
    section raw text "nested"
  end
  section raw fill 0x11 40
file raw 3e6c2b1a-0000-4000-8000-000000000003
  data fill 0x22 70
file freeform 3e6c2b1a-0000-4000-8000-000000000004
  alignment 64
  checksum
  section raw text "aligned"
)" + (ffs3 ? "file freeform 3e6c2b1a-0000-4000-8000-000000000005\n  large\n  section raw text \"large\"\n" : "");
}

// Reads everything a volume offers, the way a dispatcher would.
void ReadEverything(EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
  VolumeReader* reader = VolumeReaderOf(fv);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(CheckVolumeReader(*reader), nullptr);
  for (const ListedFile& file : ListFiles(fv)) {
    EFI_STATUS status = EFI_SUCCESS;
    Bytes data = ReadWholeFile(fv, file.Name, &status);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(data.size(), file.Size);
    for (EFI_SECTION_TYPE type : {EFI_SECTION_ALL, EFI_SECTION_RAW, EFI_SECTION_PE32, EFI_SECTION_USER_INTERFACE}) {
      for (UINTN instance = 0; instance < 2; ++instance) ReadSectionBytes(fv, file.Name, type, instance);
    }
  }
  EXPECT_EQ(CheckVolumeReader(*reader), nullptr);
}

class RandomCorruptionTest : public FoundationTest {};

TEST_F(RandomCorruptionTest, DamagedVolumesAreRefusedOrReadSafely) {
  std::mt19937 random(20261223);  // fixed start value: the same variants every run
  size_t accepted = 0, refused = 0;
  std::vector<std::unique_ptr<ForeignBlockDevice>> devices;  // live until the test ends
  for (bool ffs3 : {false, true}) {
    const Bytes good = Build(Manifest(ffs3));
    const auto files = FilesOf(good.data(), good.size());
    // Header areas (volume, files, first sections) are where damage matters.
    std::vector<size_t> hot;
    for (size_t i = 0; i < 72; ++i) hot.push_back(i);
    for (const auto& file : files) {
      for (size_t i = 0; i < file.headerSize + 12; ++i) hot.push_back(file.offset + i);
    }
    for (int round = 0; round < 150; ++round) {
      Bytes bytes = good;
      int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        size_t at = random() % 2 ? hot[random() % hot.size()] : random() % bytes.size();
        bytes[at] = static_cast<UINT8>(random());
      }
      if (random() % 2) {
        // Repaired checksums let the damage reach the size and state checks.
        for (const auto& file : files) FixFileHeaderChecksum(&bytes[file.offset]);
        if (reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data())->HeaderLength <= bytes.size()) {
          FixVolumeChecksum(bytes.data());
        }
      }
      // No FvName on the variants: each gets a path of its own address.
      auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data());
      const bool named = header->ExtHeaderOffset != 0;
      SCOPED_TRACE(testing::Message() << (ffs3 ? "FFS3" : "FFS2") << " round " << round);
      if (named && header->ExtHeaderOffset + 16u <= bytes.size()) {
        UINT32 unique = static_cast<UINT32>(ffs3 * 1000 + round);
        std::memcpy(&bytes[header->ExtHeaderOffset], &unique, sizeof(unique));
      }
      HostImage& image = Place(bytes, 0x1000);
      EFI_STATUS status = EFI_SUCCESS;
      EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image, &status);
      if (fv != nullptr) {
        ++accepted;
        ReadEverything(fv);
      } else {
        ++refused;
      }
      // The same bytes behind another driver's device, not memory-mapped.
      if (round % 5 == 0) {
        devices.push_back(std::make_unique<ForeignBlockDevice>(
            bytes, std::vector<fvbuild::BlockRun>{{static_cast<uint32_t>(bytes.size() / 0x200), 0x200}},
            EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY));
        if (EFI_FIRMWARE_VOLUME2_PROTOCOL* other = VolumeOn(InstallForeign(*devices.back()))) ReadEverything(other);
      }
      ASSERT_EQ(CheckPoolInvariants(), nullptr);
      ASSERT_EQ(CheckSectionStreams(), nullptr);
      ASSERT_EQ(CheckHandleDatabase(), nullptr);
    }
  }
  // Both outcomes must occur, or the variants test nothing.
  RecordProperty("accepted", static_cast<int>(accepted));
  RecordProperty("refused", static_cast<int>(refused));
  EXPECT_GT(accepted, 20u);
  EXPECT_GT(refused, 20u);
}

}  // namespace
