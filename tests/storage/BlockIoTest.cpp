// Block I/O really reads and writes the disk-image file.
#include "StorageTestSupport.h"

namespace {

// A failed lookup is recorded by EXPECT and the helper still returns, so the first test asserts
// the pointer before using it.
EFI_BLOCK_IO_PROTOCOL* BlockIoOf(EFI_HANDLE handle) {
  EFI_GUID guid = EFI_BLOCK_IO_PROTOCOL_GUID;
  EFI_BLOCK_IO_PROTOCOL* blockIo = nullptr;
  EXPECT_EQ(LibBootServices->HandleProtocol(handle, &guid, reinterpret_cast<VOID**>(&blockIo)), EFI_SUCCESS);
  return blockIo;
}

TEST_F(StorageTest, WritesReachTheFileAndReadsComeFromIt) {
  std::string path;
  // 10 blocks and a partial one: the partial block is not addressable.
  StorageDriveRecord* drive = AddDrive("disk0", 10 * 512 + 100, 0, &path);
  EFI_BLOCK_IO_PROTOCOL* io = BlockIoOf(drive->Shared.Handle);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->Media->BlockSize, 512u);
  // The image has 5220 bytes, and 5220 / 512 gives 10 whole blocks, numbered 0 to 9.
  EXPECT_EQ(io->Media->LastBlock, 9u);
  EXPECT_TRUE(io->Media->MediaPresent);

  Bytes before = ReadFile(path);
  Bytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 ^ i);
  // 1024 bytes from LBA 3 fill blocks 3 and 4, which are file bytes 1536 to 2559.
  ASSERT_EQ(io->WriteBlocks(io, io->Media->MediaId, 3, data.size(), data.data()), EFI_SUCCESS);
  ASSERT_EQ(io->FlushBlocks(io), EFI_SUCCESS);
  Bytes after = ReadFile(path);
  // The sizes are asserted first because a write must neither grow nor cut the file, and the copy
  // below relies on the old length.
  ASSERT_EQ(after.size(), before.size());
  Bytes expected = before;
  std::copy(data.begin(), data.end(), expected.begin() + 3 * 512);
  EXPECT_EQ(after, expected);

  // Three blocks from LBA 2 take in one untouched block and both written ones, so a read that
  // starts one block off would show.
  Bytes back(1536);
  ASSERT_EQ(io->ReadBlocks(io, io->Media->MediaId, 2, back.size(), back.data()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(back.begin(), back.end(), after.begin() + 2 * 512));
}

TEST_F(StorageTest, TransfersOutsideTheMediumOrOfPartialBlocksAreRefused) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("disk0", 8 * 512, 0, &path);
  EFI_BLOCK_IO_PROTOCOL* io = BlockIoOf(drive->Shared.Handle);
  Bytes before = ReadFile(path);
  Bytes buffer(4096);
  UINT32 id = io->Media->MediaId;
  // The medium has LBAs 0 to 7. Three blocks from LBA 6 would need LBA 8, although the start is
  // valid. With the largest LBA, adding one block wraps to 0, so a bounds check on a plain sum
  // would let it through. A null buffer is refused for 512 bytes, and a transfer of zero bytes
  // succeeds.
  struct Case {
    const char* What;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    VOID* Buffer;
    EFI_STATUS Status;
  } cases[] = {
      {"past the last block", id, 8, 512, buffer.data(), EFI_INVALID_PARAMETER},
      {"running past the end", id, 6, 1536, buffer.data(), EFI_INVALID_PARAMETER},
      {"huge LBA", id, ~0ull, 512, buffer.data(), EFI_INVALID_PARAMETER},
      {"partial block", id, 0, 100, buffer.data(), EFI_BAD_BUFFER_SIZE},
      {"another medium", id + 1, 0, 512, buffer.data(), EFI_MEDIA_CHANGED},
      {"no buffer", id, 0, 512, nullptr, EFI_INVALID_PARAMETER},
      {"nothing to do", id, 0, 0, buffer.data(), EFI_SUCCESS},
  };
  for (const auto& c : cases) {
    // Reads and writes must give the same status for a row, so both go through one table. The file
    // comparison after the loop shows that the refused writes left no bytes behind.
    EXPECT_EQ(io->WriteBlocks(io, c.MediaId, c.Lba, c.Size, c.Buffer), c.Status) << c.What;
    EXPECT_EQ(io->ReadBlocks(io, c.MediaId, c.Lba, c.Size, c.Buffer), c.Status) << c.What;
  }
  EXPECT_EQ(ReadFile(path), before);
  // The flag is changed on the live media structure after the drive was added, so the write has to
  // look at it at the time of the call. The arguments are otherwise valid, which leaves the flag
  // as the reason for the refusal.
  io->Media->ReadOnly = TRUE;
  EXPECT_EQ(io->WriteBlocks(io, id, 0, 512, buffer.data()), EFI_WRITE_PROTECTED);
  EXPECT_EQ(ReadFile(path), before);
}

TEST_F(StorageTest, InjectedWriteErrorStopsPartWayThroughATransfer) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("disk0", 16 * 512, 0, &path);
  EFI_BLOCK_IO_PROTOCOL* io = BlockIoOf(drive->Shared.Handle);
  Bytes before = ReadFile(path);
  // 5.5 blocks of budget: the first 5 blocks of the 8-block write land.
  drive->Device->WriteBudget = 5 * 512 + 256;
  Bytes zeros(8 * 512, 0);
  EXPECT_EQ(io->WriteBlocks(io, io->Media->MediaId, 4, zeros.size(), zeros.data()), EFI_DEVICE_ERROR);
  Bytes after = ReadFile(path);
  Bytes expected = before;
  // The budget is 2816 bytes. Five whole blocks from LBA 4 are LBAs 4 to 8, or bytes 2048 to 4607,
  // and the remaining 256 bytes do not produce half a block.
  std::fill(expected.begin() + 4 * 512, expected.begin() + 9 * 512, 0);
  EXPECT_EQ(after, expected);
  // At most 256 bytes of the budget can be left, less than one block, so even a single-block write
  // fails.
  EXPECT_EQ(io->WriteBlocks(io, io->Media->MediaId, 0, 512, zeros.data()), EFI_DEVICE_ERROR);
  Bytes read(512);
  EXPECT_EQ(io->ReadBlocks(io, io->Media->MediaId, 0, 512, read.data()), EFI_SUCCESS);  // reads still work
}

TEST_F(StorageTest, ListCarriesTheDrivesWithTheirCapabilities) {
  std::string path;
  StorageDriveConfig extra{};
  // Setting a user password makes the drive report SecureErasePasswordSet as 1 further down.
  extra.UserPassword = "user";
  extra.NormalEraseUnits = 3;
  extra.EnhancedEraseUnits = 9;
  // The drives share one path variable, which is overwritten by each call; this test does not read
  // the files.
  AddDrive("plain", 4096, 0, &path);
  StorageDriveRecord* nvme =
      AddDrive("nvme", 4096, kDriveSanitizeBlock | kDriveSanitizeOverwrite | kDriveFormat, &path);
  StorageDriveRecord* ata = AddDrive("ata", 4096, kDriveSecureErase | kDriveOpal, &path, extra);
  EXPECT_EQ(StorageListInstance.DeviceCount, 3);
  std::vector<std::u16string> names;
  for (ListEntry* link : ListRange{&StorageListInstance.DeviceList}) {
    // The cast from link to record works only while the list entry is the first member of
    // SanitizeDeviceRecord.
    names.push_back(reinterpret_cast<SanitizeDeviceRecord*>(link)->Name);
  }
  // Drives are appended, so the list keeps the order in which they were added.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"plain", u"nvme", u"ata"}));
  EXPECT_EQ(nvme->Shared.SupportsSanitize, 1);
  // The capability bits are reported separately: block and overwrite support turn on
  // SupportsSanitize without claiming crypto support.
  EXPECT_EQ(nvme->Shared.SanitizeSupportsCrypto, 0);
  EXPECT_EQ(nvme->Shared.SanitizeSupportsBlock, 1);
  EXPECT_EQ(nvme->Shared.SupportsFormat, 1);
  EXPECT_EQ(nvme->Shared.SupportsSecureErase, 0);
  EXPECT_EQ(ata->Shared.SupportsSecureErase, 1);
  EXPECT_EQ(ata->Shared.SecureErasePasswordSet, 1);
  EXPECT_EQ(ata->Shared.SupportsOpal, 1);
  EXPECT_EQ(ata->Shared.OpalAdminPasswordSet, 0);
  EXPECT_EQ(ata->Shared.NormalEraseTime, 3);
  EXPECT_EQ(ata->Shared.EnhancedEraseTime, 9);
  EXPECT_EQ(StorageDriveOf(ata->Shared.Handle), ata);

  // The list is found the way the sanitize driver finds it.
  EFI_GUID guid = STORAGE_DEVICE_LIST_PROTOCOL_GUID;
  STORAGE_DEVICE_LIST_PROTOCOL* list = nullptr;
  ASSERT_EQ(LibBootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&list)), EFI_SUCCESS);
  EXPECT_EQ(list, &StorageListInstance);

  std::string dump;
  // The lambda captures nothing so that it can be passed as a plain callback; the string to fill
  // travels through the context pointer instead.
  DumpStorageDevices([](const CHAR8* line, VOID* ctx) { *static_cast<std::string*>(ctx) += std::string(line) + "\n"; },
                     &dump);
  EXPECT_NE(dump.find("storage drives: 3"), std::string::npos) << dump;
  EXPECT_NE(dump.find("nvme: handle"), std::string::npos) << dump;
}

}  // namespace

namespace {

// The machine glue hands files to the storage driver's entry point, which
// lists one drive per file.
TEST_F(StorageTest, DriverEntryListsTheDisksTheMachineOffers) {
  std::string a = Dir + "/a.img", b = Dir + "/b.img";
  // 8192 bytes are 16 blocks of 512, which gives the last block 15 checked at the end.
  ASSERT_TRUE(DiskImage::Create(a, 8192, 0x11));
  ASSERT_TRUE(DiskImage::Create(b, 100, 0x22));  // smaller than a block
  // These images are not made by NewImage, so they are registered here for TearDown to delete;
  // rmdir fails on a directory that still holds files.
  Paths.push_back(a);
  Paths.push_back(b);
  HostDiskList disks;
  UINT32 caps = 0;
  ASSERT_TRUE(disks.ParseCapabilities("sanitize-block,format-crypto", &caps));
  // The name format-crypto also brings in kDriveFormat, so two names give three bits.
  EXPECT_EQ(caps, kDriveSanitizeBlock | kDriveFormat | kDriveFormatCrypto);
  // Names are matched whole: sanitize is not accepted as a short form of sanitize-block. The
  // message names the first unknown entry, not warp.
  EXPECT_FALSE(disks.ParseCapabilities("sanitize,warp", &caps));
  EXPECT_NE(disks.Error().find("unknown drive feature 'sanitize'"), std::string::npos) << disks.Error();
  ASSERT_TRUE(disks.Add(a, kDriveSanitizeBlock));
  EXPECT_FALSE(disks.Add(b));
  EXPECT_NE(disks.Error().find("smaller than one 512-byte block"), std::string::npos);
  EXPECT_FALSE(disks.Add(Dir + "/missing.img"));
  // The list has to be installed before the driver's entry point runs, because the entry point
  // takes its disks from there. The two rejected files leave no entry, so one drive appears.
  ASSERT_EQ(disks.Install(LibBootServices), EFI_SUCCESS);

  ASSERT_EQ(StorageServicesEntry(LibImageHandle, LibSystemTable), EFI_SUCCESS);
  ASSERT_EQ(StorageListInstance.DeviceCount, 1);
  auto* drive = reinterpret_cast<StorageDriveRecord*>(StorageListInstance.DeviceList.Forward);
  // The drive is named after the file alone, without its directory.
  EXPECT_EQ(std::u16string(drive->Shared.Name), u"a.img");
  EXPECT_EQ(drive->Shared.SanitizeSupportsBlock, 1);
  EXPECT_EQ(drive->Device->Media.LastBlock, 15u);
}

}  // namespace
