// Reading the help page's QR codes back from saved frames: zbarimg on a PNG,
// each language's support link, and where the help page shows its QR
// square on the first layout class.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include "drivers/recovery-notice/LayoutTables.h"
#include "drivers/recovery-notice/QrEncoder.h"
#include "drivers/recovery-notice/SupportLink.h"

// The text of the QR code zbarimg finds in a PNG file ("" for none).
inline std::string Zbar(const std::string& png) {
  const std::string command = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary '" + png + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  EXPECT_NE(pipe, nullptr) << "cannot run zbarimg (package zbar-tools)";
  std::string out;
  if (pipe) {
    std::array<char, 4096> chunk;
    for (size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0;) out.append(chunk.data(), n);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string LinkOf(size_t language) {
  char link[256];
  WriteSupportLink(kLocaleCodes[language], link, sizeof link);
  return link;
}

// The help page's QR square of `language` on the first layout class: the
// layout's position, and the side of the image of its link.
struct QrPlace {
  uint32_t X = 0, Y = 0, Side = 0;
};
inline QrPlace QrPlaceOf(size_t language) {
  QrPlace place;
  for (const PropertyRecord* r = LayoutTable(GroupHelpQr, 0); r->ObjectId || r->PropertyId; ++r) {
    if (r->ObjectId != kObjQrFirst + language) continue;
    if (r->PropertyId == kPropX) place.X = r->Value.Integer;
    if (r->PropertyId == kPropY) place.Y = r->Value.Integer;
  }
  const std::string link = LinkOf(language);
  if (qr::EncodeSymbol(link.data(), link.size()) > 0) place.Side = qr::ImageSide(qr::SymbolSize());
  return place;
}
