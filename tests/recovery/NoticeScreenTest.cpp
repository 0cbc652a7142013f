// The download screen and the dialog as drawn by the UI engine stand-in into
// the framebuffer: checked at the pixel positions the layout gives, against
// what a fault would change (panel, backdrop, bar steps, texts).
#include <gtest/gtest.h>

#include "NoticeFixture.h"
#include "drivers/recovery-notice/NoticeCheck.h"

namespace {

constexpr UINT32 kPage = 0x3080c0;        // what the screen showed before the notice
constexpr UINT32 kDimmedPage = 0x173f5f;  // kPage under black at opacity 0x80: each channel x 127 / 255
constexpr UINT32 kBlue = 0x1f5cd3;
constexpr UINT32 kWhite = 0xffffff;
constexpr UINT32 kBlack = 0x000000;
constexpr UINT32 kTrack = 0xd9d9d9;

// Class 0 positions.
constexpr UINT32 kBarX = 510, kBarY = 432, kBarW = 338, kBarH = 9;
constexpr UINT32 kPercentX = 808, kPercentY = 409, kPercentW = 45, kPercentH = 18;

class ScreenTest : public NoticeTest {
 protected:
  void SetUp() override {
    NoticeTest::SetUp();
    ASSERT_EQ(EntryStatus, EFI_SUCCESS);
    Paint(kPage);
  }
  EFI_STATUS Progress(UINT8 action, UINTN percent = 0) {
    return NoticeProtocol()->ShowProgress(action, 0, 0, 0, percent);
  }
  // Bar steps drawn: the blue part of the bar in twentieths.
  UINT32 BarSteps() {
    const UINT32 blue = CountInRow(kBarY + kBarH / 2, kBarX, kBarW, kBlue);
    for (UINT32 k = 0; k <= 20; ++k) {
      if (blue == kBarW * k / 20) return k;
    }
    ADD_FAILURE() << blue << " blue columns is no whole number of steps";
    return 99;
  }
  // The percentage text: every language reads the same, and its blue glyph
  // pixels span as many 8-pixel cells as it has characters, right-aligned.
  void ExpectPercentText(const std::u16string& text) {
    for (const char* language : {"en-US", "zh-chs", "pt-PT"}) EXPECT_EQ(StringOf(27, language), text) << language;
    auto [left, right] = Extent(kPercentX, kPercentY, kPercentW, kPercentH, kBlue);
    ASSERT_GE(left, 0) << "no percentage text drawn";
    const int cells = (kPercentX + kPercentW - left + 7) / 8;
    EXPECT_EQ(cells, static_cast<int>(text.size()));
    EXPECT_LT(right, static_cast<int>(kPercentX + kPercentW));
  }
};

TEST_F(ScreenTest, DownloadScreenAtZeroThirtyFiveAndHundredPercent) {
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  // Backdrop dims the page at 50 %; panel white with its border; title blue.
  EXPECT_EQ(Pixel(10, 10), kDimmedPage);
  EXPECT_EQ(Pixel(1365, 767), kDimmedPage);
  EXPECT_EQ(Pixel(474, 300), kDimmedPage);
  EXPECT_EQ(Pixel(475, 300), 0xb4b4b4u);
  EXPECT_EQ(Pixel(480, 500), kWhite);
  EXPECT_EQ(Pixel(890, 512), 0xb4b4b4u);
  EXPECT_EQ(Pixel(891, 512), kDimmedPage);
  EXPECT_GT(Extent(479, 294, 400, 28, kBlue).first, 479);
  EXPECT_GE(Extent(479, 349, 400, 22, kBlack).first, 479);
  // The empty bar: the track over its whole width, no step.
  EXPECT_EQ(CountInRow(kBarY + 4, kBarX, kBarW, kTrack), kBarW);
  EXPECT_EQ(Pixel(kBarX - 1, kBarY + 4), kWhite);
  EXPECT_EQ(BarSteps(), 0u);
  EXPECT_EQ(Engine.Cursor.X, 1366u);
  EXPECT_EQ(Engine.Cursor.AreaWidth, 3840u);
  SaveScreen("download-0");

  ASSERT_EQ(Progress(kProgressUpdate, 0), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 0u);
  ExpectPercentText(u"0%");
  for (UINTN p = 5; p <= 35; p += 5) ASSERT_EQ(Progress(kProgressUpdate, p), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 7u);
  ExpectPercentText(u"35%");
  // The overlay leaves backdrop and panel alone.
  EXPECT_EQ(Pixel(10, 10), kDimmedPage);
  EXPECT_EQ(Pixel(480, 500), kWhite);
  SaveScreen("download-35");

  for (UINTN p = 40; p <= 100; p += 5) ASSERT_EQ(Progress(kProgressUpdate, p), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 20u);
  ExpectPercentText(u"100%");
  SaveScreen("download-100");
  EXPECT_GE(Engine.Counters.Flushes, 1u + 1 + 7 + 13);
}

TEST_F(ScreenTest, ProgressNotOnAFiveStepKeepsTheBarAndRewritesTheText) {
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 5), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 7), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 1u);
  ExpectPercentText(u"7%");
  // A jump shows only its own step, but steps once shown stay.
  ASSERT_EQ(Progress(kProgressUpdate, 50), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 10u);
  ASSERT_EQ(Progress(kProgressUpdate, 20), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 10u);
}

TEST_F(ScreenTest, ProgressAboveHundredUpdatesOnlyTheText) {
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 100), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 105), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 20u);
  EXPECT_EQ(StringOf(27, "en-US"), u"105%");
  // A multiple of 5 far above 100 must not reach some other object.
  ASSERT_EQ(Progress(kProgressUpdate, 5ull * (0x100000000ull - 0xe0808 + 0xe0801)), EFI_SUCCESS);
  EXPECT_EQ(Pixel(10, 10), kDimmedPage);
  EXPECT_EQ(BarSteps(), 20u);
}

TEST_F(ScreenTest, UpdateBeforeShowDrawsOnlyTheOverlay) {
  ASSERT_EQ(Progress(kProgressUpdate, 10), EFI_SUCCESS);
  EXPECT_EQ(Notice.Screen, nullptr);
  ASSERT_NE(Notice.Overlay, nullptr);
  // No backdrop, no panel: the page shows around bar and percentage.
  EXPECT_EQ(Pixel(10, 10), kPage);
  EXPECT_EQ(Pixel(480, 500), kPage);
  EXPECT_EQ(BarSteps(), 2u);
  ExpectPercentText(u"10%");
  // A later show builds nothing new: the overlay exists.
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  EXPECT_NE(Notice.Screen, nullptr);
}

TEST_F(ScreenTest, ReleaseForgetsBothInstancesAndOtherActionsAreRefused) {
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 15), EFI_SUCCESS);
  EXPECT_EQ(Progress(3), EFI_UNSUPPORTED);
  EXPECT_EQ(Progress(0xff), EFI_UNSUPPORTED);
  ASSERT_EQ(Progress(kProgressRelease), EFI_SUCCESS);
  EXPECT_EQ(Notice.Screen, nullptr);
  EXPECT_EQ(Notice.Overlay, nullptr);
  // A new screen starts with an empty bar.
  Paint(kPage);
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  EXPECT_EQ(BarSteps(), 0u);
  EXPECT_EQ(Progress(kProgressRelease), EFI_SUCCESS);
}

constexpr UINT32 kMessageX = 479, kMessageY = 349, kMessageW = 400, kMessageH = 22;

// The message line holds a text of `cells` 8-pixel glyphs centred in it
// (glyphs keep a blank column or two at their sides).
void ExpectCentredText(NoticeTest* test, int cells) {
  auto [left, right] = test->Extent(kMessageX, kMessageY, kMessageW, kMessageH, kBlack);
  const int start = static_cast<int>(kMessageX + (kMessageW - cells * 8) / 2);
  EXPECT_GE(left, start);
  EXPECT_LE(left, start + 2);
  EXPECT_LT(right, start + cells * 8);
  EXPECT_GE(right, start + cells * 8 - 3);
}
#define ExpectCentredText(cells) ExpectCentredText(this, cells)

TEST_F(ScreenTest, ConfirmDialogEndsOnEnter) {
  Keys = {{0, u'x'}, {0, u'\r'}, {0, u'y'}};
  EXPECT_EQ(NoticeProtocol()->ShowMessage(0, u"Press to continue.\n"), EFI_SUCCESS);
  EXPECT_EQ(Engine.LoopResult, 1u);
  EXPECT_EQ(Keys.size(), 1u);  // 'y' was never read
  // "Confirm to continue": 19 cells centred in the 400-pixel line.
  ExpectCentredText(19);
  // The OK button has the focus: blue frame, focus fill, blue text.
  EXPECT_EQ(Pixel(603, 431), kBlue);
  EXPECT_EQ(Pixel(762, 466), kBlue);
  EXPECT_EQ(Pixel(606, 434), 0xe3ecfbu);
  EXPECT_GT(Extent(606, 434, 154, 30, kBlue).first, 606);
  EXPECT_EQ(Pixel(10, 10), kDimmedPage);
  EXPECT_EQ(Engine.Cursor.X, 683u);
  EXPECT_EQ(Engine.Cursor.Y, 384u);
  SaveScreen("dialog-confirm");
}

TEST_F(ScreenTest, AnyOtherMessageShowsNetworkErrorAndTheButtonEndsIt) {
  Keys = {{0, u' '}, {0, u'\r'}};
  // Without the line feed it is not the confirmation message.
  EXPECT_EQ(NoticeProtocol()->ShowMessage(0, u"Press to continue."), EFI_SUCCESS);
  EXPECT_EQ(Engine.LoopResult, 1u);
  EXPECT_EQ(Keys.size(), 1u);  // the button ended it on the space bar
  // "Network Error": 13 cells.
  ExpectCentredText(13);
  SaveScreen("dialog-network-error");
  WidgetNode* dialog = Notice.Dialog;

  // The dialog is built once; the confirmation shows again in the same one.
  Keys = {{0, u'\r'}};
  Paint(kPage);
  EXPECT_EQ(NoticeProtocol()->ShowMessage(0, u"Press to continue.\n"), EFI_SUCCESS);
  EXPECT_EQ(Notice.Dialog, dialog);
  ExpectCentredText(19);
  Keys = {{0, u'\r'}};
  EXPECT_EQ(NoticeProtocol()->ShowMessage(0, nullptr), EFI_SUCCESS);
}

TEST_F(ScreenTest, InstanceCheckAndDumpSeeTheTrees) {
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 5), EFI_SUCCESS);
  std::string dump;
  DumpNoticeInstances([](const CHAR8* line, VOID* context) { *static_cast<std::string*>(context) += line; }, &dump);
  EXPECT_NE(dump.find("overlay: built"), std::string::npos);
  EXPECT_NE(dump.find("widget 0xE0001 object 0xE0801 kind 1005 hidden"), std::string::npos) << dump;
  EXPECT_NE(dump.find("dialog: none"), std::string::npos);
  ASSERT_EQ(CheckNoticeInvariants(), nullptr);
  // A broken sibling link and a lost node are seen.
  WidgetNode* second = Notice.Overlay[1].NextSibling;
  Notice.Overlay[2].PreviousSibling = nullptr;
  EXPECT_STREQ(CheckNoticeInvariants(), "sibling links disagree");
  Notice.Overlay[2].PreviousSibling = &Notice.Overlay[1];
  Notice.Overlay[1].NextSibling = nullptr;
  EXPECT_NE(CheckNoticeInvariants(), nullptr);
  Notice.Overlay[1].NextSibling = second;
  Notice.Overlay[4].Data->Visibility = 1;
  EXPECT_STREQ(CheckNoticeInvariants(), "visibility neither shown nor hidden");
  Notice.Overlay[4].Data->Visibility = kVisible;
  EXPECT_EQ(CheckNoticeInvariants(), nullptr);
}

class ScreenClassOneTest : public ScreenTest {
 protected:
  UINT32 Mode() override { return 1; }
};

TEST_F(ScreenClassOneTest, PanelAndBarMoveWithTheClass) {
  ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
  ASSERT_EQ(Progress(kProgressUpdate, 50), EFI_SUCCESS);
  EXPECT_EQ(Pixel(512, 400), 0xb4b4b4u);
  EXPECT_EQ(Pixel(511, 400), kDimmedPage);
  EXPECT_EQ(Pixel(1439, 899), kDimmedPage);
  EXPECT_EQ(CountInRow(432 + 66 + 4, 510 + 37, kBarW, kBlue), kBarW / 2);
}

class ScreenLanguageTest : public ScreenTest {};

TEST_F(ScreenLanguageTest, TextsOfEveryLanguageHaveGlyphs) {
  // Each language's title and line are drawn with real glyphs: no outlined
  // boxes for missing characters, so the glyph pixels differ per language.
  const char* languages[] = {"en-US", "es-ES", "de-DE", "fr-FR", "zh-chs", "zh-cht",
                             "ru-RU", "ko-KR", "uk-UA", "ja-JP", "pt-PT"};
  std::vector<std::vector<UINT32>> titles;
  for (const char* language : languages) {
    ASSERT_EQ(UiEngineInterface.SetLanguage(language), EFI_SUCCESS);
    ASSERT_EQ(Progress(kProgressRelease), EFI_SUCCESS);
    Paint(kPage);
    const UINTN missing = Engine.Counters.MissingTexts;
    const UINTN glyphs = Engine.Counters.MissingGlyphs;
    ASSERT_EQ(Progress(kProgressShow), EFI_SUCCESS);
    EXPECT_EQ(Engine.Counters.MissingTexts, missing) << language;
    EXPECT_EQ(Engine.Counters.MissingGlyphs, glyphs) << language;
    std::vector<UINT32> title;
    for (UINT32 y = 294; y < 322; ++y)
      for (UINT32 x = 479; x < 879; ++x) title.push_back(Pixel(x, y));
    titles.push_back(title);
    if (std::string(language) == "ja-JP") SaveScreen("download-ja-JP");
    if (std::string(language) == "ru-RU") SaveScreen("download-ru-RU");
  }
  for (size_t i = 0; i < titles.size(); ++i)
    for (size_t j = i + 1; j < titles.size(); ++j) EXPECT_NE(titles[i], titles[j]) << languages[i] << " " << languages[j];
}

}  // namespace
