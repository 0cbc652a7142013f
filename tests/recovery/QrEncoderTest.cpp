// The QR encoder: mode choice, version choice, the blank image, mask choice
// and penalties, and — for links and a table of other texts — the symbol a
// real decoder reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QrDecode.h"
#include "drivers/recovery-notice/QrEncoder.h"

namespace {

bool HasByteSegment() {
  for (int i = 0; i < qr::SegmentCount(); ++i) {
    if (qr::SegmentAt(i).SegmentMode == qr::ModeByte) return true;
  }
  return false;
}

TEST(QrEncoderTest, UpperCaseLinkUsesAlphanumericModeAndLowerCaseUsesByteMode) {
  const std::string upper = "HTTPS://SUPPORT.EXAMPLE.COM/SUPPORT/FAQ/1047740/";
  ASSERT_GT(qr::EncodeSymbol(upper.data(), upper.size()), 0);
  EXPECT_FALSE(HasByteSegment());
  // "HTTPS://...FAQ/" alphanumeric (11 bits per two characters), the
  // article number numeric, the last "/" alphanumeric: joining the short
  // runs would cost as much as keeping them apart.
  ASSERT_EQ(qr::SegmentCount(), 3);
  EXPECT_EQ(qr::SegmentAt(0).SegmentMode, qr::ModeAlphanumeric);
  EXPECT_EQ(qr::SegmentAt(0).Count, 40);
  EXPECT_EQ(qr::SegmentAt(1).SegmentMode, qr::ModeNumeric);
  EXPECT_EQ(qr::SegmentAt(2).SegmentMode, qr::ModeAlphanumeric);
  EXPECT_EQ(qr::DataBitCount(), (4 + 9 + 11 * 20) + (4 + 10 + 10 * 2 + 4) + (4 + 9 + 6));

  std::string lower = "https://support.example.com/support/faq/1047740/";
  ASSERT_GT(qr::EncodeSymbol(lower.data(), lower.size()), 0);
  EXPECT_TRUE(HasByteSegment());
  EXPECT_EQ(qr::SegmentAt(0).SegmentMode, qr::ModeByte);
}

TEST(QrEncoderTest, FortyLowerCaseCharactersNeedVersionThreeAndGiveA124PixelImage) {
  const std::string link = "https://support.example.org/faq/abcdefgh";
  ASSERT_EQ(link.size(), 40u);
  RenderedQr image = EncodeAndRender(link);
  EXPECT_EQ(image.Version, 3);
  EXPECT_EQ(qr::SymbolSize(), 29);
  EXPECT_EQ(qr::ModulePixels(29), 4u);
  EXPECT_EQ(image.Side, 124u);
  EXPECT_EQ(DecodeWithZbar(image.Pixels, image.Side, 1, "forty"), link);
}

TEST(QrEncoderTest, TextTooLongForVersionFortyGivesTheBlankImage) {
  // Byte mode holds 2331 bytes at version 40, level M.
  for (size_t length : {size_t{2332}, size_t{5000}, size_t{100000}}) {
    SCOPED_TRACE(length);
    RenderedQr image = EncodeAndRender(std::string(length, 'a'));
    EXPECT_EQ(image.Version, 0);
    EXPECT_EQ(qr::SymbolSize(), -1);
    EXPECT_EQ(image.Side, 150u);
    size_t light = 0;
    for (uint32_t p : image.Pixels) light += p == qr::kLightPixel;
    EXPECT_EQ(light, 150u * 150u);
  }
  // The largest byte text still fits.
  EXPECT_EQ(qr::EncodeSymbol(std::string(2331, 'a').data(), 2331), 40);
}

TEST(QrEncoderTest, LargeVersionsKeepAtLeastOnePixelPerModule) {
  // Version 33 and above: 150 / (n + 2) would be 0.
  for (int version : {32, 33, 40}) {
    const int size = 4 * version + 17;
    EXPECT_GE(qr::ModulePixels(size), 1u);
    EXPECT_EQ(qr::ImageSide(size), static_cast<uint32_t>(size + 2) * qr::ModulePixels(size));
  }
  EXPECT_EQ(qr::ModulePixels(-1), 150u);
  std::string text(1800, 'x');
  RenderedQr image = EncodeAndRender(text);
  ASSERT_GE(image.Version, 33);
  EXPECT_EQ(image.Side, static_cast<uint32_t>(qr::SymbolSize() + 2));
  EXPECT_EQ(DecodeWithZbar(image.Pixels, image.Side, 3, "v33"), text);
}

TEST(QrEncoderTest, PenaltyScoresHandMadeMatrices) {
  struct Case {
    const char* Name;
    int Size;
    std::vector<uint8_t> Modules;
    int Expected;
  };
  auto fill = [](int size, auto dark) {
    std::vector<uint8_t> m(static_cast<size_t>(size * size));
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) m[static_cast<size_t>(y * size + x)] = dark(x, y) ? 1 : 0;
    return m;
  };
  // A finder-like row 1011101 with four light modules on both sides (15
  // wide): two N3 hits; rows below all light.
  auto finderRow = fill(15, [](int x, int y) {
    static const int row[15] = {0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0};
    return y == 0 && row[x] == 1;
  });
  std::vector<Case> cases = {
      // N1: 42 lines of 21 (3 + 16 each); N2: 20 x 20 blocks; N4: 0 % dark.
      {"all light", 21, fill(21, [](int, int) { return false; }), 42 * 19 + 400 * 3 + 100},
      {"all dark", 21, fill(21, [](int, int) { return true; }), 42 * 19 + 400 * 3 + 100},
      // 221 of 441 dark is 50 %: nothing at all.
      {"checkerboard", 21, fill(21, [](int x, int y) { return (x + y) % 2 == 0; }), 0},
      // Vertical stripes: columns are runs of 21 (N1), rows alternate.
      {"stripes", 21, fill(21, [](int x, int) { return x % 2 == 0; }), 21 * 19},
  };
  {
    // Row 0: runs 4,1,1,3,1,4 -> no N1; rows 1..14 light: 14 x (3 + 10);
    // columns: 10 light columns of 15 (3 + 10 each), 5 dark-topped columns
    // with 14 light below (3 + 9 each); N2: 13 x 14 light blocks in rows
    // 1..14 plus 2 x 2 blocks spanning rows 0-1 under x 0-3 and 11-14 (3+3);
    // N3: 2 hits in row 0; dark 5 of 225 is 2 % -> 9 x 10.
    int n1 = 14 * 13 + 10 * 13 + 5 * 12;
    int n2 = (14 * 13 + 6) * 3;
    cases.push_back({"finder-like row", 15, finderRow, n1 + n2 + 80 + 90});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    qr::SetTestMatrix(c.Size, c.Modules.data());
    EXPECT_EQ(qr::Penalty(), c.Expected);
  }
}

TEST(QrEncoderTest, BitParallelPenaltyAgreesWithModuleByModuleScoring) {
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245 + 12345, (state >> 16) & 0x7FFF; };
  for (int size = 7; size <= 53; ++size) {
    for (int round = 0; round < 6; ++round) {
      // Biased fills give long runs and finder-like patterns as well as noise.
      const uint32_t threshold = 0x1000 + round * 0x1000;
      std::vector<uint8_t> modules(static_cast<size_t>(size * size));
      for (auto& m : modules) m = next() < threshold ? 1 : 0;
      if (round == 5) {
        for (int x = 0; x < size && size >= 11; ++x) modules[static_cast<size_t>(x)] = "00001011101"[x % 11] == '1';
      }
      qr::SetTestMatrix(size, modules.data());
      ASSERT_EQ(qr::Penalty(), qr::PenaltyByModules()) << "size " << size << " round " << round;
    }
  }
}

TEST(QrEncoderTest, LowestPenaltyWinsAndTiesKeepTheLowerMask) {
  int ties = 0;
  for (int i = 0; i < 400; ++i) {
    std::string text = "T" + std::to_string(i * 7919) + "/x";
    ASSERT_GT(qr::EncodeSymbol(text.data(), text.size()), 0);
    int first = 0;
    for (int mask = 1; mask < 8; ++mask) {
      if (qr::MaskPenalty(mask) < qr::MaskPenalty(first)) first = mask;
    }
    EXPECT_EQ(qr::ChosenMask(), first) << text;
    for (int mask = first + 1; mask < 8; ++mask) ties += qr::MaskPenalty(mask) == qr::MaskPenalty(first);
  }
  // The sample must contain ties for the rule to have been exercised.
  EXPECT_GT(ties, 0);
}

std::string Repeat(const std::string& unit, size_t length) {
  std::string text;
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

TEST(QrEncoderTest, RenderedSymbolsDecodeToTheirText) {
  struct Case {
    std::string Name;
    std::string Text;
  };
  std::vector<Case> cases = {
      {"one digit", "7"},
      {"one letter", "a"},
      {"one alphanumeric", "Q"},
      {"numeric 17", "12345678901234567"},
      {"numeric 300", Repeat("0123456789", 300)},
      {"numeric 2000", Repeat("9876501234", 2000)},
      {"alphanumeric 45", Repeat("ABC $%*+-./:0123", 45)},
      {"alphanumeric 1000", Repeat("RECOVERY-NOTICE 42/", 1000)},
      {"mixed short", "Aa1"},
      {"mixed link", "https://example.com/ABC123/4567890123/x?y=Z"},
      {"digits in text", Repeat("item 1234567 of LIST-99: ok; ", 400)},
      {"punctuation", "!\"#&'()*,;<=>?@[\\]^_`{|}~"},
      {"byte 1000", Repeat("the quick brown fox jumps over the lazy dog ", 1000)},
      {"mixed 2000", Repeat("Order 000123456789 ITEM-XYZ qty=12 ", 2000)},
      {"version 9/10 border", Repeat("abcdefghij", 180)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RenderedQr image = EncodeAndRender(c.Text);
    ASSERT_GT(image.Version, 0);
    const uint32_t module = qr::ModulePixels(qr::SymbolSize());
    const uint32_t scale = module >= 3 ? 1 : 4 / module;
    std::string name = c.Name;
    for (char& ch : name) ch = ch == ' ' || ch == '/' ? '_' : ch;
    EXPECT_EQ(DecodeWithZbar(image.Pixels, image.Side, scale, name), c.Text) << "version " << image.Version;
  }
}

}  // namespace
