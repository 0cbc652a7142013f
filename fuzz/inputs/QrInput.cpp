// The QR encoder on arbitrary text: every input up to 4 KiB must give either
// a symbol that a real decoder (libzbar) reads back as exactly the input, or
// the blank 150 x 150 image.
#include <zbar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInputs.h"
#include "drivers/recovery-notice/QrEncoder.h"
#include "drivers/recovery-notice/SupportLink.h"

namespace fuzzinputs {

namespace {

using namespace zbar;

// Ends in abort so that the fuzzer sees a broken expectation as a crash and keeps the input. The
// size printed is the one after clamping to kQrInputLimit.
[[noreturn]] void Broken(const char* what, size_t size) {
  std::fprintf(stderr, "fuzz: broken expectation: %s (input of %zu bytes)\n", what, size);
  std::abort();
}

// Decodes a grey image (one byte per pixel) scaled up `scale` times.
std::string Decode(const std::vector<uint32_t>& pixels, uint32_t side, uint32_t scale) {
  const uint32_t width = side * scale;
  std::vector<uint8_t> grey(static_cast<size_t>(width) * width);
  for (uint32_t y = 0; y < width; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Integer division turns each source pixel into a block of scale x scale equal pixels: at
      // scale 3, columns 6 to 8 all read source column 2. A value other than kDarkPixel counts as
      // light.
      grey[static_cast<size_t>(y) * width + x] = pixels[(y / scale) * side + x / scale] == qr::kDarkPixel ? 0 : 255;
    }
  }
  zbar_image_scanner_t* scanner = zbar_image_scanner_create();
  // Switches every symbology off first, then only QR on; the other way round would disable QR
  // again. The binary setting returns the raw bytes without character set conversion, which the
  // exact comparison in RunQrInput relies on.
  zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
  zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
  zbar_image_t* image = zbar_image_create();
  zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
  zbar_image_set_size(image, width, width);
  // With no cleanup handler zbar only borrows the pixels, so grey must outlive the image.
  zbar_image_set_data(image, grey.data(), grey.size(), nullptr);
  std::string text;
  // When no symbol is found the text stays empty, so a non-empty input then fails the caller's
  // comparison.
  if (zbar_scan_image(scanner, image) > 0) {
    const zbar_symbol_t* symbol = zbar_image_first_symbol(image);
    // The explicit length keeps NUL bytes in the payload. The copy must be made before the image,
    // which owns the symbol data, is destroyed.
    text.assign(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
  }
  zbar_image_destroy(image);
  zbar_image_scanner_destroy(scanner);
  return text;
}

}  // namespace

int RunQrInput(const uint8_t* data, size_t size) {
  if (size > kQrInputLimit) size = kQrInputLimit;
  const CHAR8* text = reinterpret_cast<const CHAR8*>(data);
  // SymbolSize and Render are not told which symbol is meant: they work on what this call left
  // behind, so it must come first.
  const int version = qr::EncodeSymbol(text, size);
  const int symbolSize = qr::SymbolSize();
  const uint32_t side = qr::ImageSide(symbolSize);
  // Render receives only a pointer, so the buffer has to hold side * side pixels beforehand.
  std::vector<uint32_t> pixels(static_cast<size_t>(side) * side, 0x12345678);
  qr::Render(pixels.data());
  if (version == 0) {
    if (symbolSize != -1 || side != 150) Broken("a failed encoding is not the blank 150 x 150 image", size);
    for (uint32_t p : pixels) {
      if (p != qr::kLightPixel) Broken("the blank image has a dark pixel", size);
    }
    // Byte mode alone holds 2331 bytes at version 40.
    if (size <= 2331) Broken("a text that fits byte mode was refused", size);
    return 0;
  }
  // Version 1 gives 21 modules a side and version 40 gives 177.
  if (symbolSize != 4 * version + 17) Broken("symbol size does not match the version", size);
  if (side < static_cast<uint32_t>(symbolSize + 2)) Broken("image smaller than the symbol and quiet zone", size);
  const uint32_t module = qr::ModulePixels(symbolSize);
  // Gives the decoder at least three pixels per module: modules of 1 pixel are enlarged 3 times,
  // modules of 2 pixels become 4, and larger ones stay as they are.
  const uint32_t scale = module >= 3 ? 1 : (module == 2 ? 2 : 3);
  if (Decode(pixels, side, scale) != std::string(text, size)) Broken("the symbol does not decode to the text", size);
  return version;
}

std::vector<std::pair<std::string, Bytes>> StartingQrTexts() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  auto add = [&inputs](const std::string& name, const std::string& text) {
    inputs.emplace_back(name, Bytes(text.begin(), text.end()));
  };
  for (UINTN i = 0; i < kLanguageCount; ++i) {
    CHAR8 link[128];
    UINTN length = WriteSupportLink(kLocaleCodes[i], link, sizeof(link));
    add(std::string("link-") + kLocaleCodes[i], std::string(link, length));
  }
  auto repeat = [](const std::string& unit, size_t length) {
    std::string text;
    while (text.size() < length) text += unit;
    // Cuts the last repetition to the exact length: the 18-character alphanumeric unit is added 17
    // times, giving 306, and trimmed to 300.
    text.resize(length);
    return text;
  };
  add("digits", repeat("0123456789", 200));
  add("alphanumeric", repeat("CLOUD RECOVERY-42/", 300));
  add("mixed", repeat("Order 000123456789 ITEM-XYZ qty=12 ", 700));
  // The length is explicit because the text starts with a NUL, which would otherwise end it at
  // once. The 14 bytes are the 13 written characters and the literal's own terminator.
  add("bytes", std::string("\x00\x01\xfe\xff binary \x80", 14));
  add("one", "1");
  // Near the limits: the longest byte text version 40 holds, and digits up
  // to the input limit.
  add("byte-limit", std::string(2331, 'z'));
  add("digits-limit", std::string(kQrInputLimit, '7'));
  return inputs;
}

}  // namespace fuzzinputs
