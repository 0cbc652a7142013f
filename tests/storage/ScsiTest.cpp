// The SCSI controller enumerates its LUNs the way the sanitize driver walks
// them and each LUN is a Block I/O device over its own image.
#include "StorageTestSupport.h"
#include "support/DevicePathLib.h"

namespace {

TEST_F(StorageTest, LunsEnumerateAndResolveToTheirBlockDevices) {
  std::string paths[3];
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
  memset(targetBytes, 0xFF, sizeof targetBytes);
  UINT8* target = targetBytes;
  UINT64 lun = 0;
  std::vector<UINT64> seen;
  EFI_STATUS status;
  while ((status = pt->GetNextTargetLun(pt, &target, &lun)) == EFI_SUCCESS) {
    seen.push_back(lun);
    EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
    ASSERT_EQ(pt->BuildDevicePath(pt, target, lun, &node), EFI_SUCCESS);
    // Controller path + the node, as the sanitize driver appends it.
    struct {
      UINT8 Node[8];
      EFI_DEVICE_PATH_PROTOCOL End;
    } single;
    memcpy(single.Node, node, 8);
    single.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    EFI_DEVICE_PATH_PROTOCOL* full =
        AppendDevicePath(context->ControllerPath, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&single));
    ASSERT_NE(full, nullptr);
    EFI_GUID blockIo = EFI_BLOCK_IO_PROTOCOL_GUID;
    EFI_DEVICE_PATH_PROTOCOL* remaining = full;
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(LibBootServices->LocateDevicePath(&blockIo, &remaining, &handle), EFI_SUCCESS);
    EXPECT_TRUE(IsDevicePathEnd(remaining));
    EXPECT_EQ(handle, ScsiLunDevice(drive, lun)->Handle);
    UINT8* back = targetBytes;
    UINT64 backLun = 99;
    EXPECT_EQ(pt->GetTargetLun(pt, node, &back, &backLun), EFI_SUCCESS);
    EXPECT_EQ(backLun, lun);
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
  Bytes other = ReadFile(paths[1]);
  ASSERT_EQ(io->WriteBlocks(io, io->Media->MediaId, 1, zeros.size(), zeros.data()), EFI_SUCCESS);
  Bytes lun0 = ReadFile(paths[0]);
  EXPECT_TRUE(AllZero(Bytes(lun0.begin() + 512, lun0.begin() + 1024)));
  EXPECT_EQ(ReadFile(paths[1]), other);

  // Commands through the pass-thru itself are not carried out.
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  UINT8 zero[TARGET_MAX_BYTES] = {};
  EXPECT_EQ(pt->PassThru(pt, zero, 0, &packet, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(pt->PassThru(pt, zero, 5, &packet, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
