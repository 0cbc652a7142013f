// Purge by device command: Sanitize, Secure Erase, Format and Opal Erase
// through the storage-erase double, and what becomes of the password.
#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Globals.h"
#include "drivers/media-sanitize/ProgressState.h"

using namespace sanitize;

// Runs each purge command against a storage double that records calls, and checks the operations
// sent, the popups shown, the progress reported and what is left of the password. SetUp makes a
// device with the listed capabilities on, and a test switches off the one it is about. Open must
// come before Choose and Start, because it starts the driver, builds the pages and fills the
// browser's data. The tests then compare Storage.Calls, Popup and Stalls, which keep growing until
// a test clears them.
class DeviceCommandTest : public SanitizeTest {
 protected:
  void SetUp() override {
    SanitizeTest::SetUp();
    // The 0x3C fill is a marker: if the driver wrote to the medium itself, AllBytesAre(0x3C) would
    // fail.
    File = std::make_unique<ImageFile>(64 * 1024, 0x3C);
    Io = std::make_unique<FileBlockIo>(File->Path(), 512);
    Record = Storage.AddDevice("NVMe drive", Io.get());
    Record->SupportsSanitize = Record->SanitizeSupportsCrypto = Record->SanitizeSupportsBlock = 1;
    Record->SanitizeSupportsOverwrite = 1;
    // Secure Erase needs both flags, and the refusal test clears them one at a time.
    Record->SupportsSecureErase = Record->SecureErasePasswordSet = 1;
    Record->SupportsFormat = Record->FormatSupportsCrypto = 1;
    Record->SupportsOpal = 1;
    // The two times differ so that the expected duration shows which one was used.
    Record->NormalEraseTime = 2;
    Record->EnhancedEraseTime = 5;
    Record->SanitizeDenominator = 40;
  }
  void Open() {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    TriggerPageBuild();
    // Taken last, so that the browser starts from the setup as it is stored after the page build.
    Browser.BrowserData = StoredSetup();
  }
  // Reduces the recorded calls to their operation codes, so one comparison checks order, number
  // and kind together.
  std::vector<UINT8> Operations() {
    std::vector<UINT8> ops;
    for (auto& c : Storage.Calls) ops.push_back(c.Operation);
    return ops;
  }
  // Members are destroyed in reverse order, so Io goes before the image it was opened on.
  std::unique_ptr<ImageFile> File;
  std::unique_ptr<FileBlockIo> Io;
  // Not owned: it points at the record AddDevice returned, and tests change capabilities through
  // it.
  SanitizeDeviceRecord* Record = nullptr;
};

TEST_F(DeviceCommandTest, SanitizeStartsTheChosenMethodAndPollsUntilDone) {
  Open();
  Choose(0, kMethodPurge, kCommandSanitize);  // preselects Block Erase
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // One query (0), the start (2), then three polls (0), with one stall for each poll.
  EXPECT_EQ(Operations(), (std::vector<UINT8>{0, 2, 0, 0, 0}));
  EXPECT_EQ(Stalls, (std::vector<UINTN>{10000000, 10000000, 10000000}));
  // The run ends at 30 of 40, so completion does not depend on the count reaching the denominator.
  EXPECT_EQ(Progress.CurrentCount, 30u);
  EXPECT_EQ(Progress.Denominator, 40);
  EXPECT_EQ(Popup.Messages.back().Text, "Sanitize Completed.");
  EXPECT_EQ(Popup.Progress.front().Message,
            "Method Type: Purge\r\nCommand Type: Sanitize\r\nStage : 1 of 1\r\n"
            "Please do NOT power off or unplug your device.\r\n");
  EXPECT_TRUE(File->AllBytesAre(0x3C)) << "the device's own command erases, not the driver";
}

TEST_F(DeviceCommandTest, ARunningSanitizeIsFollowedNotRestarted) {
  Open();
  Choose(0, kMethodPurge, kCommandSanitize);
  Storage.List.SanitizeRunning = 1;
  // With three left, the first operation 0 already counts as one of them, so three calls in all
  // finish the run.
  Storage.SanitizeLeft = 3;
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The query sees it running: no start operation, only polls.
  EXPECT_EQ(Operations(), (std::vector<UINT8>{0, 0, 0}));
}

TEST_F(DeviceCommandTest, SanitizeMethodWithoutSupportKeepsTheQueryStatus) {
  Record->SanitizeSupportsOverwrite = 0;
  Open();
  Choose(0, kMethodPurge, kCommandSanitize);
  // Choose has already preselected Block Erase, so the method is changed afterwards through the
  // form callback.
  ASSERT_EQ(Callback(kQuestionSanitizeMethod, kSanitizeOverwrite), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Two calls of operation 0 and no start code: the method is never sent, and Start returns the
  // success of the query.
  EXPECT_EQ(Operations(), (std::vector<UINT8>{0, 0}));
}

TEST_F(DeviceCommandTest, UnsupportedCommandsWarnAndRefuse) {
  Open();
  struct Case {
    UINT8 Command;
    // A pointer to member lets the table name the flag that each case clears and then restores.
    UINT8 SanitizeDeviceRecord::*Capability;
    const char* Warning;  // nullptr: refused without a message
  };
  const Case cases[] = {
      {kCommandSanitize, &SanitizeDeviceRecord::SupportsSanitize,
       "This disk does NOT support Sanitize feature.\r\nPlease reselect method.\r\n"},
      {kCommandSecureErase, &SanitizeDeviceRecord::SupportsSecureErase,
       "This disk does NOT support Secure Erase feature.\r\nPlease reselect method.\r\n"},
      {kCommandSecureErase, &SanitizeDeviceRecord::SecureErasePasswordSet,
       "This disk doesn't have passowrd set.\r\nSecure Erase will require password set.\r\n"},
      {kCommandFormat, &SanitizeDeviceRecord::SupportsFormat, nullptr},
  };
  for (const Case& c : cases) {
    Choose(0, kMethodPurge, c.Command);
    // Cleared after Choose, so the selection goes through and it is Start that finds the
    // capability missing.
    Record->*c.Capability = 0;
    Popup.Messages.clear();
    EXPECT_EQ(Start(), EFI_UNSUPPORTED);
    // One message appears in every case and the warning is a second one. An ASSERT is used because
    // Messages[1] is read next.
    ASSERT_EQ(Popup.Messages.size(), c.Warning ? 2u : 1u);
    if (c.Warning) {
      EXPECT_EQ(Popup.Messages[1].Title, "Warning!!!");
      EXPECT_EQ(Popup.Messages[1].Text, c.Warning);
    }
    // Restored so that the next case fails for its own flag only; the password case needs Secure
    // Erase support back on.
    Record->*c.Capability = 1;
  }
  EXPECT_TRUE(Storage.Calls.empty());
}

TEST_F(DeviceCommandTest, SecureEraseSendsThePasswordBlockAndLeavesNoCopy) {
  Open();
  // The starting value 99 makes the final check fail if the hook never sees the result message.
  Popup.Password = u"Sw0rdfish-77";
  // By the time the result is shown the block is already wiped.
  size_t copiesAtResult = 99;
  Popup.OnMessage = [&](const MessageCall& m) {
    if (m.Text == "Secure Erase Completed.") copiesAtResult = CountInArena("Sw0rdfish-77");
  };
  Choose(0, kMethodPurge, kCommandSecureErase);
  ASSERT_EQ(Callback(kQuestionPasswordType, kPasswordMaster), EFI_SUCCESS);
  ASSERT_EQ(Callback(kQuestionEraseMode, kEraseEnhanced), EFI_SUCCESS);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_EQ(Storage.Calls.size(), 1u);
  EXPECT_EQ(Storage.Calls[0].Operation, kEraseSecureErase);
  EXPECT_EQ(Storage.Calls[0].Password, "Sw0rdfish-77");
  // Master gives the not-user bit and Enhanced gives the other; User with Normal gives 0, as the
  // failure test below expects.
  EXPECT_EQ(Storage.Calls[0].Control, kEraseControlNotUser | kEraseControlEnhanced);
  // The enhanced time 5 gives 600 seconds; using the normal time 2 by mistake would give 240.
  EXPECT_EQ(Progress.ExpectedSeconds, 5u * 120u);
  ASSERT_EQ(Popup.Prompts.size(), 1u);
  EXPECT_EQ(Popup.Prompts[0].PromptId, kStrEnterMaster);
  EXPECT_EQ(Popup.Prompts[0].Label, kStrBlank);
  EXPECT_EQ(Popup.Prompts[0].MaxLength, 32);
  EXPECT_EQ(Popup.Prompts[0].Flags, 1);
  EXPECT_EQ(Popup.Prompts[0].Count, 1u);
  EXPECT_EQ(Popup.Progress.front().Message,
            "Method Type: Purge\r\nCommand Type: Secure Erase\r\nPassword Type: MASTER\r\nErase Mode: ENHANCED\r\n"
            "Please do NOT power off or unplug your device.\r\n");
  EXPECT_EQ(Popup.Messages.back().Text, "Secure Erase Completed.");
  // Neither the typed text nor the block's bytes are anywhere in memory.
  EXPECT_EQ(copiesAtResult, 0u);
  EXPECT_EQ(CountInArena("Sw0rdfish-77"), 0u);
}

TEST_F(DeviceCommandTest, PasswordIsWipedWhenTheEraseFails) {
  Open();
  Popup.Password = u"FailingPass1";
  Storage.FailOperation[kEraseSecureErase] = EFI_DEVICE_ERROR;
  Choose(0, kMethodPurge, kCommandSecureErase);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Storage.Calls[0].Control, 0);  // User, Normal
  EXPECT_EQ(Popup.Messages.back().Text, "Device error.\r\nProcess terminated.");
  EXPECT_EQ(CountInArena("FailingPass1"), 0u);
  // And when the prompt itself fails after text was typed.
  Popup.Password = u"PromptFails2";
  Popup.PromptStatus = EFI_ABORTED;
  // Choose is not called again, so the request flag is raised by hand for the second run.
  Record->StartRequested = 1;
  EXPECT_EQ(Start(), EFI_ABORTED);
  // Still the one call from the first run: a failed prompt stops the command before the device is
  // reached.
  EXPECT_EQ(Storage.Calls.size(), 1u);
  EXPECT_EQ(CountInArena("PromptFails2"), 0u);
}

TEST_F(DeviceCommandTest, AnEmptyPasswordIsRefused) {
  Open();
  Popup.Password = u"";
  Choose(0, kMethodPurge, kCommandSecureErase);
  EXPECT_EQ(Start(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Storage.Calls.empty());
  EXPECT_EQ(Popup.Messages.back().Title, "Warning!!!");
  EXPECT_EQ(Popup.Messages.back().Text, "Invalid Password.\r\nExit Media Sanitization process.\r\n");
  // The refusal comes ahead of both the device call and the progress screen.
  EXPECT_TRUE(Popup.Progress.empty());
}

TEST_F(DeviceCommandTest, FormatPollsAndPassesTheSecureEraseSetting) {
  Open();
  Choose(0, kMethodPurge, kCommandFormat);  // preselects UserData
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Record->FormatSecureErase, 1);
  // One start (5) and two polls (6).
  EXPECT_EQ(Operations(), (std::vector<UINT8>{5, 6, 6}));
  EXPECT_EQ(Progress.CurrentCount, 100u);
  EXPECT_EQ(Popup.Messages.back().Text, "Format Completed.");
  // A status other than the device ones is an unexpected error.
  Storage.FailOperation[kEraseFormatStart] = EFI_VOLUME_FULL;
  Record->StartRequested = 1;
  // The status is returned unchanged even though the message shown is the general one.
  EXPECT_EQ(Start(), EFI_VOLUME_FULL);
  EXPECT_EQ(Popup.Messages.back().Text, "Unexpected error.\r\nProcess terminated.");
}

TEST_F(DeviceCommandTest, OpalSetsTheAdminPasswordOnlyWhenNoneIsSet) {
  Open();
  struct Case {
    UINT8 AdminSet;
    std::vector<UINT8> Operations;
    size_t Warnings;
  };
  // Operation 7 sets the password and is sent only when none is set; 8, 9 and 10 follow in both
  // cases.
  const Case cases[] = {{0, {7, 8, 9, 10}, 1}, {1, {8, 9, 10}, 0}};
  for (const Case& c : cases) {
    Record->OpalAdminPasswordSet = c.AdminSet;
    // One driver run serves both cases, so the records of the first must be dropped before the
    // second.
    Storage.Calls.clear();
    Popup.Messages.clear();
    Popup.Prompts.clear();
    Stalls.clear();
    Popup.Password = u"OpalAdmin9";
    Choose(0, kMethodPurge, kCommandOpal);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Operations(), c.Operations);
    for (auto& call : Storage.Calls) {
      EXPECT_EQ(call.Password, "OpalAdmin9");
      EXPECT_EQ(call.Control, 0);
    }
    EXPECT_EQ(Popup.Prompts.at(0).PromptId, kStrEnterOpalAdmin);
    // One stall more than there are operations: 5 for the four-step case, 4 for the three-step
    // case.
    EXPECT_EQ(Stalls.size(), c.Operations.size() + 1);
    // Counted by text, because other messages are shown in the same run.
    size_t warnings = 0;
    for (auto& m : Popup.Messages) {
      warnings += m.Text == "This disk doesn't have Opal Admin passowrd set.\r\nPlease enter new password.\r\n";
    }
    EXPECT_EQ(warnings, c.Warnings);
    EXPECT_EQ(Popup.Messages.back().Text, "Opal Erase Completed.");
    EXPECT_EQ(Progress.CurrentCount, 100u);
    EXPECT_EQ(CountInArena("OpalAdmin9"), 0u);
  }
  // The first failing step ends the sequence.
  Storage.Calls.clear();
  // The admin password still counts as set from the last case, so the sequence begins at 8, fails
  // at 9 and never sends 10.
  Storage.FailOperation[kEraseOpalStep2] = EFI_DEVICE_ERROR;
  Choose(0, kMethodPurge, kCommandOpal);
  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Operations(), (std::vector<UINT8>{8, 9}));
}

TEST_F(DeviceCommandTest, NothingRunsWithoutStorageEraseOrPopups) {
  ASSERT_EQ(StartDriver(false), EFI_SUCCESS);
  TriggerPageBuild();
  // The page build leaves the device list empty, so Start has nothing to act on and is refused.
  EXPECT_TRUE(Form(kDeviceListForm).Opcodes.empty());
  EXPECT_EQ(Start(), EFI_UNSUPPORTED);
}
