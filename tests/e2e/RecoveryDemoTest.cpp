// The recovery demo end to end: the real HII, graphics-output, UI-engine and
// recovery-notice images and recovery-demo.efi with "all", every frame the
// engine flushes saved as a PNG file by the frame capture; the files are
// then read back and checked — the bar grows step by step, each language
// has its own texts, both dialogs show, and the help page's QR code of each
// language reads (with zbarimg) as that language's support link.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "E2eFixture.h"
#include "common/HelpPageQr.h"
#include "drivers/recovery-notice/LayoutTables.h"
#include "drivers/recovery-notice/QrEncoder.h"
#include "drivers/recovery-notice/SupportLink.h"
#include "platform/host/FrameCapture.h"
#include "platform/host/PngFile.h"

namespace {

constexpr const char* kLanguages[] = {"en-US", "es-ES", "de-DE", "fr-FR", "zh-chs", "zh-cht",
                                      "ru-RU", "ko-KR", "uk-UA", "ja-JP", "pt-PT"};
constexpr size_t kLanguageCount = std::size(kLanguages);
// Frames of one language, in the demo's order: the download screen, its 21
// steps (0 to 100 %), the two dialogs, the help page.
constexpr size_t kStepFrames = 21;
constexpr size_t kFramesPerLanguage = 1 + kStepFrames + 2 + 1;
constexpr size_t kConfirmFrame = 22, kErrorFrame = 23, kHelpFrame = 24;

constexpr uint32_t kBlue = 0x1f5cd3, kBlack = 0x000000, kWhite = 0xffffff, kTrack = 0xd9d9d9;

struct Frame {
  std::vector<uint32_t> Pixels;
  uint32_t Width = 0, Height = 0;
  uint32_t At(uint32_t x, uint32_t y) const { return Pixels[static_cast<size_t>(y) * Width + x] & 0xffffff; }
  uint32_t Count(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t rgb) const {
    uint32_t n = 0;
    for (uint32_t y = y0; y < y0 + h; ++y)
      for (uint32_t x = x0; x < x0 + w; ++x) n += At(x, y) == rgb;
    return n;
  }
  std::vector<uint32_t> Crop(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) const {
    std::vector<uint32_t> out;
    for (uint32_t y = y0; y < y0 + h; ++y)
      for (uint32_t x = x0; x < x0 + w; ++x) out.push_back(0xff000000u | At(x, y));
    return out;
  }
};

Frame Load(const std::string& path) {
  Frame f;
  std::string error;
  EXPECT_TRUE(LoadPng(path, &f.Pixels, &f.Width, &f.Height, &error)) << error;
  return f;
}


class RecoveryDemoTest : public EndToEndTest {
 protected:
  void StartScreenImages() {
    for (const char* name : {"hii-services.efi", "graphics-output.efi", "ui-engine.efi", "recovery-notice.efi"}) {
      ASSERT_EQ(Start(name), EFI_SUCCESS) << name;
    }
  }
  // An Enter for each dialog of `languages` languages.
  void QueueEnters(size_t languages) {
    for (size_t i = 0; i < 2 * languages; ++i) Console.Keys.push_back({0, u'\r'});
  }
  // Blue columns of the bar's middle row.
  static uint32_t BarBlue(const Frame& f) { return f.Count(kBarX, kBarY + kBarHeight / 2, kBarWidth, 1, kBlue); }
};

TEST_F(RecoveryDemoTest, AllLanguagesGiveFramesWithGrowingBarsDialogsAndReadableQrCodes) {
  FrameCapture capture(Dir + "screens");
  // Started before the screen images: the capture wraps them as they arrive.
  ASSERT_TRUE(capture.Start(BootServicesOf())) << capture.Error();
  StartScreenImages();
  QueueEnters(kLanguageCount);
  ASSERT_EQ(Start("recovery-demo.efi", u"all"), EFI_SUCCESS) << std::string(Console.Text.begin(), Console.Text.end());
  capture.Stop();
  EXPECT_TRUE(Console.Keys.empty()) << "every dialog waited for its Enter";
  ASSERT_EQ(capture.Count(), kLanguageCount * kFramesPerLanguage) << capture.Error();
  for (const std::string& file : capture.Files()) EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;

  std::vector<std::vector<uint32_t>> titles, helpTexts;
  for (size_t language = 0; language < kLanguageCount; ++language) {
    SCOPED_TRACE(kLanguages[language]);
    const size_t base = language * kFramesPerLanguage;
    Frame screen = Load(capture.Files()[base]);
    ASSERT_EQ(screen.Width, 1366u);
    ASSERT_EQ(screen.Height, 768u);
    EXPECT_EQ(screen.At(480, 500), kWhite);  // the panel
    EXPECT_EQ(BarBlue(screen), 0u);
    titles.push_back(screen.Crop(kTitleX, kTitleY, kTextWidth, kTitleHeight));
    EXPECT_GT(screen.Count(kTitleX, kTitleY, kTextWidth, kTitleHeight, kBlue), 50u) << "no title drawn";

    // Step k shows k twentieths of the bar, and the percentage text.
    for (size_t k = 0; k < kStepFrames; ++k) {
      Frame step = Load(capture.Files()[base + 1 + k]);
      EXPECT_EQ(BarBlue(step), kBarWidth * k / 20) << "step " << k;
      EXPECT_GT(step.Count(kPercentX, kPercentY, kPercentWidth, kPercentHeight, kBlue), 10u) << "step " << k;
    }

    // The dialogs: the same panel, different texts, the OK button framed.
    Frame confirm = Load(capture.Files()[base + kConfirmFrame]);
    Frame error = Load(capture.Files()[base + kErrorFrame]);
    for (const Frame* dialog : {&confirm, &error}) {
      EXPECT_EQ(dialog->At(kButtonX, kButtonY), kBlue);
      EXPECT_GT(dialog->Count(kTitleX, kSecondLineY, kTextWidth, kLineHeight, kBlack), 30u);
      EXPECT_EQ(dialog->Count(kBarX, kBarY + kBarHeight / 2, kBarWidth, 1, kTrack), 0u) << "no bar in a dialog";
    }
    EXPECT_NE(confirm.Crop(kTitleX, kSecondLineY, kTextWidth, kLineHeight),
              error.Crop(kTitleX, kSecondLineY, kTextWidth, kLineHeight));

    // The help page: its QR code reads as the language's link.
    Frame help = Load(capture.Files()[base + kHelpFrame]);
    const QrPlace qr = QrPlaceOf(language);
    ASSERT_GT(qr.Side, 0u);
    ASSERT_LE(qr.X + qr.Side, help.Width);
    ASSERT_LE(qr.Y + qr.Side, help.Height);
    const std::string crop = Dir + "qr-" + kLanguages[language] + ".png";
    std::string saveError;
    ASSERT_TRUE(SavePng(crop, help.Crop(qr.X, qr.Y, qr.Side, qr.Side).data(), qr.Side, qr.Side, 3, &saveError))
        << saveError;
    EXPECT_EQ(Zbar(crop), LinkOf(language));
    // Its texts come from the notice driver's strings in the language.
    helpTexts.push_back(help.Crop(0, 120, 680, 100));
    EXPECT_GT(help.Count(0, 120, 680, 100, kBlack), 100u) << "no help texts drawn";
  }
  // Every language's title is its own.
  for (size_t i = 0; i < titles.size(); ++i) {
    for (size_t j = i + 1; j < titles.size(); ++j) {
      EXPECT_NE(titles[i], titles[j]) << kLanguages[i] << " " << kLanguages[j];
      EXPECT_NE(helpTexts[i], helpTexts[j]) << kLanguages[i] << " " << kLanguages[j];
    }
  }
}

TEST_F(RecoveryDemoTest, OneLanguageByItsCodeAndUnknownOptionsRefused) {
  FrameCapture capture(Dir + "screens");
  StartScreenImages();
  // Started after the images: they are wrapped at once.
  ASSERT_TRUE(capture.Start(BootServicesOf())) << capture.Error();
  QueueEnters(1);
  ASSERT_EQ(Start("recovery-demo.efi", u"uk-UA"), EFI_SUCCESS);
  ASSERT_EQ(capture.Count(), kFramesPerLanguage);
  EXPECT_NE(Console.Text.find(u"uk-UA"), std::u16string::npos);
  Frame help = Load(capture.Files()[kHelpFrame]);
  const size_t ukrainian = 8;
  const QrPlace qr = QrPlaceOf(ukrainian);
  ASSERT_GT(qr.Side, 0u);
  const std::string crop = Dir + "qr.png";
  ASSERT_TRUE(SavePng(crop, help.Crop(qr.X, qr.Y, qr.Side, qr.Side).data(), qr.Side, qr.Side, 3, nullptr));
  EXPECT_EQ(Zbar(crop), LinkOf(ukrainian));
  Frame last = Load(capture.Files()[kStepFrames]);
  EXPECT_EQ(BarBlue(last), static_cast<uint32_t>(kBarWidth));

  EXPECT_EQ(Start("recovery-demo.efi", u"xx-XX"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(capture.Count(), kFramesPerLanguage) << "nothing drawn for a refused option";
  // After Stop the engine's own Flush is back: no more frames.
  capture.Stop();
  QueueEnters(1);
  ASSERT_EQ(Start("recovery-demo.efi", u"en-US"), EFI_SUCCESS);
  EXPECT_EQ(capture.Count(), kFramesPerLanguage);
}

TEST_F(RecoveryDemoTest, WithoutTheNoticeDriverTheDemoFailsAndSaysWhy) {
  for (const char* name : {"hii-services.efi", "graphics-output.efi", "ui-engine.efi"}) {
    ASSERT_EQ(Start(name), EFI_SUCCESS) << name;
  }
  EXPECT_EQ(Start("recovery-demo.efi", u"all"), EFI_NOT_FOUND);
  EXPECT_NE(Console.Text.find(u"recovery notice"), std::u16string::npos);
}

}  // namespace
