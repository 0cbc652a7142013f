// The screen stand-ins on their own: graphics output modes and Blt, and the
// UI engine drawing a help-page QR object from the driver's QR table so that
// a real decoder reads the link off the screen.
#include <gtest/gtest.h>

#include <vector>

#include "NoticeFixture.h"
#include "QrDecode.h"
#include "drivers/recovery-notice/SupportLink.h"
#include "platform/graphics/GraphicsOutput.h"

namespace {

using BltPixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

class GraphicsOutputTest : public NoticeTest {
 protected:
  bool EnterDriver() override { return false; }
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop() { return Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID); }
};

TEST_F(GraphicsOutputTest, ModesAndBltOperations) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = Gop();
  ASSERT_NE(gop, nullptr);
  EXPECT_EQ(gop->Mode->MaxMode, kGraphicsModeCount);
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 1440u);
  EXPECT_EQ(info->VerticalResolution, 960u);
  EXPECT_EQ(BootServices()->FreePool(info), EFI_SUCCESS);
  EXPECT_EQ(gop->QueryMode(gop, kGraphicsModeCount, &size, &info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->SetMode(gop, kGraphicsModeCount), EFI_UNSUPPORTED);
  ASSERT_EQ(gop->SetMode(gop, 4), EFI_SUCCESS);
  EXPECT_EQ(Width(), 800u);
  EXPECT_EQ(Pixel(799, 599), 0u) << "a new mode starts black";

  BltPixel red = {0, 0, 0xff, 0};
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 10, 20, 30, 40, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(10, 20), 0xff0000u);
  EXPECT_EQ(Pixel(39, 59), 0xff0000u);
  EXPECT_EQ(Pixel(40, 59), 0u);
  // Off the screen is refused and draws nothing.
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 790, 0, 11, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pixel(799, 0), 0u);

  // A buffer with its own row stride (Delta) in and out.
  std::vector<BltPixel> buffer(4 * 3);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = {static_cast<UINT8>(i), 0, 0, 0};
  ASSERT_EQ(gop->Blt(gop, buffer.data(), EfiBltBufferToVideo, 1, 0, 100, 100, 2, 3, 4 * sizeof(BltPixel)), EFI_SUCCESS);
  EXPECT_EQ(Pixel(100, 100), 1u);
  EXPECT_EQ(Pixel(101, 102), 10u);
  std::vector<BltPixel> back(2 * 3);
  ASSERT_EQ(gop->Blt(gop, back.data(), EfiBltVideoToBltBuffer, 100, 100, 0, 0, 2, 3, 0), EFI_SUCCESS);
  EXPECT_EQ(back[5].Blue, 10);
  // Overlapping video-to-video moves copy as if through a buffer.
  ASSERT_EQ(gop->Blt(gop, nullptr, EfiBltVideoToVideo, 100, 100, 101, 101, 2, 3, 0), EFI_SUCCESS);
  EXPECT_EQ(Pixel(101, 101), 1u);
  EXPECT_EQ(Pixel(102, 103), 10u);
}

class EngineQrTest : public NoticeTest {};

TEST_F(EngineQrTest, HelpPageQrObjectIsDrawnReadably) {
  ASSERT_EQ(EntryStatus, EFI_SUCCESS);
  Paint(0xf4f6fa);
  PropertyRecord* table = LayoutTable(GroupHelpQr, 0);
  for (UINTN index : {UINTN{0}, UINTN{8}}) {
    // A region with the language's QR object, as the front end would build it.
    WidgetData data[2] = {};
    WidgetNode nodes[2] = {};
    for (auto& d : data) d.Signature = kWidgetDataSignature;
    nodes[0] = {&data[0], 0, kKindRoot, 4, 0, 0, 0xb873, 1, 0, nullptr, &nodes[1], nullptr, nullptr, {}};
    nodes[1] = {&data[1], 0, kKindPlain, 4, 0, 0, static_cast<UINT32>(kObjQrFirst + index), 2, 0, &nodes[0], nullptr,
                nullptr, nullptr, {}};
    ASSERT_EQ(UiEngineInterface.CreateTree(0, nodes, table), EFI_SUCCESS);
    ASSERT_EQ(UiEngineInterface.DrawTree(0, nodes, &data[0]), EFI_SUCCESS);
    UINT32 x = 0, y = 0, side = 0;
    for (const PropertyRecord* r = table; r->ObjectId || r->PropertyId; ++r) {
      if (r->ObjectId != kObjQrFirst + index) continue;
      if (r->PropertyId == kPropX) x = r->Value.Integer;
      if (r->PropertyId == kPropY) y = r->Value.Integer;
      if (r->PropertyId == kPropQrWidth) side = r->Value.Integer;
    }
    ASSERT_GT(side, 0u);
    std::vector<uint32_t> shot;
    for (UINT32 row = y; row < y + side; ++row)
      for (UINT32 col = x; col < x + side; ++col) shot.push_back(0xff000000 | Pixel(col, row));
    EXPECT_EQ(DecodeWithZbar(shot, side, 1, "screen-qr"), SupportLinkOf(kLocaleCodes[index]));
    if (index == 8) SaveScreen("help-qr-ua-ua");
  }
}

}  // namespace
