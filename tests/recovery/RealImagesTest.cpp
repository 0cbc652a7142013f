// The firmware build's images — HII services, graphics output, UI engine and
// the recovery notice driver — loaded and started by a host-booted
// foundation as its dispatcher would, then driven through the notice
// protocol: the freestanding code draws the same screen.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "drivers/recovery-notice/RecoveryNoticeProtocol.h"
#include "foundation/image/ImageServices.h"
#include "foundation/start/Globals.h"
#include "platform/DisplayRefresh.h"
#include "uefi/protocol/GraphicsOutput.h"

namespace {

class RealImagesTest : public FoundationTest {
 protected:
  EFI_STATUS Start(const std::string& name) {
    std::ifstream in(std::string(FW_IMAGE_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing " << name << ": build the firmware preset first (./test does)";
    std::vector<UINT8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = LoadImage(FALSE, FoundationImageHandle, nullptr, bytes.data(), bytes.size(), &image);
    if (EFI_ERROR(status)) return status;
    return StartImage(image, nullptr, nullptr);
  }
  template <typename T>
  T* Locate(EFI_GUID guid) {
    VOID* p = nullptr;
    return EFI_ERROR(SystemTableCopy->BootServices->LocateProtocol(&guid, nullptr, &p)) ? nullptr : static_cast<T*>(p);
  }
};

TEST_F(RealImagesTest, NoticeImageDrawsTheDownloadScreenThroughTheEngineImage) {
  for (const char* name : {"hii-services.efi", "graphics-output.efi", "ui-engine.efi"}) {
    ASSERT_EQ(Start(name), EFI_SUCCESS) << name;
  }
  ASSERT_EQ(Start("recovery-notice.efi"), EFI_SUCCESS);
  auto* notice = Locate<RECOVERY_NOTICE_PROTOCOL>(RECOVERY_NOTICE_PROTOCOL_GUID);
  auto* gop = Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  ASSERT_NE(notice, nullptr);
  ASSERT_NE(gop, nullptr);
  ASSERT_EQ(gop->Mode->Info->HorizontalResolution, 1366u);
  ASSERT_EQ(notice->ShowProgress(kProgressShow, 0, 0, 0, 0), EFI_SUCCESS);
  ASSERT_EQ(notice->ShowProgress(kProgressUpdate, 0, 0, 0, 50), EFI_SUCCESS);
  auto* frame = reinterpret_cast<const UINT32*>(gop->Mode->FrameBufferBase);
  const UINT32 stride = gop->Mode->Info->PixelsPerScanLine;
  auto pixel = [&](UINT32 x, UINT32 y) { return frame[y * stride + x] & 0xffffff; };
  EXPECT_EQ(pixel(480, 500), 0xffffffu);  // panel
  EXPECT_EQ(pixel(475, 300), 0xb4b4b4u);  // its border
  UINT32 blue = 0;
  for (UINT32 x = 510; x < 510 + 338; ++x) blue += pixel(x, 436) == 0x1f5cd3;
  EXPECT_EQ(blue, 338u / 2);
  // The percentage text is drawn from the string the image rewrote.
  UINT32 text = 0;
  for (UINT32 y = 409; y < 427; ++y)
    for (UINT32 x = 808; x < 853; ++x) text += pixel(x, y) == 0x1f5cd3;
  EXPECT_GT(text, 20u);
  EXPECT_EQ(notice->ShowProgress(kProgressRelease, 0, 0, 0, 0), EFI_SUCCESS);
}

}  // namespace
