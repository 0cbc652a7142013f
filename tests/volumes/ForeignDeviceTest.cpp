// Volumes behind a block device of another driver: reads across block
// ends, caching of a volume that is not memory-mapped, and the checks a
// foreign header gets before it is trusted.
#include "VolumeTestSupport.h"

namespace {

using namespace voltest;

// Blocks 0 to 2 start at 0, 0x100 and 0x200, blocks 3 and 4 at 0x300 and 0x600, block 5 at 0x900.
// The end positions in the case table below are worked out from these starts, so a changed run
// needs new expected values.
const std::vector<fvbuild::BlockRun> kRuns = {{3, 0x100}, {2, 0x300}, {1, 0x80}};  // 0x980 bytes

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  // The product alone repeats after 256 bytes; adding i >> 8 shifts each page, so data taken from
  // the wrong block shows up. Offset 0 holds 0, offset 0x100 holds 1, offset 0x300 holds 3.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<UINT8>(i * 7 + (i >> 8));
  return bytes;
}

class ForeignDeviceTest : public FoundationTest {};

TEST_F(ForeignDeviceTest, ReadFvbBytesCrossesBlocksAndRunsAndEndsAfterTheData) {
  ForeignBlockDevice device(Pattern(0x980), kRuns, EFI_FVB2_READ_STATUS);
  struct Case {
    EFI_LBA Lba;
    UINTN Offset;
    UINTN Count;
    EFI_STATUS Status;
    EFI_LBA EndLba;
    UINTN EndOffset;
  };
  const Case cases[] = {
      {0, 0, 0x10, EFI_SUCCESS, 0, 0x10},         {0, 0xF0, 0x20, EFI_SUCCESS, 1, 0x10},  // one block end
      {0, 0x80, 0x300, EFI_SUCCESS, 3, 0x80},                                             // into the second run
      {1, 0, 0x200, EFI_SUCCESS, 3, 0},            // ends exactly at the end of a run
      {2, 0, 0x780, EFI_SUCCESS, 6, 0},            // ends exactly at the device end
      {3, 0x2FF, 0x302, EFI_SUCCESS, 5, 0x1},      // one byte, a whole block, then into the last run
      {0, 0, 0x981, EFI_INVALID_PARAMETER, 0, 0},  // one byte past the device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "Lba " << c.Lba << " +0x" << std::hex << c.Offset << " count 0x" << c.Count);
    UINT64 start = 0, length = 0, left = 0;
    ASSERT_TRUE(device.Block(c.Lba, &start, &length, &left));
    // Turns (block, offset) into a linear position in the image: block 3 at 0x2FF becomes 0x300 +
    // 0x2FF = 0x5FF, the last byte of that block.
    start += c.Offset;
    // One spare byte behind the requested count; it keeps 0xEE unless the read writes too far.
    Bytes buffer(c.Count + 1, 0xEE);
    EFI_LBA lba = c.Lba;
    UINTN offset = c.Offset;
    EXPECT_EQ(ReadFvbBytes(&device.Protocol, &lba, &offset, c.Count, buffer.data()), c.Status);
    // For a refused read only the status is compared; the buffer and the position are left out of
    // the check.
    if (c.Status != EFI_SUCCESS) continue;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end() - 1),
              Bytes(device.Image.begin() + static_cast<long>(start),
                    device.Image.begin() + static_cast<long>(start + c.Count)));
    EXPECT_EQ(buffer.back(), 0xEE);
    // The position after the data, as (block, offset in it).
    UINT64 endBase = 0;
    // Block 6 is one past the last block, so it has no start to ask for. The short circuit skips
    // the lookup and the device size serves as its base.
    ASSERT_TRUE(c.EndLba == 6 || device.Block(c.EndLba, &endBase, &length, &left));
    if (c.EndLba == 6) endBase = 0x980;
    // A read that stops exactly at a block end must move on to the next block with offset 0, not
    // stay on the old block with its full length as offset.
    EXPECT_EQ(lba, c.EndLba);
    EXPECT_EQ(offset, c.EndOffset);
    // Ties the returned pair back to a linear position: the read from 0x5FF with 0x302 bytes ends
    // at 0x901, which is block 5 at 0x900 plus 1.
    EXPECT_EQ(endBase + offset, start + c.Count) << "Lba/Offset name the byte after the data";
  }
}

// A volume built with the device's block map, served without memory mapping.
Bytes ForeignVolume(const std::string& extra = "") {
  // Four blocks of 0x200 and two of 0x800 make 0x1800 bytes, and kVolumeRuns has to describe the
  // same map. The fill of 0x500 bytes is longer than two small blocks, so the first file has to
  // span block ends. Lines in extra land after the header settings and before the first file.
  return Build(R"(
attributes read-enabled-cap read-status
block 4 0x200
block 2 0x800
)" + extra + R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section raw text "across blocks"
  section raw fill 0x33 0x500
file raw 3e6c2b1a-0000-4000-8000-000000000002
  data fill 0x44 0x600
)");
}
const std::vector<fvbuild::BlockRun> kVolumeRuns = {{4, 0x200}, {2, 0x800}};
// The builder's default erase polarity is 1; the reader takes it from the
// device's attributes.
constexpr EFI_FVB_ATTRIBUTES_2 kReadable = EFI_FVB2_READ_STATUS | EFI_FVB2_ERASE_POLARITY;

TEST_F(ForeignDeviceTest, AVolumeThatIsNotMemoryMappedIsCachedBlockByBlock) {
  Bytes bytes = ForeignVolume();
  ForeignBlockDevice device(bytes, kVolumeRuns, kReadable);
  EFI_HANDLE handle = InstallForeign(device);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeOn(handle);
  ASSERT_NE(fv, nullptr);
  VolumeReader* reader = VolumeReaderOf(fv);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->MemoryMapped, 0);
  EXPECT_EQ(reader->AuthenticationStatus, 0u) << "not one of the foundation's block instances";
  EXPECT_EQ(reader->CacheEnd - reader->CacheStart, static_cast<ptrdiff_t>(bytes.size()));
  EXPECT_EQ(std::memcmp(reader->CacheStart, bytes.data(), bytes.size()), 0);
  // The highest byte read equals the volume size: caching covered the last block and did not run
  // past it.
  EXPECT_EQ(device.HighestByteRead, bytes.size());

  // FilesOf parses the built image directly, which gives expected contents that do not come from
  // the reader under test.
  auto expected = FilesOf(bytes.data(), bytes.size());
  auto listed = ListFiles(fv);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].Attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, 0u);
  EXPECT_EQ(ReadWholeFile(fv, listed[0].Name), expected[0].data);
  EXPECT_EQ(ReadWholeFile(fv, listed[1].Name), expected[1].data);
  // Instance numbers start at 0, so 1 picks the fill section behind the text section.
  EXPECT_EQ(ReadSectionBytes(fv, listed[0].Name, EFI_SECTION_RAW, 1), Bytes(0x500, 0x33));
  EFI_FV_ATTRIBUTES attributes = 0;
  EXPECT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_SUCCESS);
  // The device also reports EFI_FVB2_ERASE_POLARITY through kReadable; that bit must not show up
  // at volume level.
  EXPECT_EQ(attributes, EFI_FVB2_READ_STATUS);
}

TEST_F(ForeignDeviceTest, VolumeAttributesDropTheBlockLevelBits) {
  Bytes bytes = ForeignVolume();
  // Sticky write and erase polarity describe blocks and must vanish; read status, the read-lock
  // capability and the alignment bits must pass through unchanged.
  const EFI_FVB_ATTRIBUTES_2 blockAttributes = EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE | EFI_FVB2_ERASE_POLARITY |
                                               EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_ALIGNMENT;
  ForeignBlockDevice device(bytes, kVolumeRuns, blockAttributes);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeOn(InstallForeign(device));
  ASSERT_NE(fv, nullptr);
  EFI_FV_ATTRIBUTES attributes = 0;
  EXPECT_EQ(fv->GetVolumeAttributes(fv, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, EFI_FVB2_READ_STATUS | EFI_FVB2_READ_LOCK_CAP | EFI_FVB2_ALIGNMENT);
}

TEST_F(ForeignDeviceTest, WithoutReadStatusFilesCannotBeListedOrRead) {
  Bytes bytes = ForeignVolume();
  // The capability bit says that reading could be enabled, the status bit that it is. With only
  // the first set the volume still appears, but its files stay closed.
  ForeignBlockDevice device(bytes, kVolumeRuns, EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_ERASE_POLARITY);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeOn(InstallForeign(device));
  ASSERT_NE(fv, nullptr) << "the device still reads; only the status says no";
  UINT64 key = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_ACCESS_DENIED);
  EFI_STATUS status = EFI_SUCCESS;
  ReadWholeFile(fv, Guid("3e6c2b1a-0000-4000-8000-000000000001"), &status);
  // Listing reports the denial itself, while a read by name ends as a file that was not found.
  // Callers see two different codes for the same cause.
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(ForeignDeviceTest, ForeignHeadersAreCheckedBeforeTheyAreTrusted) {
  using Edit = std::function<void(Bytes&)>;
  struct Case {
    const char* What;
    Edit Change;
    // Limit for damage that shows in the first 64 bytes, the fixed header with one block map
    // entry: such a volume must be refused before anything behind them is read.
    size_t MostBytesRead;  // 0: any
  };
  // Most edits repair the checksum afterwards, so that the changed field is the reason for the
  // refusal. The checksum case flips a bit in the field itself, at offset 50. An FvLength of 0x40
  // is too small because the header with two map entries and the end entry takes 56 + 3 * 8 = 0x48
  // bytes.
  const Case cases[] = {
      {"header shorter than 64",
       [](Bytes& v) {
         reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())->HeaderLength = 32;
         FixVolumeChecksum(v.data());
       },
       64},
      {"header longer than the volume",
       [](Bytes& v) { reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())->FvLength = 0x40; }, 64},
      {"another file system",
       [](Bytes& v) {
         reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())->FileSystemGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
         FixVolumeChecksum(v.data());
       },
       64},
      {"header checksum", [](Bytes& v) { v[50] ^= 0x40; }, 0},
      {"block map larger than FvLength",
       [](Bytes& v) {
         // The map now adds up to 4 * 0x200 + 3 * 0x800 = 0x2000 bytes, against an FvLength of
         // 0x1800.
         reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())->BlockMap[1].NumBlocks = 3;
         FixVolumeChecksum(v.data());
       },
       0},
      {"block map smaller than FvLength",
       [](Bytes& v) {
         // The map now adds up to 0x800 + 0x800 = 0x1000 bytes, short of the 0x1800 in FvLength.
         reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data())->BlockMap[1].NumBlocks = 1;
         FixVolumeChecksum(v.data());
       },
       0},
      {"block map without its end",
       [](Bytes& v) {
         auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(v.data());
         // Overwrites the zero entry that ends the map, so a walk has to stop at HeaderLength
         // rather than run on into the file area.
         header->BlockMap[2] = {1, 0x10};
         FixVolumeChecksum(v.data());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes bytes = ForeignVolume();
    c.Change(bytes);
    // The device keeps the true geometry; only the header bytes it serves are wrong.
    ForeignBlockDevice device(bytes, kVolumeRuns, kReadable);
    EFI_HANDLE handle = InstallForeign(device);
    EXPECT_EQ(VolumeOn(handle), nullptr);
    if (c.MostBytesRead != 0) EXPECT_LE(device.HighestByteRead, c.MostBytesRead);
  }
  EXPECT_EQ(CheckPoolInvariants(), nullptr);
}

TEST_F(ForeignDeviceTest, EmptyBlocksInTheMapCostNoReads) {
  // One block holding the whole volume, then a long run of empty blocks.
  Bytes bytes = ForeignVolume();
  auto* header = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data());
  const UINT32 emptyBlocks = 0x100000;
  // The single block carries all 0x1800 bytes and the empty ones add nothing, so the map still
  // matches FvLength and the header stays valid.
  header->BlockMap[0] = {1, static_cast<UINT32>(bytes.size())};
  header->BlockMap[1] = {emptyBlocks, 0};
  ASSERT_EQ(header->BlockMap[2].NumBlocks, 0u);
  FixVolumeChecksum(bytes.data());
  ForeignBlockDevice device(bytes, {{1, static_cast<UINT32>(bytes.size())}, {emptyBlocks, 0}}, kReadable);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeOn(InstallForeign(device));
  ASSERT_NE(fv, nullptr);
  // One read per block would mean more than a million calls here; the small limit proves that
  // blocks of length 0 are skipped.
  EXPECT_LT(device.Reads, 10u);
  auto expected = FilesOf(bytes.data(), bytes.size());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(ReadWholeFile(fv, expected[0].name), expected[0].data);
}

TEST_F(ForeignDeviceTest, AReadErrorWhileCachingHidesTheVolume) {
  Bytes bytes = ForeignVolume();
  ForeignBlockDevice device(bytes, kVolumeRuns, kReadable);
  // Cut after construction, so the runs still promise 0x1800 bytes while the image ends at 0x1700,
  // inside the last block. The header stays readable and the failure comes only while the contents
  // are cached.
  device.Image.resize(bytes.size() - 0x100);  // the last block cannot be read
  EXPECT_EQ(VolumeOn(InstallForeign(device)), nullptr);
  EXPECT_EQ(CheckPoolInvariants(), nullptr);
}

TEST_F(ForeignDeviceTest, AReinstalledBlockProtocolIsFollowedByTheExistingVolume) {
  Bytes bytes = ForeignVolume();
  ForeignBlockDevice first(bytes, kVolumeRuns, kReadable);
  ForeignBlockDevice second(bytes, kVolumeRuns, kReadable);
  EFI_HANDLE handle = InstallForeign(first);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeOn(handle);
  ASSERT_NE(fv, nullptr);
  EFI_GUID guid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  ASSERT_EQ(ReinstallProtocolInterface(handle, &guid, &first.Protocol, &second.Protocol), EFI_SUCCESS);
  EXPECT_EQ(VolumeOn(handle), fv) << "no second file-system instance";
  // The reader must switch to the new protocol pointer, or later calls would go through an
  // interface that is no longer installed.
  EXPECT_EQ(VolumeReaderOf(fv)->Fvb, &second.Protocol);
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID).size(), 1u);
}

TEST_F(ForeignDeviceTest, AVolumeProtocolOfAnotherDriverIsLeftAlone) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL stranger = kFvInstanceTemplate;  // not inside a VolumeReader
  EFI_HANDLE handle = nullptr;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  // The volume protocol goes onto the handle before the block protocol, so that the arrival of the
  // block protocol finds the place already taken.
  ASSERT_EQ(InstallProtocolInterface(&handle, &fvGuid, EFI_NATIVE_INTERFACE, &stranger), EFI_SUCCESS);
  Bytes bytes = ForeignVolume();
  ForeignBlockDevice device(bytes, kVolumeRuns, kReadable);
  EFI_GUID fvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  ASSERT_EQ(InstallProtocolInterface(&handle, &fvbGuid, EFI_NATIVE_INTERFACE, &device.Protocol), EFI_SUCCESS);
  EXPECT_EQ(VolumeOn(handle), &stranger);
  EXPECT_EQ(HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID).size(), 1u);
}

}  // namespace
