// The frame capture over the real graphics-output and UI-engine images: a
// frame per flush (and per Blt to the screen when asked), the screen's
// pixels in the file, the wrapped members restored by Stop; and the PNG
// reader the checks use, on every row filter.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>

#include "E2eFixture.h"
#include "platform/DisplayRefresh.h"
#include "platform/host/FrameCapture.h"
#include "platform/host/PngFile.h"
#include "uefi/protocol/GraphicsOutput.h"

namespace {

// Starts both images before each test and keeps pointers to their protocol interfaces. The tests
// call through these pointers, so they see whichever member functions the capture has put there at
// that moment.
class FrameCaptureTest : public EndToEndTest {
 protected:
  void SetUp() override {
    // The base must boot first, because Start and Locate use its boot services. A failed ASSERT in
    // here keeps the test body from running with null protocols.
    EndToEndTest::SetUp();
    for (const char* name : {"graphics-output.efi", "ui-engine.efi"}) ASSERT_EQ(Start(name), EFI_SUCCESS) << name;
    Gop = Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
    Refresh = Locate<DISPLAY_REFRESH_PROTOCOL>(DISPLAY_REFRESH_PROTOCOL_GUID);
    ASSERT_NE(Gop, nullptr);
    ASSERT_NE(Refresh, nullptr);
  }
  EFI_STATUS Fill(UINT32 x, UINT32 y, UINT32 w, UINT32 h, EFI_GRAPHICS_OUTPUT_BLT_PIXEL colour) {
    // A video fill reads a single source pixel, so the address of the by-value colour is enough
    // and the source position and delta stay 0. Colours are given in the order blue, green, red,
    // reserved.
    return Gop->Blt(Gop, &colour, EfiBltVideoFill, 0, 0, x, y, w, h, 0);
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  DISPLAY_REFRESH_PROTOCOL* Refresh = nullptr;
};

TEST_F(FrameCaptureTest, EachFlushSavesTheScreenAndStopRestoresTheMembers) {
  // Taken before the capture starts, so the checks after Stop can compare against the engine's and
  // the screen's own functions.
  const auto flush = Refresh->Flush;
  const auto blt = Gop->Blt;
  FrameCapture capture(Dir + "frames");
  ASSERT_TRUE(capture.Start(BootServicesOf())) << capture.Error();
  EXPECT_NE(Refresh->Flush, flush);
  FrameCapture second(Dir + "other");
  // The refused object is kept and started again at the end, once Stop has released the members.
  EXPECT_FALSE(second.Start(BootServicesOf())) << "two captures at once";

  ASSERT_EQ(Fill(0, 0, 1366, 768, {0x10, 0x20, 0x30, 0}), EFI_SUCCESS);
  ASSERT_EQ(Fill(100, 50, 7, 3, {0xff, 0, 0, 0}), EFI_SUCCESS);
  EXPECT_EQ(capture.Count(), 0u) << "no frame for a Blt unless asked";
  ASSERT_EQ(Refresh->Flush(), EFI_SUCCESS);
  // Recolouring the same rectangle between the flushes shows that each file holds the screen as it
  // was at its own flush.
  ASSERT_EQ(Fill(100, 50, 7, 3, {0, 0xff, 0, 0}), EFI_SUCCESS);
  ASSERT_EQ(Refresh->Flush(), EFI_SUCCESS);
  ASSERT_EQ(capture.Count(), 2u);
  EXPECT_EQ(capture.Files()[0], Dir + "frames/frame-0001.png");

  std::vector<uint32_t> pixels;
  uint32_t width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(LoadPng(capture.Files()[0], &pixels, &width, &height, &error)) << error;
  ASSERT_EQ(width, 1366u);
  ASSERT_EQ(height, 768u);
  // Blue 0x10, green 0x20 and red 0x30 read back as 0xff302010: alpha on top, then red, green and
  // blue.
  EXPECT_EQ(pixels[0], 0xff302010u);
  EXPECT_EQ(pixels[50 * width + 100], 0xff0000ffu);  // blue byte first in the framebuffer
  // The 7 by 3 rectangle at (100, 50) ends at column 106 and row 52, so this is its last pixel and
  // the one below it, in row 53, is background again.
  EXPECT_EQ(pixels[52 * width + 106], 0xff0000ffu);
  EXPECT_EQ(pixels[53 * width + 106], 0xff302010u);
  ASSERT_TRUE(LoadPng(capture.Files()[1], &pixels, &width, &height, &error)) << error;
  EXPECT_EQ(pixels[50 * width + 100], 0xff00ff00u);

  capture.Stop();
  EXPECT_EQ(Refresh->Flush, flush);
  EXPECT_EQ(Gop->Blt, blt);
  // The flush must still work through the restored pointer, while the count stays at two.
  ASSERT_EQ(Refresh->Flush(), EFI_SUCCESS);
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(second.Start(BootServicesOf())) << "free again after Stop: " << second.Error();
}

TEST_F(FrameCaptureTest, BltFramesWhenAskedButNotForReadsFromTheScreen) {
  FrameCapture capture(Dir + "frames", {.OnBlt = true});
  ASSERT_TRUE(capture.Start(BootServicesOf())) << capture.Error();
  ASSERT_EQ(Fill(0, 0, 10, 10, {1, 2, 3, 0}), EFI_SUCCESS);
  EXPECT_EQ(capture.Count(), 1u);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL back[4] = {};
  ASSERT_EQ(Gop->Blt(Gop, back, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 2, 2, 0), EFI_SUCCESS);
  // Entry 3 of the 2 by 2 read is the pixel at (1, 1), inside the filled area. Reading it back
  // also shows that the wrapper passes the call on.
  EXPECT_EQ(back[3].Red, 3);
  EXPECT_EQ(capture.Count(), 1u);
  // A refused Blt draws nothing and is no frame.
  EXPECT_EQ(Fill(1360, 0, 10, 1, {0, 0, 0, 0}), EFI_INVALID_PARAMETER);
  // The refused fill would have ended at column 1370, past the 1366 the screen has.
  EXPECT_EQ(capture.Count(), 1u);
  // A copy within the screen needs no buffer, yet it changes the screen and so counts as a frame.
  ASSERT_EQ(Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 0, 0, 20, 20, 10, 10, 0), EFI_SUCCESS);
  EXPECT_EQ(capture.Count(), 2u);
}

TEST_F(FrameCaptureTest, AScreenInstalledLaterIsWrappedOnArrival) {
  // A second graphics output (the image started again installs another).
  FrameCapture capture(Dir + "frames", {.OnBlt = true});
  // The capture must be running before the image starts a second time, or the new screen would not
  // arrive during the capture.
  ASSERT_TRUE(capture.Start(BootServicesOf())) << capture.Error();
  ASSERT_EQ(Start("graphics-output.efi"), EFI_SUCCESS);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_GUID guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  ASSERT_EQ(BootServicesOf()->LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  VOID* interface = nullptr;
  // The second handle is expected to be the new screen; the comparison with Gop below fails if it
  // is not.
  ASSERT_EQ(BootServicesOf()->HandleProtocol(handles[1], &guid, &interface), EFI_SUCCESS);
  // LocateHandleBuffer allocates the array and leaves it to the caller to free.
  BootServicesOf()->FreePool(handles);
  auto* later = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
  ASSERT_NE(later, Gop);
  EXPECT_EQ(later->Blt, Gop->Blt) << "both wrapped by the capture";
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red = {0, 0, 0xff, 0};
  ASSERT_EQ(later->Blt(later, &red, EfiBltVideoFill, 0, 0, 0, 0, 4, 4, 0), EFI_SUCCESS);
  // The count covers the whole capture, so exactly one also means that starting the image again
  // added no frame.
  EXPECT_EQ(capture.Count(), 1u);
}

TEST_F(FrameCaptureTest, AFrameThatCannotBeWrittenIsCountedAsLost) {
  FrameCapture capture(Dir + "frames");
  ASSERT_TRUE(capture.Start(BootServicesOf())) << capture.Error();
  ASSERT_EQ(Refresh->Flush(), EFI_SUCCESS);
  // The first frame is already written; without its folder, the next file cannot be created.
  std::filesystem::remove_all(Dir + "frames");
  EXPECT_EQ(Refresh->Flush(), EFI_SUCCESS) << "the screen's own status, whatever the capture did";
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lost(), 1u);
  // The lost frame does not raise Count, but the error names it with the next number, 0002.
  EXPECT_NE(capture.Error().find(Dir + "frames/frame-0002.png"), std::string::npos) << capture.Error();
}

// Rows written with each of PNG's five filters read back as the same pixels.
TEST(PngReadTest, EveryRowFilterIsUndone) {
  // Five rows give each filter type, 0 to 4, one row.
  const uint32_t width = 5, height = 5;
  std::vector<uint32_t> expected;
  // Every channel fits its byte: red reaches at most 164, green 200 and blue 144, so none spills
  // into its neighbour.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) expected.push_back(0xff000000u | (x * 40 + y) << 16 | (y * 50) << 8 | (x * y * 9));
  // Channel 0 is red, 1 green and 2 blue, the order in which PNG stores them; the shifts are 16, 8
  // and 0.
  auto channel = [&](uint32_t x, uint32_t y, int c) -> int {
    if (x >= width || y >= height) return 0;
    return static_cast<int>(expected[y * width + x] >> (16 - 8 * c) & 0xff);
  };
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t filter = static_cast<uint8_t>(y);  // row y uses filter y
    raw.push_back(filter);
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int v = channel(x, y, c);
        // Left, above and upper left come from the original pixels, not from filtered bytes, and
        // count as 0 outside the image, as PNG defines them.
        const int a = x > 0 ? channel(x - 1, y, c) : 0;
        const int b = y > 0 ? channel(x, y - 1, c) : 0;
        const int d = x > 0 && y > 0 ? channel(x - 1, y - 1, c) : 0;
        int predictor = 0;
        if (filter == 1) predictor = a;
        if (filter == 2) predictor = b;
        if (filter == 3) predictor = (a + b) / 2;
        if (filter == 4) {
          // The Paeth filter picks the neighbour closest to a + b - d, with ties going to left,
          // then above. For red at x = 1, y = 4: a = 4, b = 43 and d = 3 give p = 44 and distances
          // 40, 1 and 41, so b is chosen and the stored byte is 44 - 43 = 1.
          const int p = a + b - d, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - d);
          predictor = pa <= pb && pa <= pc ? a : (pb <= pc ? b : d);
        }
        raw.push_back(static_cast<uint8_t>(v - predictor));
      }
    }
  }
  // The encoder's file with its image data replaced by the filtered rows.
  std::vector<uint8_t> png = EncodePng(expected.data(), width, height, 1);
  // Holds the buffer's capacity going in and the compressed length coming out, hence the resize
  // after the call.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  ASSERT_EQ(compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  packed.resize(packedSize);
  // The header chunk takes 25 bytes: 4 length, 4 type, 13 data and 4 checksum. It is reused as it
  // stands, so the rows above must match the size and pixel format it declares.
  std::vector<uint8_t> file(png.begin(), png.begin() + 8 + 25);  // signature and header chunk
  auto put32 = [&](uint32_t v) {
    // PNG stores its integers with the high byte first.
    for (int s = 24; s >= 0; s -= 8) file.push_back(static_cast<uint8_t>(v >> s));
  };
  put32(static_cast<uint32_t>(packed.size()));
  // A chunk's checksum covers its type and data but not its length, so it starts here.
  const size_t typeAt = file.size();
  file.insert(file.end(), {'I', 'D', 'A', 'T'});
  file.insert(file.end(), packed.begin(), packed.end());
  put32(static_cast<uint32_t>(crc32(0, file.data() + typeAt, static_cast<uInt>(file.size() - typeAt))));
  // The end chunk has no data, which leaves 12 bytes: length, type and checksum.
  file.insert(file.end(), png.end() - 12, png.end());  // IEND
  const std::string path = PrivateTempDir() + "filters.png";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
  // Closing flushes the buffered bytes, which must be on disk before LoadPng reads the file.
  std::fclose(out);

  std::vector<uint32_t> pixels;
  uint32_t w = 0, h = 0;
  std::string error;
  ASSERT_TRUE(LoadPng(path, &pixels, &w, &h, &error)) << error;
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  // The rows carry no alpha, so this also checks that the reader fills it in as 0xff.
  EXPECT_EQ(pixels, expected);
  std::remove(path.c_str());

  // A file that is no PNG is refused with its name.
  EXPECT_FALSE(LoadPng("/nonexistent/x.png", &pixels, &w, &h, &error));
  EXPECT_NE(error.find("/nonexistent/x.png"), std::string::npos);
}

}  // namespace
