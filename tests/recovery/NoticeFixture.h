// A booted foundation with the HII, graphics-output and UI-engine stand-ins
// started, a console input that replays scripted keys, and the recovery
// notice driver entered on an image handle that carries the package list
// generated from the driver's strings sources.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "drivers/recovery-notice/NoticeGlobals.h"
#include "platform/ui/UiEngine.h"
#include "uefi/protocol/SimpleTextIn.h"

class NoticeTest : public FoundationTest {
 public:
  // Leftmost and rightmost x in the box holding pixels of `rgb` (-1 if none).
  std::pair<int, int> Extent(UINT32 x0, UINT32 y0, UINT32 width, UINT32 height, UINT32 rgb);

 protected:
  void SetUp() override;
  void TearDown() override;
  // Graphics mode before the driver starts (0 to 2 are layout classes 0 to 2).
  virtual UINT32 Mode() { return 0; }
  // Whether SetUp enters the driver.
  virtual bool EnterDriver() { return true; }

  EFI_STATUS EnterNotice();
  EFI_HANDLE NewHandle();
  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    EFI_GUID copy = guid;
    VOID* p = nullptr;
    return EFI_ERROR(BootServices()->LocateProtocol(&copy, nullptr, &p)) ? nullptr : static_cast<T*>(p);
  }
  EFI_BOOT_SERVICES* BootServices();
  EFI_SYSTEM_TABLE* SystemTable();

  RECOVERY_NOTICE_PROTOCOL* NoticeProtocol() { return Locate<RECOVERY_NOTICE_PROTOCOL>(RECOVERY_NOTICE_PROTOCOL_GUID); }
  std::u16string StringOf(EFI_STRING_ID id, const char* language);

  // The framebuffer.
  UINT32 Width();
  UINT32 Height();
  UINT32 Pixel(UINT32 x, UINT32 y);  // 0x00RRGGBB
  void Paint(UINT32 rgb);            // the whole screen, as a page behind the notice
  void SaveScreen(const std::string& name);
  // Columns x0..x0+width-1 of row y whose pixel is `rgb`.
  UINT32 CountInRow(UINT32 y, UINT32 x0, UINT32 width, UINT32 rgb);
  std::deque<EFI_INPUT_KEY> Keys;  // what the console input gives, in order
  EFI_HANDLE DriverHandle = nullptr;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  std::vector<uint8_t> PackageList;
};

// The support-site address the build uses.
std::string SupportLinkOf(const char* code);
