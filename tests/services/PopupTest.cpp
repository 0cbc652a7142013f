// Pop-ups draw text boxes, answer from the script (or decline when there
// is nobody to ask) and never show a password.
#include <gtest/gtest.h>

#include <string>

#include "common/TestBoot.h"
#include "platform/popup/Popups.h"
#include "support/Library.h"

namespace {

// Boots the foundation, then starts the pop-up services with a writer that appends to Screen.
// Tests call through the located protocol and check three things: the returned values, the text in
// Screen and the counters in PopupLog.
class PopupTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // The lambda captures nothing, so the fixture's Screen reaches it through the context pointer.
    ASSERT_EQ(StartPopupServices(
                  [](const CHAR16* text, VOID* ctx) { *static_cast<std::u16string*>(ctx) += text; }, &Screen),
              EFI_SUCCESS);
    EFI_GUID guid = POPUP_SERVICES_PROTOCOL_GUID;
    ASSERT_EQ(LibBootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<VOID**>(&Popups)), EFI_SUCCESS);
  }
  // A test may end with answers still queued, as the first one does; clearing them keeps the next
  // test's script its own.
  void TearDown() override { ClearPopupScript(); }
  std::u16string Screen;
  POPUP_SERVICES_PROTOCOL* Popups = nullptr;
};

TEST_F(PopupTest, QuestionsTakeScriptedAnswersAndDeclineWithoutOne) {
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(false), EFI_SUCCESS);
  CHAR16 title[] = u"Warning!!!";
  CHAR16 text[] = u"All data will be cleared.\r\nDo you want to continue.\r\n";
  // Starts at a value other than the expected 0, so a MessageBox that never wrote the answer would
  // fail the first check.
  UINT8 answer = 0xEE;
  ASSERT_EQ(Popups->MessageBox(title, text, kPopupYesNo, &answer), EFI_SUCCESS);
  // Answers are taken in the order queued: true comes back as 0, then false as
  // kPopupAnswerDeclined.
  EXPECT_EQ(answer, 0);
  ASSERT_EQ(Popups->MessageBox(title, text, kPopupYesNo, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, kPopupAnswerDeclined);
  ASSERT_EQ(Popups->MessageBox(title, text, kPopupYesNo, &answer), EFI_SUCCESS);
  EXPECT_EQ(answer, kPopupAnswerDeclined);  // nobody to ask: the safe answer
  // A notice needs no answer and does not use the script.
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(Popups->MessageBox(title, text, kPopupNotice, &answer), EFI_SUCCESS);
  EXPECT_EQ(PendingPopupAnswers(), 1u);
  // Three yes/no boxes count as questions; the notice raises only the message box count, to four.
  EXPECT_EQ(PopupLog.Questions, 3u);
  EXPECT_EQ(PopupLog.MessageBoxes, 4u);
  EXPECT_NE(Screen.find(u"| Do you want to continue."), std::u16string::npos);
  EXPECT_NE(Screen.find(u"[Y] Yes   [N] No"), std::u16string::npos);
}

TEST_F(PopupTest, TitlesLoseTheirColourSequences) {
  // The whole sequence must go, from the escape character through the "m", leaving "Disk 0" both
  // in the log and on the screen.
  CHAR16 title[] = u"\x1b[1;31;mDisk 0";
  CHAR16 text[] = u"Clear Completed.";
  UINT8 answer;
  ASSERT_EQ(Popups->MessageBox(title, text, kPopupNotice, &answer), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(PopupLog.LastTitle), u"Disk 0");
  EXPECT_EQ(Screen.find(u"\x1b"), std::u16string::npos);
  EXPECT_NE(Screen.find(u"| Disk 0 "), std::u16string::npos);
}

TEST_F(PopupTest, ProgressWindowOpensUpdatesAndCloses) {
  UINTN window = 0;
  UINTN extra = 0;
  CHAR16 title[] = u"Disk 0";
  CHAR16 text[] = u"Method Type: Clear\r\n";
  // Opening stores a nonzero handle in window, which later calls pass back. Closing resets it to
  // 0, so the final update has no window to address and is refused.
  ASSERT_EQ(Popups->ProgressBox(kProgressOpen, title, text, nullptr, 0, &window, &extra), EFI_SUCCESS);
  EXPECT_NE(window, 0u);
  EXPECT_EQ(PopupLog.OpenWindows, 1u);
  ASSERT_EQ(Popups->ProgressBox(kProgressUpdate, title, text, nullptr, 135, &window, &extra), EFI_SUCCESS);
  EXPECT_EQ(PopupLog.LastPercentage, 135u);  // not limited to 100
  EXPECT_NE(Screen.find(u"Progress: 135%"), std::u16string::npos);
  ASSERT_EQ(Popups->ProgressBox(kProgressClose, title, nullptr, nullptr, 0, &window, &extra), EFI_SUCCESS);
  EXPECT_EQ(window, 0u);
  EXPECT_EQ(PopupLog.OpenWindows, 0u);
  EXPECT_EQ(Popups->ProgressBox(kProgressUpdate, title, text, nullptr, 1, &window, &extra), EFI_INVALID_PARAMETER);
}

TEST_F(PopupTest, PasswordIsTypedFromTheScriptAndShownAsStars) {
  ASSERT_EQ(QueuePopupText(u"s3cret-pass"), EFI_SUCCESS);
  // Room for 32 characters and the terminator, matching the length the 40-character entry below is
  // cut to.
  CHAR16 buffer[33] = {};
  POPUP_PASSWORD_ENTRY entry = {41, kPasswordMaxChars, 1, buffer};
  ASSERT_EQ(Popups->PasswordPrompt(nullptr, 38, &entry, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"s3cret-pass");
  EXPECT_EQ(Screen.find(u"s3cret"), std::u16string::npos);
  // Eleven stars, one for each character of the scripted password.
  EXPECT_NE(Screen.find(u"***********"), std::u16string::npos);
  // Longer than the field: cut at its maximum. Nothing scripted: empty.
  ASSERT_EQ(QueuePopupText(u"0123456789012345678901234567890123456789"), EFI_SUCCESS);
  ASSERT_EQ(Popups->PasswordPrompt(nullptr, 38, &entry, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(buffer).size(), 32u);
  // The buffer still holds 32 characters from the previous prompt, so a leading zero shows that an
  // unscripted prompt overwrites old input.
  ASSERT_EQ(Popups->PasswordPrompt(nullptr, 38, &entry, 1, nullptr), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(PopupLog.PasswordPrompts, 3u);
}

}  // namespace
