/*
 * Checks the memory copy, fill and compare routines byte by byte around the edges of their ranges.
 * The buffers start with a known pattern or a guard value, so a write one byte too far or too
 * short shows. Lengths lie on both sides of 256 bytes, where the long path takes over.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/MemoryOps.h"

namespace {

std::vector<UINT8> Pattern(size_t n) {
  std::vector<UINT8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<UINT8>(i * 7 + 3);
  return v;
}

// Every overlap shape gives what a copy through a temporary buffer gives.
TEST(CopyMemory, OverlappingCopiesMatchCopyThroughTemporary) {
  // The rows copy forwards and backwards, onto the same place and between separate ranges. The
  // highest byte touched is 3998, from 3000 + 999, within the 4096-byte buffer.
  struct Case {
    size_t From, To, Length;
  };
  // The long cases take the string-instruction path (256 bytes and more).
  const Case cases[] = {{0, 4, 10},   {4, 0, 10},     {0, 1, 33},     {1, 0, 33},      {3, 3, 9},
                        {0, 40, 17},  {8, 0, 64},     {0, 8, 64},     {1, 0, 1000},    {0, 1, 1000},
                        {0, 3000, 999}, {513, 7, 2500}, {7, 513, 2500}, {0, 256, 256}};
  for (const auto& c : cases) {
    auto buffer = Pattern(4096);
    auto expected = buffer;
    // The source is taken out before the destination is written, so the expected result does not
    // depend on copy direction.
    std::vector<UINT8> temp(expected.begin() + c.From, expected.begin() + c.From + c.Length);
    std::memcpy(expected.data() + c.To, temp.data(), c.Length);
    CopyMemory(buffer.data() + c.To, buffer.data() + c.From, c.Length);
    EXPECT_EQ(buffer, expected) << "from " << c.From << " to " << c.To << " length " << c.Length;
  }
}

TEST(FillMemory, ElementFillsWriteExactlyTheirCount) {
  std::vector<UINT8> buffer(64, 0xEE);
  // The odd start makes the 16-bit writes unaligned. Three elements fill bytes 1 to 6, low byte
  // first, so byte 1 is 0xB2 and byte 6 is 0xA1.
  FillMemory16(buffer.data() + 1, 3, 0xA1B2);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(buffer[1], 0xB2);
  EXPECT_EQ(buffer[6], 0xA1);
  EXPECT_EQ(buffer[7], 0xEE);
  FillMemory32(buffer.data() + 8, 2, 0x11223344);
  FillMemory64(buffer.data() + 16, 1, 0x0102030405060708ull);
  UINT32 w32;
  // Offset 12 is the second 32-bit element, 8 + 4, which shows that the count is in elements and
  // not bytes.
  std::memcpy(&w32, buffer.data() + 12, 4);
  EXPECT_EQ(w32, 0x11223344u);
  EXPECT_EQ(buffer[16], 0x08);
  EXPECT_EQ(buffer[23], 0x01);
  EXPECT_EQ(buffer[24], 0xEE);
  ZeroMemory(buffer.data() + 25, 13);
  EXPECT_EQ(buffer[24], 0xEE);
  // 13 bytes from offset 25 end at 37, and byte 38 keeps its guard value.
  for (int i = 25; i < 38; ++i) EXPECT_EQ(buffer[i], 0) << i;
  EXPECT_EQ(buffer[38], 0xEE);
  FillMemory8(buffer.data(), 0, 0x55);
  EXPECT_EQ(buffer[0], 0xEE);
}

// Long fills (the string-instruction path) write exactly their range.
TEST(FillMemory, LongFillsWriteExactlyTheirRange) {
  // 255 is just below the long path, 256 is its first length, and 4093 is not a multiple of 8, so
  // a tail remains.
  for (size_t length : {size_t{255}, size_t{256}, size_t{4093}}) {
    std::vector<UINT8> buffer(length + 16, 0xEE);
    ZeroMemory(buffer.data() + 3, length);
    EXPECT_EQ(buffer[2], 0xEE);
    EXPECT_EQ(buffer[3 + length], 0xEE);
    for (size_t i = 3; i < 3 + length; ++i) ASSERT_EQ(buffer[i], 0) << length << " at " << i;
    FillMemory8(buffer.data() + 5, length, 0x5A);
    // Byte 4 was cleared by the first fill and lies just before the second, so it must still be 0.
    EXPECT_EQ(buffer[4], 0);
    EXPECT_EQ(buffer[5 + length], 0xEE);
    for (size_t i = 5; i < 5 + length; ++i) ASSERT_EQ(buffer[i], 0x5A) << length << " at " << i;
  }
}

TEST(CompareMemory, ReportsTheFirstDifference) {
  const UINT8 a[] = {1, 2, 3, 4};
  const UINT8 b[] = {1, 2, 9, 0};
  EXPECT_EQ(CompareMemory(a, a, 4), 0);
  // The third byte decides, 3 against 9; the later 4 against 0 would give the opposite sign.
  EXPECT_LT(CompareMemory(a, b, 4), 0);
  EXPECT_GT(CompareMemory(b, a, 4), 0);
  EXPECT_EQ(CompareMemory(a, b, 2), 0);
}

TEST(CopyMemService, ZeroLengthAndSamePointerChangeNothing) {
  auto buffer = Pattern(16);
  auto before = buffer;
  // The pointers differ here, so only the zero length keeps the buffer unchanged.
  CopyMemService(buffer.data() + 1, buffer.data(), 0);
  CopyMemService(buffer.data(), buffer.data(), 16);
  SetMemService(buffer.data(), 0, 0);
  EXPECT_EQ(buffer, before);
  SetMemService(buffer.data(), 5, 0x7F);
  EXPECT_EQ(buffer[4], 0x7F);
  EXPECT_EQ(buffer[5], before[5]);
}

}  // namespace
