// --screens under the emulator: each frame the UI engine pushes to the
// graphics output stand-in reaches the host's frame service and is saved as
// a PNG file that holds the screen as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TempDir.h"
#include "tests/emulator/EmulatorRun.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string HostApp() { return std::string(FW_IMAGE_DIR) + "/host-app.efi"; }

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// An 8-bit RGB PNG without filters or interlace (what the emulator writes),
// decoded into width, height and the raw rows (a filter byte each).
struct Png {
  uint32_t Width = 0, Height = 0;
  Bytes Rows;
  bool Ok = false;
};

Png ReadPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), {});
  Png png;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (file.size() < 8 || !std::equal(kSignature, kSignature + 8, file.begin())) return png;
  Bytes packed;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = Be32(&file[at]);
    if (at + 12 + length > file.size()) return png;
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const uint8_t* data = &file[at + 8];
    if (type == "IHDR" && length >= 13) {
      png.Width = Be32(data);
      png.Height = Be32(data + 4);
      if (data[8] != 8 || data[9] != 2) return png;
    } else if (type == "IDAT") {
      packed.insert(packed.end(), data, data + length);
    }
    at += 12 + length;
  }
  png.Rows.resize(static_cast<size_t>(png.Height) * (1 + 3 * static_cast<size_t>(png.Width)));
  uLongf size = png.Rows.size();
  png.Ok = !png.Rows.empty() && uncompress(png.Rows.data(), &size, packed.data(), packed.size()) == Z_OK &&
           size == png.Rows.size();
  return png;
}

// True when every pixel of the image is (r, g, b).
bool Solid(const Png& png, uint8_t r, uint8_t g, uint8_t b) {
  const size_t stride = 1 + 3 * static_cast<size_t>(png.Width);
  for (uint32_t y = 0; y < png.Height; ++y) {
    if (png.Rows[y * stride] != 0) return false;  // filter: none
    for (uint32_t x = 0; x < png.Width; ++x) {
      const uint8_t* p = &png.Rows[y * stride + 1 + 3 * x];
      if (p[0] != r || p[1] != g || p[2] != b) return false;
    }
  }
  return true;
}

TEST(FramesTest, EveryPushedFrameIsSavedAsAPngOfTheScreen) {
  const std::string dir = PrivateTempDir() + "frames";
  EmulatorRun run = Emulate({HostApp(), "frames"}, {}, {}, [&](HostBootOptions& options) {
    options.Run.ScreensDir = dir;
  });
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended());
  ASSERT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason() << run.Terminal;
  ASSERT_EQ(hostglue::SavedFrames().size(), 2u);
  EXPECT_EQ(hostglue::SavedFrames()[0], dir + "/frame-0001.png");
  const Png red = ReadPng(dir + "/frame-0001.png");
  const Png green = ReadPng(dir + "/frame-0002.png");
  ASSERT_TRUE(red.Ok);
  ASSERT_TRUE(green.Ok);
  EXPECT_EQ(red.Width, 1366u);  // the graphics output's first mode
  EXPECT_EQ(red.Height, 768u);
  EXPECT_TRUE(Solid(red, 0xff, 0, 0));
  EXPECT_TRUE(Solid(green, 0, 0xff, 0));
  struct stat info {};
  EXPECT_NE(stat((dir + "/frame-0003.png").c_str(), &info), 0);
}

TEST(FramesTest, WithoutAFolderNoFrameIsKeptAndTheScreenStillWorks) {
  EmulatorRun run = Emulate({HostApp(), "frames"});
  ASSERT_TRUE(run.Booted) << run.Boot->Error();
  ASSERT_TRUE(run.Boot->Ended());
  EXPECT_EQ(run.Boot->ExitCode(), 0u) << run.Boot->ExitReason();
  EXPECT_TRUE(hostglue::SavedFrames().empty());
}

TEST(FramesTest, AFrameFolderThatIsAFileIsRefused) {
  const std::string file = PrivateTempDir() + "not-a-folder";
  std::ofstream(file) << "x";
  EmulatorRun run = Emulate({HostApp()}, {}, {}, [&](HostBootOptions& options) { options.Run.ScreensDir = file; });
  EXPECT_FALSE(run.Booted);
  EXPECT_NE(run.Boot->Error().find("not a folder"), std::string::npos) << run.Boot->Error();
}

}  // namespace
