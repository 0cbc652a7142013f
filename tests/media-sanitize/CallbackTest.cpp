// Callback: the QuestionId table, the stored index and the start action's
// copy of the choices into the device record.
#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Globals.h"

using namespace sanitize;

class CallbackTest : public SanitizeTest {
 protected:
  // The devices are added before the driver starts and the page is built after that. The browser's
  // copy is taken last, so it begins equal to the stored variable.
  void SetUp() override {
    SanitizeTest::SetUp();
    for (int n = 0; n < 3; ++n) Storage.AddDevice("Disk " + std::to_string(n), nullptr);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    TriggerPageBuild();
    Browser.BrowserData = StoredSetup();
  }
  // Sends one changing action straight to the driver. Any effect on the choices is therefore the
  // driver's own doing, seen in Browser.BrowserData; the returned request is dropped.
  EFI_STATUS Raw(UINT16 id, UINT8 value) {  // without the browser's own store
    EFI_IFR_TYPE_VALUE v{};
    v.u8 = value;
    EFI_BROWSER_ACTION_REQUEST request = 0;
    return ConfigAccess()->Callback(ConfigAccess(), EFI_BROWSER_ACTION_CHANGING, id, 0, &v, &request);
  }
};

TEST_F(CallbackTest, RejectsNullArgumentsAndOtherActions) {
  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = ConfigAccess();
  EFI_IFR_TYPE_VALUE v{};
  EFI_BROWSER_ACTION_REQUEST request = 0;
  // Action 0 is EFI_BROWSER_ACTION_CHANGING, which the driver supports, so the null argument is
  // what gets refused here and not the action.
  EXPECT_EQ(access->Callback(nullptr, 0, kQuestionMethodType, 0, &v, &request), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->Callback(access, 0, kQuestionMethodType, 0, nullptr, &request), EFI_INVALID_PARAMETER);
  EXPECT_EQ(access->Callback(access, 0, kQuestionMethodType, 0, &v, nullptr), EFI_INVALID_PARAMETER);
  for (EFI_BROWSER_ACTION action : {EFI_BROWSER_ACTION_CHANGED, EFI_BROWSER_ACTION_RETRIEVE,
                                    EFI_BROWSER_ACTION_FORM_OPEN, EFI_BROWSER_ACTION_DEFAULT_STANDARD}) {
    EXPECT_EQ(access->Callback(access, action, kQuestionMethodType, 0, &v, &request), EFI_UNSUPPORTED);
  }
}

TEST_F(CallbackTest, BrowserDataUnavailableIsNotFound) {
  Browser.BrowserHasData = false;
  EXPECT_EQ(Raw(kQuestionMethodType, kMethodPurge), EFI_NOT_FOUND);
}

TEST_F(CallbackTest, EveryQuestionWritesTheSlotOfTheDeviceOpenedLast) {
  // Opening a device entry is what sets the index that the later questions use; the value passed
  // with it is 0.
  ASSERT_EQ(Raw(kQuestionDeviceEntry + 2, 0), EFI_SUCCESS);
  EXPECT_EQ(Driver.ShownIndex, 2);
  struct Case {
    UINT16 FirstId;
    UINT8 Value;
    UINTN Offset;
  };
  // The record is 193 bytes long: byte 0, then six arrays of 32 one-byte slots starting at 1, 33,
  // 65, 97, 129 and 161. With device 2 open, the password type belongs at 65 + 2 = 67.
  const Case cases[] = {{kQuestionPasswordType, kPasswordMaster, 65}, {kQuestionEraseMode, kEraseEnhanced, 97},
                        {kQuestionSanitizeMethod, kSanitizeOverwrite, 129},
                        {kQuestionSecureSetting, kSecureSettingCrypto, 161}};
  for (const Case& c : cases) {
    // The id names slot 0 (and then slot 31): the stored index wins.
    for (UINT16 position : {0, 31}) {
      ASSERT_EQ(Raw(static_cast<UINT16>(c.FirstId + position), c.Value), EFI_SUCCESS);
      EXPECT_EQ(Browser.BrowserData[c.Offset + 2], c.Value) << c.FirstId;
      // The first slot must stay 0 even in the round where the question id names it.
      EXPECT_EQ(Browser.BrowserData[c.Offset], 0) << c.FirstId;
      // Cleared so that the second round has to write the value itself instead of finding the
      // first one.
      Browser.BrowserData[c.Offset + 2] = 0;
    }
  }
  // Ids outside every range change nothing.
  Bytes before = Browser.BrowserData;
  EXPECT_EQ(Raw(10412, 9), EFI_SUCCESS);
  EXPECT_EQ(Raw(10638, 9), EFI_SUCCESS);
  EXPECT_EQ(Browser.BrowserData, before);
}

TEST_F(CallbackTest, MethodAndCommandChangesPreselectTheirDependents) {
  // With device 1 open, its choice is at the start of each array plus 1, as in 33 + 1 for the
  // command.
  ASSERT_EQ(Raw(kQuestionDeviceEntry + 1, 0), EFI_SUCCESS);
  // A command other than None is planted first, since otherwise a reset to None could not be told
  // from no change.
  Browser.BrowserData[33 + 1] = kCommandFormat;
  ASSERT_EQ(Raw(kQuestionMethodType + 1, kMethodClear), EFI_SUCCESS);
  EXPECT_EQ(Browser.BrowserData[1 + 1], kMethodClear);
  EXPECT_EQ(Browser.BrowserData[33 + 1], kCommandFormat) << "Clear leaves the command";
  ASSERT_EQ(Raw(kQuestionMethodType + 1, kMethodPurge), EFI_SUCCESS);
  EXPECT_EQ(Browser.BrowserData[33 + 1], kCommandNone) << "Purge resets the command to None";

  // Starts from a value other than the expected preselection, for the same reason as above; the
  // password type and erase mode are treated alike further down.
  Browser.BrowserData[129 + 1] = kSanitizeCrypto;
  ASSERT_EQ(Raw(kQuestionCommandType + 1, kCommandSanitize), EFI_SUCCESS);
  EXPECT_EQ(Browser.BrowserData[129 + 1], kSanitizeBlock);
  ASSERT_EQ(Raw(kQuestionCommandType + 1, kCommandFormat), EFI_SUCCESS);
  EXPECT_EQ(Browser.BrowserData[161 + 1], kSecureSettingUserData);
  Browser.BrowserData[65 + 1] = kPasswordMaster;
  Browser.BrowserData[97 + 1] = kEraseEnhanced;
  ASSERT_EQ(Raw(kQuestionCommandType + 1, kCommandSecureErase), EFI_SUCCESS);
  EXPECT_EQ(Browser.BrowserData[65 + 1], kPasswordUser);
  EXPECT_EQ(Browser.BrowserData[97 + 1], kEraseNormal);
  EXPECT_EQ(Browser.BrowserData[33 + 1], kCommandSecureErase);
}

TEST_F(CallbackTest, StartCopiesTheChoicesIntoTheRecord) {
  // Record 1 belongs to the device whose entry is opened in the loop.
  SanitizeDeviceRecord* r = Storage.Records[1].get();
  struct Case {
    UINT8 Command;
    UINT8 Sanitize, Secure, Format, Opal;
  };
  const Case cases[] = {{kCommandSanitize, 1, 0, 0, 0}, {kCommandSecureErase, 0, 1, 0, 0},
                        {kCommandFormat, 0, 0, 1, 0}, {kCommandOpal, 0, 0, 0, 1}, {kCommandNone, 0, 0, 0, 0}};
  Popup.ConfirmAnswer = kPopupAnswerDeclined;  // the copy is what is checked here
  for (const Case& c : cases) {
    // Opened anew in each round, so the start action works on device 1 whatever the previous round
    // left behind.
    ASSERT_EQ(Raw(kQuestionDeviceEntry + 1, 0), EFI_SUCCESS);
    Browser.BrowserData[1 + 1] = kMethodPurge;
    Browser.BrowserData[33 + 1] = c.Command;
    Browser.BrowserData[65 + 1] = kPasswordMaster;
    Browser.BrowserData[97 + 1] = kEraseEnhanced;
    Browser.BrowserData[129 + 1] = kSanitizeOverwrite;
    Browser.BrowserData[161 + 1] = kSecureSettingCrypto;
    // A value that no expectation uses, so the Format round passes just if the start action really
    // writes the 2.
    r->FormatSecureErase = 9;
    EXPECT_EQ(Raw(kQuestionStart, 0), EFI_SUCCESS);
    EXPECT_EQ(r->SanitizeChosen, c.Sanitize);
    EXPECT_EQ(r->SecureEraseChosen, c.Secure);
    EXPECT_EQ(r->FormatChosen, c.Format);
    EXPECT_EQ(r->OpalChosen, c.Opal);
    EXPECT_EQ(r->MethodType, kMethodPurge);
    EXPECT_EQ(r->CommandType, c.Command);
    EXPECT_EQ(r->StartRequested, 1) << "declined: the flag stays";
    // The details are compared for the command that uses them and left unchecked in the other
    // rounds.
    if (c.Sanitize) EXPECT_EQ(r->SanitizeMethod, kSanitizeOverwrite);
    if (c.Secure) EXPECT_EQ(r->PasswordType, kPasswordMaster);
    if (c.Secure) EXPECT_EQ(r->EraseMode, kEraseEnhanced);
    if (c.Format) EXPECT_EQ(r->FormatSecureErase, 2);
    // The browser data holds the master password type, yet Opal ends up with the admin type: for
    // this command the stored choice is not taken over.
    if (c.Opal) EXPECT_EQ(r->PasswordType, kPasswordAdmin);
  }
  // Declining must keep the storage double from being called at all, while the question was still
  // asked once in each of the five rounds, None included.
  EXPECT_TRUE(Storage.Calls.empty());
  EXPECT_EQ(Popup.Messages.size(), 5u);
  EXPECT_EQ(Popup.Messages[0].Type, kPopupYesNo);
  EXPECT_EQ(Popup.Messages[0].Title, "Warning!!!");
}
