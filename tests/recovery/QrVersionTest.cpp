// The symbol version the encoder chooses is never larger than libqrencode's
// (level M, 8-bit hint, case-sensitive: its optimised mixed-mode choice) for
// the same text: the segmentation passes do not waste capacity.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <string>
#include <vector>

#include "drivers/recovery-notice/QrEncoder.h"
#include "drivers/recovery-notice/SupportLink.h"

namespace {

int LibqrencodeVersion(const std::string& text) {
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (code == nullptr) return 0;
  int version = code->version;
  QRcode_free(code);
  return version;
}

TEST(QrVersionTest, NeverLargerThanLibqrencodeForLinksAndMixedTexts) {
  std::vector<std::string> texts;
  for (const CHAR8* code : kLocaleCodes) {
    char link[128];
    texts.emplace_back(link, WriteSupportLink(code, link, sizeof(link)));
  }
  const char* units[] = {"0123456789", "ABCDEF-42/", "https://x.example/", "Order 000123456789 ITEM-XYZ qty=12 ",
                         "a1B2c3D4", "12345ABCDE", "HELLO WORLD 2024 ", "x"};
  for (const char* unit : units) {
    for (size_t length : {size_t{7}, size_t{40}, size_t{150}, size_t{700}, size_t{1500}}) {
      std::string text;
      while (text.size() < length) text += unit;
      text.resize(length);
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    const int theirs = LibqrencodeVersion(text);
    if (theirs == 0) continue;  // too long for them as well
    const int ours = qr::EncodeSymbol(text.data(), text.size());
    ASSERT_GT(ours, 0) << text.substr(0, 40);
    EXPECT_LE(ours, theirs) << text.size() << " characters: " << text.substr(0, 40);
  }
}

}  // namespace
