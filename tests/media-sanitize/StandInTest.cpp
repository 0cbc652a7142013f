// The whole driver against the platform stand-ins: drives over disk-image
// files with their simulated commands, text pop-ups answered by a script,
// the variable store and clock. The browser is still the test's double.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Globals.h"
#include "platform/host/DiskImageBackend.h"
#include "platform/popup/Popups.h"
#include "platform/storage/StorageDevices.h"
#include "platform/variables/Variables.h"

using namespace sanitize;

namespace {

// Runs the driver end to end over temporary image files and judges it by the bytes left in them,
// the pop-up log and the drive records. A test adds its drives, calls Open to start the driver and
// enter a device form, makes its choices, queues the pop-up answers and then calls Start. The
// answers must be queued first because the pop-ups are answered while Start runs. Images begin
// filled with 0xC3, so an erase to zero and an untouched image are easy to tell apart.
void DropText(const CHAR16*, VOID*) {}

std::string Plain(const CHAR16* text) { return Narrow(text); }

}  // namespace

class StandInTest : public SanitizeTest {
 protected:
  void SetUp() override {
    SanitizeTest::SetUp();
    WithStandIns = true;
    char pattern[] = "/tmp/sanitize-standin-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    EFI_TIME start{2026, 12, 31, 23, 59, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(StartVariableServices(start), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(StartStorageServices(&handle), EFI_SUCCESS);
    ASSERT_EQ(StartPopupServices(DropText, nullptr), EFI_SUCCESS);
    // Script and log are global and outlive a test; without this reset, counts such as Questions
    // would carry over.
    ClearPopupScript();
    PopupLog = {};
  }
  void TearDown() override {
    EXPECT_EQ(CheckStorageInvariants(), nullptr);
    EXPECT_EQ(CheckVariableInvariants(), nullptr);
    ClearPopupScript();
    // The images are released before their files are unlinked, and after the storage check, since
    // the drives use their backends. NewImage recorded the files in Paths, so rmdir finds the
    // directory empty.
    Images.clear();
    for (const auto& p : Paths) unlink(p.c_str());
    rmdir(Dir.c_str());
    SanitizeTest::TearDown();
  }
  std::string NewImage(const std::string& name, UINT64 bytes, UINT8 fill) {
    std::string path = Dir + "/" + name;
    EXPECT_TRUE(DiskImage::Create(path, bytes, fill));
    // Recorded before the image is opened, so TearDown removes the file even if opening fails.
    Paths.push_back(path);
    Images.push_back(std::make_unique<DiskImage>(path));
    EXPECT_TRUE(Images.back()->Ok());
    return path;
  }
  // Adds a drive with 512-byte blocks over a new image. Name, backend, block size and capabilities
  // in extra are overwritten; its other fields, such as the password, are kept.
  StorageDriveRecord* Drive(const std::u16string& name, UINT64 bytes, UINT32 caps, std::string* path,
                            StorageDriveConfig extra = {}) {
    *path = NewImage(Narrow(name.c_str()) + ".img", bytes, 0xC3);
    Names.push_back(name);
    StorageDriveConfig config = extra;
    config.Name = Names.back().c_str();
    config.Backend = Images.back()->Backend();
    config.BlockSize = 512;
    config.Capabilities = caps;
    StorageDriveRecord* drive = AddStorageDrive(config);
    EXPECT_NE(drive, nullptr);
    return drive;
  }
  // Browser data is loaded after the page build, as a browser would read the variable on opening
  // the form. Its size is checked before Callback, which writes into it by offset.
  void Open(UINT16 index) {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    TriggerPageBuild();
    Browser.BrowserData = StoredSetup();
    ASSERT_EQ(Browser.BrowserData.size(), 193u);
    ASSERT_EQ(Callback(static_cast<UINT16>(kQuestionDeviceEntry + index), 0), EFI_SUCCESS);
  }
  // The SanitizeSetup variable as the variable stand-in keeps it.
  Bytes StoredSetup() {
    // Hides the base method, which reads the Vars double. A zero size asks for the length first;
    // an answer other than buffer-too-small gives an empty result.
    UINTN size = 0;
    UINT32 attributes = 0;
    if (Rt->GetVariable(const_cast<CHAR16*>(kVarstoreName), const_cast<EFI_GUID*>(&kVarstoreGuid), &attributes, &size,
                        nullptr) != EFI_BUFFER_TOO_SMALL) {
      return {};
    }
    Bytes data(size);
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(kVarstoreName), const_cast<EFI_GUID*>(&kVarstoreGuid), &attributes,
                              &size, data.data()),
              EFI_SUCCESS);
    return data;
  }
  std::string Dir;
  std::vector<std::string> Paths;
  std::vector<std::unique_ptr<DiskImage>> Images;
  std::vector<std::u16string> Names;
};

TEST_F(StandInTest, ClearAndPurgeZeroTheImageAndKeepItsSize) {
  std::string clearPath, purgePath;
  // 3 MiB plus 512 bytes is 6145 blocks, not a whole number of MiB, so a last block left out would
  // show.
  Drive(u"Clear disk", 3 * 1024 * 1024 + 512, 0, &clearPath);
  Drive(u"Purge disk", 1024 * 1024, 0, &purgePath);
  Open(0);
  ASSERT_EQ(Callback(kQuestionMethodType, kMethodClear), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Bytes cleared = ReadFileBytes(clearPath);
  EXPECT_EQ(cleared.size(), 3u * 1024 * 1024 + 512);
  EXPECT_EQ(cleared, Bytes(cleared.size(), 0));
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Clear Completed.");
  EXPECT_EQ(PopupLog.OpenWindows, 0u);

  // Question ids are per device: the second drive added uses the base ids plus 1.
  ASSERT_EQ(Callback(kQuestionDeviceEntry + 1, 0), EFI_SUCCESS);
  ASSERT_EQ(Callback(kQuestionMethodType + 1, kMethodPurge), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  Bytes purged = ReadFileBytes(purgePath);
  EXPECT_EQ(purged, Bytes(1024 * 1024, 0));
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Purge Completed.");
}

TEST_F(StandInTest, DecliningLeavesTheImageByteIdentical) {
  std::string path;
  Drive(u"Kept disk", 256 * 1024, 0, &path);
  Bytes before = ReadFileBytes(path);
  Open(0);
  // A refusal is not an error: Start still returns success after the one question.
  ASSERT_EQ(QueuePopupAnswer(false), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(PopupLog.Questions, 1u);
}

TEST_F(StandInTest, SecureEraseWithTheDrivePasswordErasesAndAWrongOneIsRefused) {
  std::string path;
  StorageDriveConfig extra{};
  extra.UserPassword = "correct horse";
  extra.NormalEraseUnits = 1;
  Drive(u"ATA disk", 128 * 1024, kDriveSecureErase, &path, extra);
  Bytes before = ReadFileBytes(path);
  Open(0);
  ASSERT_EQ(Callback(kQuestionMethodType, kMethodPurge), EFI_SUCCESS);
  ASSERT_EQ(Callback(kQuestionCommandType, kCommandSecureErase), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupText(u"wrong"), EFI_SUCCESS);
  // The wrong password ends this attempt with the image unchanged, and the same form can then be
  // started again. The second attempt needs its own answer and text, hence the new pair below.
  EXPECT_EQ(Start(), EFI_ACCESS_DENIED);
  EXPECT_EQ(ReadFileBytes(path), before);
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Unexpected error.\r\nProcess terminated.");

  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupText(u"correct horse"), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ReadFileBytes(path), Bytes(before.size(), 0));
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Secure Erase Completed.");
  EXPECT_EQ(PopupLog.PasswordPrompts, 2u);
}

TEST_F(StandInTest, SanitizeIsFollowedToItsEndThroughTheStatusQueries) {
  std::string path;
  StorageDriveRecord* drive = Drive(u"NVMe disk", 64 * 1024, kDriveSanitizeBlock, &path);
  Open(0);
  ASSERT_EQ(Callback(kQuestionMethodType, kMethodPurge), EFI_SUCCESS);
  ASSERT_EQ(Callback(kQuestionCommandType, kCommandSanitize), EFI_SUCCESS);  // Block Erase preselected
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(drive->SanitizeStarts, 1u);
  EXPECT_EQ(ReadFileBytes(path), Bytes(64 * 1024, 0));
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Sanitize Completed.");
  EXPECT_EQ(Stalls.size(), 4u);  // one per status query while it ran
}

TEST_F(StandInTest, OpalWithoutAdminPasswordSetsTheTypedOne) {
  std::string path;
  StorageDriveRecord* drive = Drive(u"Opal disk", 64 * 1024, kDriveOpal, &path);
  Open(0);
  ASSERT_EQ(Callback(kQuestionMethodType, kMethodPurge), EFI_SUCCESS);
  ASSERT_EQ(Callback(kQuestionCommandType, kCommandOpal), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupText(u"new admin"), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(drive->OpalErases, 1u);
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Opal Erase Completed.");
  // The erase need not leave zeros here; it is enough that the image no longer equals the old
  // fill.
  EXPECT_NE(ReadFileBytes(path), Bytes(64 * 1024, 0xC3));
}

TEST_F(StandInTest, ScsiLunsEndingInC1AreNeverWritten) {
  std::string paths[3];
  // The three LUNs belong to one controller and are reached as one device, so a single Start
  // covers them. The one numbered 0xC1 must keep its 0xC3 fill while both neighbours become zero.
  const UINT64 luns[3] = {0, 0xC1, 2};
  ScsiLunConfig configs[3];
  for (int i = 0; i < 3; ++i) {
    paths[i] = NewImage("lun" + std::to_string(i) + ".img", 96 * 1024, 0xC3);
    configs[i] = {luns[i], Images.back()->Backend(), 512};
  }
  ASSERT_NE(AddScsiController(u"SCSI array", configs, 3), nullptr);
  Open(0);
  ASSERT_EQ(Callback(kQuestionMethodType, kMethodPurge), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(ReadFileBytes(paths[0]), Bytes(96 * 1024, 0));
  EXPECT_EQ(ReadFileBytes(paths[1]), Bytes(96 * 1024, 0xC3));
  EXPECT_EQ(ReadFileBytes(paths[2]), Bytes(96 * 1024, 0));
  // Purge was chosen, yet the closing message expected for this array says Clear.
  EXPECT_EQ(Plain(PopupLog.LastMessage), "Clear Completed.");
}
