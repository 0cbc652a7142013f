// Clear and Purge by the driver itself, against real disk-image files.
#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Globals.h"
#include "drivers/media-sanitize/ProgressState.h"

using namespace sanitize;

namespace {

// Runs the driver's own Clear and Purge on image files and checks the recorded writes, the bytes
// left behind and the windows and messages shown. The fixture puts a file-backed block device
// behind one storage record; a test then picks a method with Choose and runs it with Start. The
// device must be added before StartDriver, and the browser's copy is taken from the stored setup
// only after the page build has written it. Expected positions follow from the 64 MiB chunk. The
// LUN tests go the same way with several block devices behind one pass-through double.
constexpr UINT64 kChunk = 64ull << 20;

}  // namespace

class OverwriteTest : public SanitizeTest {
 protected:
  // One device over an image file of `bytes` filled with 0xA5.
  SanitizeDeviceRecord* Disk(UINT64 bytes, UINT32 blockSize) {
    File = std::make_unique<ImageFile>(bytes, 0xA5);
    Io = std::make_unique<FileBlockIo>(File->Path(), blockSize);
    SanitizeDeviceRecord* r = Storage.AddDevice("Image disk", Io.get());
    EXPECT_EQ(StartDriver(), EFI_SUCCESS);
    TriggerPageBuild();
    Browser.BrowserData = StoredSetup();
    return r;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (auto& m : Popup.Messages) texts.push_back(m.Text);
    return texts;
  }
  // Declared before Io, so that Io, which is built on this file's path, is destroyed first.
  std::unique_ptr<ImageFile> File;
  std::unique_ptr<FileBlockIo> Io;
};

TEST_F(OverwriteTest, ClearZeroesEveryByteWithAShortLastChunk) {
  // One full chunk and three blocks: 64 MiB at 512 bytes is 131072 blocks, so the second write
  // starts at LBA 131072 and must shrink to 1536 bytes. A full-size second write would run past
  // the end, which the size check would show as a grown file.
  Disk(kChunk + 3 * 512, 512);
  Choose(0, kMethodClear);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(File->Size(), kChunk + 3 * 512);
  EXPECT_TRUE(File->AllBytesAre(0));
  ASSERT_EQ(Io->Writes.size(), 2u);
  EXPECT_EQ(Io->Writes[0].Lba, 0u);
  EXPECT_EQ(Io->Writes[0].Bytes, kChunk);
  EXPECT_EQ(Io->Writes[1].Lba, kChunk / 512);
  EXPECT_EQ(Io->Writes[1].Bytes, 3u * 512);
  // Confirmation, then the completion under the device's title.
  ASSERT_EQ(Popup.Messages.size(), 2u);
  // Only the first 24 characters are compared, which is exactly the length of the expected text;
  // whatever follows in the confirmation is left open.
  EXPECT_EQ(Popup.Messages[0].Text.substr(0, 24), "All data will be cleared");
  EXPECT_EQ(Popup.Messages[1].Text, "Clear Completed.");
  EXPECT_EQ(Popup.Messages[1].Title, "\x1b[1;31;mImage disk");
  // Window: opened at 0 with the stage text, updated, closed; the timer
  // was set at one second.
  ASSERT_GE(Popup.Progress.size(), 3u);
  EXPECT_EQ(Popup.Progress.front().Action, kProgressOpen);
  EXPECT_EQ(Popup.Progress.front().Percentage, 0u);
  EXPECT_EQ(Popup.Progress.front().Message,
            "Method Type: Clear\r\nStage : 1 of 1\r\nPlease do NOT power off or unplug your device.\r\n");
  EXPECT_EQ(Popup.Progress.back().Action, kProgressClose);
  // Zero here means that no progress window is left open after the run.
  EXPECT_EQ(Progress.WindowHandle, 0u);
  EXPECT_EQ(Storage.Records[0]->StartRequested, 0) << "the start flag is consumed";
}

TEST_F(OverwriteTest, ChunksHoldWholeBlocksWhenTheBlockSizeDoesNotDivideTheChunk) {
  // 64 MiB holds 16131 blocks of 4160 bytes with 3904 bytes left over. The chunk has to round down
  // to whole blocks, so the first write is 67104960 bytes and the second starts at LBA 16131 with
  // the remaining 3869 blocks.
  constexpr UINT32 kBlock = 4160;
  constexpr UINT64 kPerChunk = kChunk / kBlock;  // 16131 blocks
  Disk(20000ull * kBlock, kBlock);
  Choose(0, kMethodClear);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Io->Writes.size(), 2u);
  EXPECT_EQ(Io->Writes[0].Bytes, kPerChunk * kBlock);
  EXPECT_EQ(Io->Writes[1].Lba, kPerChunk);
  EXPECT_EQ(Io->Writes[1].Bytes, (20000 - kPerChunk) * kBlock);
  EXPECT_TRUE(File->AllBytesAre(0));
  EXPECT_EQ(File->Size(), 20000ull * kBlock);
}

TEST_F(OverwriteTest, PurgeWritesPatternComplementAndZerosPerChunk) {
  Disk(kChunk + 8 * 4096, 4096);
  // Fixes the clock before Start, because the pattern is made from it: the 32-bit nanosecond value
  // fills both halves of a 64-bit word, giving 0x1234567812345678.
  Vars.Now.Nanosecond = 0x12345678;
  Choose(0, kMethodPurge, kCommandNone);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(File->AllBytesAre(0));
  EXPECT_EQ(File->Size(), kChunk + 8 * 4096);
  // Two chunks of three passes each. All passes finish on one chunk before the next begins, so
  // write 4 is the complement pass of the second chunk, at LBA 16384.
  ASSERT_EQ(Io->Writes.size(), 6u);
  const UINT64 pattern = 0x1234567812345678ull;
  for (size_t chunk = 0; chunk < 2; ++chunk) {
    for (size_t pass = 0; pass < 3; ++pass) {
      const FileBlockIo::Write& w = Io->Writes[chunk * 3 + pass];
      UINT64 expected = pass == 0 ? pattern : pass == 1 ? ~pattern : 0;
      EXPECT_EQ(w.Lba, chunk * (kChunk / 4096));
      // The first and the last word are both compared, so a buffer only partly filled with the
      // pattern would be noticed, also in the short second chunk of eight blocks.
      EXPECT_EQ(w.FirstWord, expected) << chunk << "/" << pass;
      EXPECT_EQ(w.LastWord, expected) << chunk << "/" << pass;
    }
  }
  EXPECT_EQ(Popup.Messages.back().Text, "Purge Completed.");
  EXPECT_EQ(Popup.Progress.front().Message,
            "Method Type: Purge\r\nCommand Type: None\r\nStage : 1 of 1\r\n"
            "Please do NOT power off or unplug your device.\r\n");
}

struct WriteFailure {
  UINT8 Method;
  size_t Writes;  // calls made before the operation stopped
};

class OverwriteFailureTest : public OverwriteTest, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(OverwriteFailureTest, AWriteErrorHalfWayStopsAndIsReported) {
  const WriteFailure& c = GetParam();
  // Two chunks and one block make three chunks of work. The error comes in the second, so the
  // third must stay unattempted, which the last byte of the file shows.
  Disk(2 * kChunk + 4096, 4096);
  Io->FailFromLba = kChunk / 4096;  // the second chunk fails
  Choose(0, c.Method, c.Method == kMethodPurge ? kCommandNone : 0);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Io->Writes.size(), c.Writes);
  EXPECT_EQ(Popup.Messages.back().Text, "Device error.\r\nProcess terminated.");
  EXPECT_EQ(Popup.Progress.back().Action, kProgressClose);
  // The first chunk is overwritten, the rest untouched.
  Bytes data = File->Read();
  // The bytes on either side of the chunk border are checked: the one before it must be zero, for
  // Purge the result of the third pass, and the one after it must still hold the fill value.
  EXPECT_EQ(data[kChunk - 1], 0);
  EXPECT_EQ(data[kChunk], 0xA5);
  EXPECT_EQ(data.back(), 0xA5);
}

// The failing call is counted too. Clear makes one good write and one failed one, hence 2; Purge
// makes three passes over the first chunk and fails on the first pass of the second, hence 4.
INSTANTIATE_TEST_SUITE_P(Methods, OverwriteFailureTest,
                         ::testing::Values(WriteFailure{kMethodClear, 2}, WriteFailure{kMethodPurge, 4}),
                         [](const auto& info) { return info.param.Method == kMethodClear ? "Clear" : "Purge"; });

TEST_F(OverwriteTest, DecliningTheConfirmationLeavesTheFileByteIdentical) {
  Disk(1 << 20, 512);
  Bytes before = File->Read();
  Popup.ConfirmAnswer = kPopupAnswerDeclined;
  Choose(0, kMethodPurge, kCommandNone);
  // Declining is not an error: the driver returns success, and the single message counted below is
  // the confirmation itself.
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(Io->Writes.empty());
  EXPECT_EQ(File->Read(), before);
  EXPECT_EQ(Popup.Messages.size(), 1u);
  EXPECT_TRUE(Popup.Progress.empty());
}

TEST_F(OverwriteTest, NoMediaOrNoBlockIoIsADeviceError) {
  Disk(1 << 20, 512);
  Io->Media.MediaPresent = FALSE;
  Choose(0, kMethodClear);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Io->Writes.empty());
  // A block size above the chunk would give chunks of no block.
  Io->Media.MediaPresent = TRUE;
  Io->Media.BlockSize = 128u << 20;
  Io->Media.LastBlock = 0;
  // A run consumes the start flag, so it is raised again by hand for the second run; the method
  // chosen above still applies. The new block size is 128 MiB, and 64 MiB divided by that is zero
  // blocks per chunk.
  Storage.Records[0]->StartRequested = 1;
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Io->Writes.empty());
}

class LunTest : public SanitizeTest {};

TEST_F(LunTest, EachLunIsClearedExceptThoseEndingInC1) {
  // Only the low byte decides: 0x1C1 is skipped like 0xC1, while LUN 1, whose low byte is 0x01, is
  // cleared.
  const UINT64 luns[] = {0, 0xC1, 1, 0x1C1};
  std::vector<std::unique_ptr<ImageFile>> files;
  std::vector<std::unique_ptr<FileBlockIo>> ios;
  PassThruDouble passThru;
  for (UINT64 lun : luns) {
    // The low digit of the LUN varies the size: LUN 0 gets 262144 bytes and LUN 1 gets 262656.
    // Clearing LUN 1 with the length of LUN 0 would leave its last block unwritten.
    files.push_back(std::make_unique<ImageFile>(256 * 1024 + 512 * (lun & 0xF), 0x5A));
    ios.push_back(std::make_unique<FileBlockIo>(files.back()->Path(), 512));
    passThru.AddLun(lun, ios.back().get());
  }
  // The record has no block I/O of its own; its storage is reached only through the LUNs of the
  // pass-through double.
  SanitizeDeviceRecord* r = Storage.AddDevice("SCSI array", nullptr);
  passThru.Install(Bs, r);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  Browser.BrowserData = StoredSetup();
  // Purge without a command on such a device is a Clear of each LUN.
  Choose(0, kMethodPurge, kCommandNone);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_TRUE(files[0]->AllBytesAre(0));
  EXPECT_TRUE(files[2]->AllBytesAre(0));
  EXPECT_TRUE(files[1]->AllBytesAre(0x5A));
  EXPECT_TRUE(files[3]->AllBytesAre(0x5A));
  EXPECT_TRUE(ios[1]->Writes.empty());
  EXPECT_TRUE(ios[3]->Writes.empty());
  EXPECT_EQ(files[2]->Size(), 256u * 1024 + 512);
  std::vector<std::string> windows;
  for (auto& p : Popup.Progress) {
    if (p.Action == kProgressOpen) windows.push_back(p.Message);
  }
  // One window is opened for each cleared LUN and none for the two skipped ones, so the second
  // window belongs to LUN 1.
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1], "Method Type: Clear\r\nLUN : 1\r\nPlease do NOT power off or unplug your device.\r\n");
  EXPECT_EQ(Popup.Messages.back().Text, "Clear Completed.");
  // The messages are per device, not per LUN: one confirmation and one completion.
  EXPECT_EQ(Popup.Messages.size(), 2u);
}

TEST_F(LunTest, AFailingLunEndsTheOperationWithItsError) {
  PassThruDouble passThru;
  ImageFile a(64 * 1024, 0x11), b(64 * 1024, 0x22);
  FileBlockIo ioA(a.Path(), 512), ioB(b.Path(), 512);
  // LUN 0 fails on its very first block. LUN 1 comes after it and must not be reached, so its fill
  // value survives.
  ioA.FailFromLba = 0;
  passThru.AddLun(0, &ioA);
  passThru.AddLun(1, &ioB);
  SanitizeDeviceRecord* r = Storage.AddDevice("SCSI", nullptr);
  passThru.Install(Bs, r);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  TriggerPageBuild();
  Browser.BrowserData = StoredSetup();
  Choose(0, kMethodClear);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(b.AllBytesAre(0x22));
  EXPECT_EQ(Popup.Messages.back().Text, "Device error.\r\nProcess terminated.");
  // Without a pass-through context: invalid for Clear.
  r->PassThruContext->Present = 0;
  r->StartRequested = 1;
  EXPECT_EQ(Start(), EFI_INVALID_PARAMETER);
}
