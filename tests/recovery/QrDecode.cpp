/*
 * Takes text through the driver's encoder to pixels, and pixels through a temporary PNG to the
 * text zbarimg prints. The encoder keeps its latest symbol in shared state, so a result's version,
 * side and pixels must come from one uninterrupted encode.
 */
#include "QrDecode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <unistd.h>

#include "drivers/recovery-notice/QrEncoder.h"
#include "platform/host/PngFile.h"

std::string DecodeWithZbar(const std::vector<uint32_t>& pixels, uint32_t side, uint32_t scale,
                           const std::string& name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qr-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / (name + ".png")).string();
  std::string error;
  EXPECT_TRUE(SavePng(path, pixels.data(), side, side, scale, &error)) << error;
  // All symbologies but QR are off, and binary output leaves the bytes unconverted. The single
  // quotes require a name without a quote.
  std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary '" + path + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_NE(pipe, nullptr) << "cannot run zbarimg (package zbar-tools)";
  std::string out;
  if (pipe) {
    std::array<char, 4096> chunk;
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) out.append(chunk.data(), n);
  }
  std::filesystem::remove(path);
  std::error_code ignored;
  std::filesystem::remove(dir, ignored);  // only when empty
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

RenderedQr EncodeAndRender(const std::string& text) {
  RenderedQr result;
  // Must come first: the size and Render depend on the symbol it leaves. Text that does not fit
  // gives version 0 and a 150-pixel blank image.
  result.Version = qr::EncodeSymbol(text.data(), text.size());
  result.Side = qr::ImageSide(qr::SymbolSize());
  result.Pixels.resize(static_cast<size_t>(result.Side) * result.Side);
  qr::Render(result.Pixels.data());
  return result;
}
