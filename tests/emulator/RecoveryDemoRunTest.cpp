// --recovery-demo --lang all --screens DIR under the emulator: the platform
// volume's real images, recovery-demo.efi as the boot option with "all" as
// its load options, an Enter typed for each message, and every frame the
// screen shows saved by the host's frame service. The help page's QR code of
// each language then reads (with zbarimg) as that language's support link.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "common/HelpPageQr.h"
#include "drivers/recovery-notice/LayoutTables.h"
#include "drivers/recovery-notice/QrEncoder.h"
#include "drivers/recovery-notice/SupportLink.h"
#include "platform/host/PngFile.h"
#include "tests/emulator/EmulatorRun.h"

namespace {

constexpr size_t kLanguageCount = 11;
// A language's frames: the download screen, 21 steps, two messages, the
// help page.
constexpr size_t kFramesPerLanguage = 25;
constexpr size_t kHelpFrame = 24;


TEST(RecoveryDemoRunTest, AllLanguagesGiveFramesAndEachHelpPageQrReadsAsItsLink) {
  const std::string dir = PrivateTempDir();
  const std::string screens = dir + "screens";
  EmulatorRun run = Emulate({std::string(FW_IMAGE_DIR) + "/recovery-demo.efi", "all"}, {}, {},
                            [&](HostBootOptions& options) {
                              options.Run.ScreensDir = screens;
                              options.Run.Input = std::string(2 * kLanguageCount, '\r');  // each message's Enter
                              options.Run.EndWhenInputIdle = true;
                            });
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended());
  ASSERT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason() << run.Terminal;
  const std::vector<std::string> frames = hostglue::SavedFrames();
  ASSERT_EQ(frames.size(), kLanguageCount * kFramesPerLanguage);
  std::vector<uint32_t> previousHelp;
  for (size_t language = 0; language < kLanguageCount; ++language) {
    SCOPED_TRACE(kLocaleCodes[language]);
    std::vector<uint32_t> pixels;
    uint32_t width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(LoadPng(frames[language * kFramesPerLanguage + kHelpFrame], &pixels, &width, &height, &error)) << error;
    ASSERT_EQ(width, 1366u);
    ASSERT_EQ(height, 768u);
    EXPECT_NE(pixels, previousHelp) << "each language's help page is its own";
    const QrPlace qr = QrPlaceOf(language);
    ASSERT_GT(qr.Side, 0u);
    ASSERT_LE(qr.X + qr.Side, width);
    ASSERT_LE(qr.Y + qr.Side, height);
    std::vector<uint32_t> crop;
    for (uint32_t y = qr.Y; y < qr.Y + qr.Side; ++y) {
      for (uint32_t x = qr.X; x < qr.X + qr.Side; ++x) crop.push_back(0xff000000u | pixels[size_t{y} * width + x]);
    }
    const std::string cropPath = dir + "qr-" + kLocaleCodes[language] + ".png";
    ASSERT_TRUE(SavePng(cropPath, crop.data(), qr.Side, qr.Side, 3, &error)) << error;
    EXPECT_EQ(Zbar(cropPath), LinkOf(language));
    previousHelp = std::move(pixels);
  }
}

}  // namespace
