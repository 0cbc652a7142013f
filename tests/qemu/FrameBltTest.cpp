// The q35 graphics driver's Blt arithmetic on plain memory: rectangles at
// the screen's edges, the Delta of the Blt buffer, refusals that leave
// everything untouched, and overlapping screen-to-screen copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/graphics/FrameBlt.h"

// Found by the comparisons of std::vector and of gtest (the type is global).
inline bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& b) {
  return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

constexpr UINT32 kWidth = 12;
constexpr UINT32 kHeight = 9;
// Row y starts at index y * 16, not y * 12. Code that stepped rows by the width would land on
// wrong pixels from row 1 on.
constexpr UINT32 kStride = 16;  // four pixels of padding per row, never drawn on
// Adding even a small size to this wraps: kMax + 2 is 1, which would pass a plain "x + width <=
// limit" check.
constexpr UINTN kMax = ~UINTN{0};

// Spreads the low 24 bits of n over the three colours, so numbers below 2^24 give distinct pixels.
// Numbered(0x100005) is Blue 0x05, Green 0x00, Red 0x10. Reserved is constant but still takes part
// in the comparison, so a copy that dropped it would show.
Pixel Numbered(UINTN n) {
  return {static_cast<UINT8>(n), static_cast<UINT8>(n >> 8), static_cast<UINT8>(n >> 16), 0x5A};
}

// A screen whose every pixel (padding included) is distinct, and a Blt
// buffer of its own numbering, so any stray write or wrong source shows.
struct FrameBltTest : ::testing::Test {
  std::vector<Pixel> Memory = std::vector<Pixel>(kStride * kHeight);
  std::vector<Pixel> Buffer;
  // Points into Memory and owns nothing. Memory keeps its size after construction, so the pointer
  // set in SetUp stays valid.
  FrameSurface Screen = {};

  // gtest runs this before each test. Tests that loop over cases also call it themselves to
  // restore the screen between cases.
  void SetUp() override {
    for (UINTN i = 0; i < Memory.size(); ++i) Memory[i] = Numbered(i);
    Screen = {Memory.data(), kWidth, kHeight, kStride};
  }
  // Numbers start at 0x100000, far above the screen's 0 to 143, so a buffer pixel cannot be
  // mistaken for a screen pixel. Resizing may move the storage, so take Buffer.data() only after
  // this call.
  void MakeBuffer(UINTN pixels) {
    Buffer.resize(pixels);
    for (UINTN i = 0; i < pixels; ++i) Buffer[i] = Numbered(0x100000 + i);
  }
  // x may run up to kStride - 1, which is how the tests reach the padding.
  Pixel& At(UINTN x, UINTN y) { return Memory[y * kStride + x]; }
};

TEST_F(FrameBltTest, FillReachesTheEdgesExactlyAndUsesTheFirstBufferPixelOnly) {
  MakeBuffer(2);
  const std::vector<Pixel> before = Memory;
  // The bottom-right corner rectangle; a Delta is ignored by a fill.
  ASSERT_EQ(FrameBlt(Screen, Buffer.data(), EfiBltVideoFill, 99, 99, 8, 6, 4, 3, 4), EFI_SUCCESS);
  for (UINTN y = 0; y < kHeight; ++y) {
    for (UINTN x = 0; x < kStride; ++x) {
      // The rectangle starts at (8, 6) and is 4 by 3, so it ends exactly at x 12 and y 9. The loop
      // goes on through x 12 to 15, where the padding must keep its old pixels.
      const bool filled = x >= 8 && x < 12 && y >= 6;
      EXPECT_EQ(At(x, y), filled ? Buffer[0] : before[y * kStride + x]) << "at " << x << "," << y;
    }
  }
}

// One call that must fail. Delta is in bytes while the coordinates and sizes are in pixels of 4
// bytes, hence products such as 3 * 4 in the table.
struct RefusedCase {
  const char* What;
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta;
  bool NullBuffer;
};

TEST_F(FrameBltTest, RefusedRectanglesTouchNeitherScreenNorBuffer) {
  // Each row breaks one rule by a small margin where it can. A Delta of 6 * 4 holds 6 pixels, but
  // x 3 plus width 4 needs 7. With 64-bit UINTN, row kMax / 8 times Delta 64 passes 2^64, so the
  // offset itself wraps even though the row number does not.
  const RefusedCase cases[] = {
      {"fill one past the right edge", EfiBltVideoFill, 0, 0, 9, 0, 4, 1, 0, false},
      {"fill one past the bottom", EfiBltVideoFill, 0, 0, 0, 7, 1, 3, 0, false},
      {"fill of no width", EfiBltVideoFill, 0, 0, 0, 0, 0, 1, 0, false},
      {"fill of no height", EfiBltVideoFill, 0, 0, 0, 0, 1, 0, 0, false},
      {"fill with an x that wraps", EfiBltVideoFill, 0, 0, kMax, 0, 2, 1, 0, false},
      {"fill with a width that wraps", EfiBltVideoFill, 0, 0, 1, 0, kMax, 1, 0, false},
      {"fill without a buffer", EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0, true},
      {"read from past the right edge", EfiBltVideoToBltBuffer, 11, 0, 0, 0, 2, 1, 0, false},
      {"read from past the bottom", EfiBltVideoToBltBuffer, 0, 8, 0, 0, 1, 2, 0, false},
      {"read into a row shorter than the rectangle", EfiBltVideoToBltBuffer, 0, 0, 0, 0, 4, 1, 3 * 4, false},
      {"read into a row at an x it cannot hold", EfiBltVideoToBltBuffer, 0, 0, 3, 0, 4, 1, 6 * 4, false},
      {"read with Delta 0 at a buffer x", EfiBltVideoToBltBuffer, 0, 0, 1, 0, 4, 1, 0, false},
      {"read with a Delta of part of a pixel", EfiBltVideoToBltBuffer, 0, 0, 0, 0, 2, 2, 9, false},
      {"read to a buffer row whose offset wraps", EfiBltVideoToBltBuffer, 0, 0, 0, kMax / 8, 1, 1, 64, false},
      {"read to a buffer y that wraps", EfiBltVideoToBltBuffer, 0, 0, 0, kMax, 1, 2, 0, false},
      {"read without a buffer", EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1, 0, true},
      {"write to past the right edge", EfiBltBufferToVideo, 0, 0, 12, 0, 1, 1, 0, false},
      {"write to past the bottom", EfiBltBufferToVideo, 0, 0, 0, 9, 1, 1, 0, false},
      {"write from a row shorter than the rectangle", EfiBltBufferToVideo, 2, 0, 0, 0, 3, 1, 4 * 4, false},
      {"write from a buffer y that wraps", EfiBltBufferToVideo, 0, kMax, 0, 0, 1, 2, 0, false},
      {"copy from past the right edge", EfiBltVideoToVideo, 10, 0, 0, 0, 3, 1, 0, false},
      {"copy to past the bottom", EfiBltVideoToVideo, 0, 0, 0, 8, 1, 2, 0, false},
      {"an operation past the last", EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, 0, false},
  };
  for (const RefusedCase& c : cases) {
    // 64 pixels hold the small rectangles of this table, and refilling them gives each case the
    // same starting buffer.
    MakeBuffer(64);
    const std::vector<Pixel> screenBefore = Memory;
    const std::vector<Pixel> bufferBefore = Buffer;
    EXPECT_EQ(FrameBlt(Screen, c.NullBuffer ? nullptr : Buffer.data(), c.Operation, c.SourceX, c.SourceY,
                       c.DestinationX, c.DestinationY, c.Width, c.Height, c.Delta),
              EFI_INVALID_PARAMETER)
        << c.What;
    // The status alone is not enough: a Blt that drew some rows before finding the bad edge would
    // return the right error and still fail here.
    EXPECT_TRUE(Memory == screenBefore) << c.What << ": the screen changed";
    EXPECT_TRUE(Buffer == bufferBefore) << c.What << ": the buffer changed";
  }
  // The size and stride are valid and the rectangle fits, so only the null pixel pointer can cause
  // the refusal.
  const FrameSurface noScreen = {nullptr, kWidth, kHeight, kStride};
  MakeBuffer(1);
  EXPECT_EQ(FrameBlt(noScreen, Buffer.data(), EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER)
      << "no mode set";
}

// BufferRowPixels is kept apart from Delta because Delta 0 says nothing about the row length, yet
// the checks need it to find a pixel's index.
struct DeltaCase {
  const char* What;
  UINTN BufferX, BufferY, Delta;  // Delta 0: Width pixels
  UINTN BufferRowPixels;          // of the buffer as laid out
};
// Covers x 3 to 7 and y 2 to 5, inside the 12 by 9 screen with pixels left on all sides to catch
// stray writes.
constexpr UINTN kRectX = 3, kRectY = 2, kRectW = 5, kRectH = 4;
// A Delta of 9 * 4 is 36 bytes, a row of 9 pixels. In the last case x 4 plus width 5 ends exactly
// at 9, the largest x such a row allows.
constexpr DeltaCase kDeltaCases[] = {
    {"packed rows (Delta 0)", 0, 0, 0, kRectW},
    {"Delta of exactly the width", 0, 0, kRectW * 4, kRectW},
    {"wider rows at an offset", 2, 3, 9 * 4, 9},
    {"the rectangle at the row's right end", 4, 1, 9 * 4, 9},
};

TEST_F(FrameBltTest, VideoToBltBufferHonoursDeltaAndTheBufferOffset) {
  for (const DeltaCase& c : kDeltaCases) {
    SetUp();
    // Leaves one whole row after the rectangle, so writing a row too many is seen inside the
    // vector. The third case needs 9 * (3 + 4 + 1) = 72 pixels.
    MakeBuffer(c.BufferRowPixels * (c.BufferY + kRectH + 1));
    const std::vector<Pixel> before = Buffer;
    ASSERT_EQ(FrameBlt(Screen, Buffer.data(), EfiBltVideoToBltBuffer, kRectX, kRectY, c.BufferX, c.BufferY, kRectW,
                       kRectH, c.Delta),
              EFI_SUCCESS)
        << c.What;
    for (UINTN y = 0; y < Buffer.size() / c.BufferRowPixels; ++y) {
      for (UINTN x = 0; x < c.BufferRowPixels; ++x) {
        const UINTN i = y * c.BufferRowPixels + x;
        // Pixels outside the rectangle, both beside it in wider rows and above or below it, must
        // keep their old numbers.
        const bool copied = x >= c.BufferX && x < c.BufferX + kRectW && y >= c.BufferY && y < c.BufferY + kRectH;
        // Shifts the buffer position back to the screen: in the third case buffer (2, 3) must hold
        // screen (3, 2).
        const Pixel want = copied ? At(kRectX + x - c.BufferX, kRectY + y - c.BufferY) : before[i];
        EXPECT_EQ(Buffer[i], want) << c.What << ": buffer " << x << "," << y;
      }
    }
  }
}

TEST_F(FrameBltTest, BufferToVideoHonoursDeltaAndTheBufferOffset) {
  for (const DeltaCase& c : kDeltaCases) {
    // Without the reset, the pixels drawn by the previous case would still be on the screen and
    // could hide a write that did nothing.
    SetUp();
    MakeBuffer(c.BufferRowPixels * (c.BufferY + kRectH + 1));
    const std::vector<Pixel> before = Memory;
    ASSERT_EQ(FrameBlt(Screen, Buffer.data(), EfiBltBufferToVideo, c.BufferX, c.BufferY, kRectX, kRectY, kRectW,
                       kRectH, c.Delta),
              EFI_SUCCESS)
        << c.What;
    for (UINTN y = 0; y < kHeight; ++y) {
      for (UINTN x = 0; x < kStride; ++x) {
        const bool written = x >= kRectX && x < kRectX + kRectW && y >= kRectY && y < kRectY + kRectH;
        // The inverse mapping of the read test: screen (3, 2) comes from buffer (BufferX,
        // BufferY), found with the laid-out row length and not with Delta.
        const Pixel want =
            written ? Buffer[(c.BufferY + y - kRectY) * c.BufferRowPixels + c.BufferX + x - kRectX] : before[y * kStride + x];
        EXPECT_EQ(At(x, y), want) << c.What << ": screen " << x << "," << y;
      }
    }
  }
}

struct CopyCase {
  const char* What;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
};

// What the screen shows after a copy: the source as it was before, moved.
std::vector<Pixel> Copied(const std::vector<Pixel>& before, const CopyCase& c) {
  // Reads come from the untouched `before` and writes go to `after`, so overlap and loop order
  // cannot affect the expected picture.
  std::vector<Pixel> after = before;
  for (UINTN y = 0; y < c.Height; ++y)
    for (UINTN x = 0; x < c.Width; ++x)
      after[(c.DestinationY + y) * kStride + c.DestinationX + x] = before[(c.SourceY + y) * kStride + c.SourceX + x];
  return after;
}

TEST_F(FrameBltTest, VideoToVideoCopiesOverlappingRectanglesAsIfThroughACopy) {
  // The directions matter because an in-place copy must not overwrite source pixels it has yet to
  // read. Moving down by one row from the top would spread row 0 over the whole screen, and moving
  // right within a row would repeat its first pixels. Up and left moves fail in the same way when
  // copied backwards.
  const CopyCase cases[] = {
      {"apart", 0, 0, 7, 5, 4, 3},
      {"down and right, overlapping", 2, 1, 4, 3, 6, 4},
      {"up and left, overlapping", 4, 3, 2, 1, 6, 4},
      {"right along the same rows", 1, 2, 3, 2, 8, 3},
      {"left along the same rows", 3, 2, 1, 2, 8, 3},
      {"straight down by one row", 0, 0, 0, 1, kWidth, kHeight - 1},
      {"up and right", 0, 4, 3, 2, 7, 5},
      {"onto itself", 2, 2, 2, 2, 5, 5},
      {"the whole screen onto itself", 0, 0, 0, 0, kWidth, kHeight},
  };
  for (const CopyCase& c : cases) {
    SetUp();
    // Must be worked out before the call, since the call changes Memory.
    const std::vector<Pixel> want = Copied(Memory, c);
    // A copy within the screen uses neither the buffer nor Delta, so a null buffer and a Delta
    // that is no multiple of the pixel size must both be accepted.
    ASSERT_EQ(FrameBlt(Screen, nullptr, EfiBltVideoToVideo, c.SourceX, c.SourceY, c.DestinationX, c.DestinationY,
                       c.Width, c.Height, 12345),
              EFI_SUCCESS)
        << c.What;
    for (UINTN i = 0; i < Memory.size(); ++i) {
      EXPECT_EQ(Memory[i], want[i]) << c.What << ": screen " << i % kStride << "," << i / kStride;
    }
  }
}

}  // namespace
