// The simulated drive commands: what each operation does to the medium,
// how progress advances, and what is refused.
#include "StorageTestSupport.h"

namespace {

// Commands go through the erase protocol with the drive's handle, as a caller without access to
// the record would send them. Commands that need no parameter block leave data null.
EFI_STATUS Execute(StorageDriveRecord* drive, UINT8 op, VOID* data = nullptr) {
  return StorageEraseInstance.Execute(drive->Shared.Handle, op, data);
}

TEST_F(StorageTest, SanitizeRunsOverSeveralQueriesThenLeavesZeros) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("nvme", 64 * 1024, kDriveSanitizeBlock, &path);
  Bytes before = ReadFile(path);
  // The two unsupported methods must not start anything; the block erase below still succeeds and
  // is the only start counted.
  EXPECT_EQ(Execute(drive, kEraseSanitizeCrypto), EFI_UNSUPPORTED);
  EXPECT_EQ(Execute(drive, kEraseSanitizeOverwrite), EFI_UNSUPPORTED);
  ASSERT_EQ(Execute(drive, kEraseSanitizeBlock), EFI_SUCCESS);
  EXPECT_EQ(Execute(drive, kEraseSanitizeBlock), EFI_ALREADY_STARTED);  // a running one is not restarted
  std::vector<UINT16> progress;
  // Queries are what move the erase forward. The limit of 10 makes an erase that never completes
  // fail the comparison below instead of hanging the test.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Execute(drive, kEraseQuerySanitize), EFI_SUCCESS);
    progress.push_back(StorageListInstance.SanitizeProgress);
    if (!StorageListInstance.SanitizeRunning) break;
    EXPECT_EQ(ReadFile(path), before) << "the medium changes only when the command completes";
  }
  // A query adds a quarter, 0x4000. The fourth would reach 0x10000, which does not fit in 16 bits,
  // so completion is reported as 0xFFFF.
  EXPECT_EQ(progress, (std::vector<UINT16>{0x4000, 0x8000, 0xC000, 0xFFFF}));
  Bytes after = ReadFile(path);
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(AllZero(after));
  // The attempt refused with EFI_ALREADY_STARTED is not counted as a start.
  EXPECT_EQ(drive->SanitizeStarts, 1u);
}

TEST_F(StorageTest, CryptoEraseLeavesUnreadableDataNotTheOriginal) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("nvme", 16 * 1024, kDriveSanitizeCrypto, &path);
  Bytes before = ReadFile(path);
  ASSERT_EQ(Execute(drive, kEraseSanitizeCrypto), EFI_SUCCESS);
  // The body is empty because the query in the condition does the work. A failing query ends the
  // loop too, and the checks below then see unchanged data.
  while (Execute(drive, kEraseQuerySanitize) == EFI_SUCCESS && StorageListInstance.SanitizeRunning) {
  }
  Bytes after = ReadFile(path);
  ASSERT_EQ(after.size(), before.size());
  size_t same = 0;
  for (size_t i = 0; i < after.size(); ++i) same += after[i] == before[i];
  // The limit is 16384 / 64 = 256 equal bytes. Unrelated data agrees in about one byte of 256,
  // here some 64, so chance matches pass while a mostly untouched image fails.
  EXPECT_LT(same, after.size() / 64);
  EXPECT_FALSE(AllZero(after));
}

TEST_F(StorageTest, SecureEraseNeedsTheRightPassword) {
  std::string path;
  StorageDriveConfig extra{};
  extra.UserPassword = "correct horse";
  extra.MasterPassword = "master";
  StorageDriveRecord* drive = AddDrive("ata", 32 * 1024, kDriveSecureErase, &path, extra);
  Bytes before = ReadFile(path);
  // The control bit selects which password is compared. The user password fails when sent as the
  // master one, and the master password fails when sent as the user one. The version without its
  // last letter shows that a matching beginning is not enough, and the empty one that a blank
  // field does not pass.
  struct Case {
    const char* Password;
    UINT16 Control;
  } refused[] = {{"wrong", 0}, {"correct hors", 0}, {"correct horse", kEraseControlNotUser}, {"master", 0}, {"", 0}};
  for (const auto& c : refused) {
    STORAGE_ERASE_BLOCK block = EraseBlock(c.Password, c.Control);
    EXPECT_EQ(Execute(drive, kEraseSecureErase, &block), EFI_ACCESS_DENIED) << c.Password;
    // The medium is compared after each refusal, so a command that erases first and checks the
    // password later is caught.
    EXPECT_EQ(ReadFile(path), before) << c.Password;
  }
  EXPECT_EQ(Execute(drive, kEraseSecureErase, nullptr), EFI_INVALID_PARAMETER);
  // kEraseControlNotUser selects the master password, and the enhanced bit is combined with it in
  // the same field.
  STORAGE_ERASE_BLOCK master = EraseBlock("master", kEraseControlNotUser | kEraseControlEnhanced);
  ASSERT_EQ(Execute(drive, kEraseSecureErase, &master), EFI_SUCCESS);
  EXPECT_TRUE(AllZero(ReadFile(path)));
  // A successful erase also removes the password, which decides the status of the next attempt.
  EXPECT_EQ(drive->Shared.SecureErasePasswordSet, 0);
  // With security disabled by the erase, a second erase needs a password set first.
  EXPECT_EQ(Execute(drive, kEraseSecureErase, &master), EFI_NOT_READY);
}

TEST_F(StorageTest, FormatAdvancesByQueriesAndHonoursTheSecureEraseSetting) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("nvme", 16 * 1024, kDriveFormat, &path);
  drive->Shared.FormatSecureErase = 2;  // cryptographic, not supported here
  EXPECT_EQ(Execute(drive, kEraseFormatStart), EFI_UNSUPPORTED);
  drive->Shared.FormatSecureErase = 1;
  ASSERT_EQ(Execute(drive, kEraseFormatStart), EFI_SUCCESS);
  std::vector<UINT8> progress;
  while (Execute(drive, kEraseQueryFormat) == EFI_SUCCESS) {
    progress.push_back(StorageListInstance.FormatProgress);
    if (!StorageListInstance.FormatRunning) break;
  }
  // Four queries add 25 percent each. The last value is recorded before the loop looks at
  // FormatRunning, so 100 is included.
  EXPECT_EQ(progress, (std::vector<UINT8>{25, 50, 75, 100}));
  EXPECT_TRUE(AllZero(ReadFile(path)));
}

TEST_F(StorageTest, OpalTakesOwnershipThenErasesInOrder) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("sed", 16 * 1024, kDriveOpal, &path);
  Bytes before = ReadFile(path);
  STORAGE_ERASE_BLOCK admin = EraseBlock("admin");
  STORAGE_ERASE_BLOCK wrong = EraseBlock("guess");
  // No administrator password yet: the steps are refused until step 7 sets it.
  EXPECT_EQ(Execute(drive, kEraseOpalStep1, &admin), EFI_ACCESS_DENIED);
  ASSERT_EQ(Execute(drive, kEraseOpalSetAdmin, &admin), EFI_SUCCESS);
  EXPECT_EQ(drive->Shared.OpalAdminPasswordSet, 1);
  EXPECT_EQ(Execute(drive, kEraseOpalSetAdmin, &wrong), EFI_ACCESS_DENIED);  // ownership is taken once
  EXPECT_EQ(Execute(drive, kEraseOpalStep2, &admin), EFI_NOT_READY);        // out of order
  // A wrong password at step 1 does not spoil the sequence; the same step succeeds right after
  // with the right one.
  EXPECT_EQ(Execute(drive, kEraseOpalStep1, &wrong), EFI_ACCESS_DENIED);
  ASSERT_EQ(Execute(drive, kEraseOpalStep1, &admin), EFI_SUCCESS);
  ASSERT_EQ(Execute(drive, kEraseOpalStep2, &admin), EFI_SUCCESS);
  // Steps 1 and 2 only advance the sequence. The data must stay intact until step 3, which does
  // the erase.
  EXPECT_EQ(ReadFile(path), before);
  ASSERT_EQ(Execute(drive, kEraseOpalStep3, &admin), EFI_SUCCESS);
  Bytes after = ReadFile(path);
  EXPECT_NE(after, before);
  EXPECT_EQ(after.size(), before.size());
  // The erase gives up ownership again, so the administrator password is gone afterwards.
  EXPECT_EQ(drive->Shared.OpalAdminPasswordSet, 0);
  EXPECT_EQ(drive->OpalErases, 1u);
}

TEST_F(StorageTest, UnknownDevicesAndOperationsAreRefused) {
  std::string path;
  StorageDriveRecord* drive = AddDrive("disk", 4096, 0, &path);
  // The handle belongs to no listed drive, and this is reported differently from a known drive
  // that lacks a feature.
  EXPECT_EQ(StorageEraseInstance.Execute(reinterpret_cast<EFI_HANDLE>(0x1000), kEraseQuerySanitize, nullptr),
            EFI_NOT_FOUND);
  // A number that is no operation is an invalid parameter, while a real operation the drive cannot
  // do is unsupported.
  EXPECT_EQ(Execute(drive, 11), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Execute(drive, kEraseSanitizeBlock), EFI_UNSUPPORTED);
  EXPECT_EQ(Execute(drive, kEraseFormatStart), EFI_UNSUPPORTED);
  // A filled block is passed so that a missing parameter cannot be the reason for the refusals.
  STORAGE_ERASE_BLOCK block = EraseBlock("x");
  EXPECT_EQ(Execute(drive, kEraseSecureErase, &block), EFI_UNSUPPORTED);
  EXPECT_EQ(Execute(drive, kEraseOpalSetAdmin, &block), EFI_UNSUPPORTED);
  // A query on a drive with nothing running reports idle.
  EXPECT_EQ(Execute(drive, kEraseQuerySanitize), EFI_SUCCESS);
  EXPECT_EQ(StorageListInstance.SanitizeRunning, 0);
}

}  // namespace
