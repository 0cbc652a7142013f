// The SCSI controller enumerates its LUNs the way the sanitize driver walks
// them and each LUN is a Block I/O device over its own image.
#include "StorageTestSupport.h"
#include "support/DevicePathLib.h"

namespace {

TEST_F(StorageTest, LunsEnumerateAndResolveToTheirBlockDevices) {
  std::string paths[3];
  // The LUN numbers are neither contiguous nor sorted, so enumeration has to follow the configured
  // order. The last one has 4096-byte blocks: 8192 / 4096 gives two blocks, hence a last block of
  // 1.
  ScsiLunConfig luns[] = {
      {0, NewImage("lun0.img", 8192, &paths[0]), 512},
      {0xC1, NewImage("lunc1.img", 4096, &paths[1]), 512},
      {3, NewImage("lun3.img", 8192, &paths[2]), 4096},
  };
  StorageDriveRecord* drive = AddScsiController(u"scsi0", luns, 3);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(drive->Shared.AttachmentKind, kAttachmentScsiPassThru);
  SANITIZE_PASS_THRU_CONTEXT* context = drive->Shared.PassThruContext;
  ASSERT_NE(context, nullptr);
  EXPECT_NE(context->Present, 0u);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = context->PassThru;

  UINT8 targetBytes[TARGET_MAX_BYTES];
  // A target filled with 0xFF asks GetNextTargetLun for the first entry.
  memset(targetBytes, 0xFF, sizeof targetBytes);
  UINT8* target = targetBytes;
  UINT64 lun = 0;
  std::vector<UINT64> seen;
  EFI_STATUS status;
  // The call updates target and lun in place, and the next round passes them back as the position
  // to continue from. Changing either inside the loop would upset the walk.
  while ((status = pt->GetNextTargetLun(pt, &target, &lun)) == EFI_SUCCESS) {
    seen.push_back(lun);
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    ASSERT_EQ(pt->BuildDevicePath(pt, target, lun, &node), EFI_SUCCESS);
    // Controller path + the node, as the sanitize driver appends it.
    struct {
      // BuildDevicePath gives a single node without a terminator. Placing an end node directly
      // after its 8 bytes makes a complete path that AppendDevicePath can walk.
      UINT8 Node[8];
      EFI_DEVICE_PATH_PROTOCOL End;
    } single;
    memcpy(single.Node, node, 8);
    single.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    EFI_DEVICE_PATH_PROTOCOL* full =
        AppendDevicePath(context->ControllerPath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&single));
    ASSERT_NE(full, nullptr);
    EFI_GUID blockIo = EFI_BLOCK_IO_PROTOCOL_GUID;
    // LocateDevicePath moves this pointer forward, so a separate copy keeps full intact for
    // FreePool.
    EFI_DEVICE_PATH_PROTOCOL* remaining = full;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(LibBootServices->LocateDevicePath(&blockIo, &remaining, &handle), EFI_SUCCESS);
    // Nothing may be left over: a remainder would mean that only a leading part of the path, such
    // as the controller, was matched.
    EXPECT_TRUE(IsDevicePathEnd(remaining));
    EXPECT_EQ(handle, ScsiLunDevice(drive, lun)->Handle);
    UINT8* back = targetBytes;
    // 99 is not a configured LUN, so a call that leaves the output unwritten is noticed.
    UINT64 backLun = 99;
    EXPECT_EQ(pt->GetTargetLun(pt, node, &back, &backLun), EFI_SUCCESS);
    EXPECT_EQ(backLun, lun);
    // The appended path and the node are separate pool allocations, and both are released in every
    // round.
    LibBootServices->FreePool(full);
    LibBootServices->FreePool(node);
  }
  EXPECT_EQ(status, EFI_NOT_FOUND);
  EXPECT_EQ(seen, (std::vector<UINT64>{0, 0xC1, 3}));
  EXPECT_EQ(ScsiLunDevice(drive, 3)->Media.BlockSize, 4096u);
  EXPECT_EQ(ScsiLunDevice(drive, 3)->Media.LastBlock, 1u);
  EXPECT_EQ(ScsiLunDevice(drive, 7), nullptr);

  // The medium of one LUN is its own file.
  Bytes zeros(512, 0);
  EFI_BLOCK_IO_PROTOCOL* io = &ScsiLunDevice(drive, 0)->BlockIo;
  // The second LUN's file is captured before the write, so a write that reaches the wrong image
  // shows up.
  Bytes other = ReadFile(paths[1]);
  ASSERT_EQ(io->WriteBlocks(io, io->Media->MediaId, 1, zeros.size(), zeros.data()), EFI_SUCCESS);
  Bytes lun0 = ReadFile(paths[0]);
  EXPECT_TRUE(AllZero(Bytes(lun0.begin() + 512, lun0.begin() + 1024)));
  EXPECT_EQ(ReadFile(paths[1]), other);

}

TEST_F(StorageTest, PassThruCarriesOutBlockCommandsOnTheLunsMedium) {
  std::string path;
  ScsiLunConfig luns[] = {{2, NewImage("lun2.img", 16 * 512, &path), 512}};
  StorageDriveRecord* drive = AddScsiController(u"scsi0", luns, 1);
  ASSERT_NE(drive, nullptr);
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* pt = drive->Shared.PassThruContext->PassThru;
  UINT8 target[TARGET_MAX_BYTES] = {};
  // The command bytes are taken by value and stay alive until the lambda returns, which covers the
  // PassThru call that reads them through packet->Cdb.
  auto run = [&](std::vector<UINT8> cdb, VOID* in, UINT32 inLength, VOID* out, UINT32 outLength, UINT8* sense,
                 EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET* packet) {
    *packet = {};
    packet->Cdb = cdb.data();
    packet->CdbLength = static_cast<UINT8>(cdb.size());
    packet->InDataBuffer = in;
    packet->InTransferLength = inLength;
    packet->OutDataBuffer = out;
    packet->OutTransferLength = outLength;
    packet->SenseData = sense;
    // 18 bytes are enough for fixed-format sense data, where byte 2 holds the sense key and byte
    // 12 the additional code.
    packet->SenseDataLength = 18;
    return pt->PassThru(pt, target, 2, packet, nullptr);
  };
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet;
  UINT8 sense[18];
  UINT8 capacity[8];
  // READ CAPACITY (10) answers in big-endian order, so the bytes 0, 0, 2, 0 are 0x200, or 512.
  ASSERT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, capacity, 8, nullptr, 0, sense, &packet), EFI_SUCCESS);
  EXPECT_EQ(Bytes(capacity, capacity + 8), (Bytes{0, 0, 0, 15, 0, 0, 2, 0}));  // last LBA 15, 512-byte blocks

  // WRITE (10) of two blocks at LBA 3 lands in the file; READ (10) reads it back.
  Bytes data(1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(0xC0 + i % 7);
  Bytes before = ReadFile(path);
  // The LBA is big-endian in bytes 2 to 5 and the block count in bytes 7 and 8. LBA 3 with two
  // blocks covers file bytes 1536 to 2559.
  ASSERT_EQ(run({0x2A, 0, 0, 0, 0, 3, 0, 0, 2, 0}, nullptr, 0, data.data(), 1024, sense, &packet), EFI_SUCCESS);
  EXPECT_EQ(packet.TargetStatus, 0);
  Bytes after = ReadFile(path);
  Bytes expected = before;
  std::copy(data.begin(), data.end(), expected.begin() + 3 * 512);
  EXPECT_EQ(after, expected);
  Bytes back(1024);
  ASSERT_EQ(run({0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, back.data(), 1024, nullptr, 0, sense, &packet), EFI_SUCCESS);
  EXPECT_EQ(back, data);

  // Past the end, and an unknown command: check condition, ILLEGAL REQUEST.
  EXPECT_EQ(run({0x28, 0, 0, 0, 0, 15, 0, 0, 2, 0}, back.data(), 1024, nullptr, 0, sense, &packet), EFI_DEVICE_ERROR);
  // LBA 15 itself exists, but two blocks from there would need LBA 16. The command reached the LUN
  // and was refused there, so the details are in the target status and the sense data.
  EXPECT_EQ(packet.TargetStatus, 2);
  EXPECT_EQ(sense[2], 0x05);
  EXPECT_EQ(sense[12], 0x21);
  EXPECT_EQ(run({0xA5, 0, 0, 0, 0, 0}, nullptr, 0, nullptr, 0, sense, &packet), EFI_DEVICE_ERROR);
  // 0x20 stands for an invalid operation code, while 0x21 above is an address out of range.
  EXPECT_EQ(sense[12], 0x20);
  EXPECT_EQ(ReadFile(path), expected);
  // A LUN the controller does not have.
  UINT8 cdb[6] = {};
  // The pointer left in the packet refers to command bytes that ended with the last lambda call,
  // so it is replaced before the packet is used again.
  packet.Cdb = cdb;
  packet.CdbLength = 6;
  EXPECT_EQ(pt->PassThru(pt, target, 5, &packet, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
