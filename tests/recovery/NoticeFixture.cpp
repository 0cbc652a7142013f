/*
 * Boots the services the notice driver needs, enters the driver, and gives tests ways to feed it
 * keys and read back what it drew. SetUp works in dependency order: HII, graphics output, the
 * chosen mode, the UI engine, the package list on a fresh handle, then the driver entry. Key input
 * goes through a file-level pointer to the running test's Keys, which TearDown clears before it
 * checks the invariants. The screen helpers look up the graphics protocol on each call and work
 * directly on its framebuffer.
 */
#include "NoticeFixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "drivers/recovery-notice/NoticeCheck.h"
#include "drivers/recovery-notice/SupportLink.h"
#include "foundation/start/Globals.h"
#include "platform/graphics/GraphicsOutput.h"
#include "platform/hii/HiiServices.h"
#include "platform/host/PngFile.h"
#include "uefi/protocol/HiiPackageList.h"

extern "C" EFI_STATUS EFIAPI RecoveryNoticeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

// The console callbacks are plain functions without a test object, so they reach the running
// test's keys through this pointer. It is null outside a test.
std::deque<EFI_INPUT_KEY>* ScriptKeys = nullptr;

EFI_STATUS EFIAPI ScriptedReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

// Replays the test's keys; once they run out the console reports a device
// error, which ends the engine's loop instead of waiting for ever.
EFI_STATUS EFIAPI ScriptedRead(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  if (ScriptKeys == nullptr || ScriptKeys->empty()) return EFI_DEVICE_ERROR;
  *key = ScriptKeys->front();
  ScriptKeys->pop_front();
  return EFI_SUCCESS;
}

// The wait event is null, so input can only be polled through ScriptedRead.
EFI_SIMPLE_TEXT_INPUT_PROTOCOL ScriptedConsole = {ScriptedReset, ScriptedRead, nullptr};

constexpr EFI_GUID kTestHandleGuid = {0x5c0e1b7a, 0x3d2f, 0x4e61, {0x9a, 0x0b, 0x7c, 0x11, 0x2e, 0x44, 0x90, 0x01}};

}  // namespace

std::string SupportLinkOf(const char* code) {
  char link[128];
  // The returned length leaves out the NUL, so it can be used as the string length directly.
  UINTN length = WriteSupportLink(code, link, sizeof(link));
  return std::string(link, length);
}

EFI_BOOT_SERVICES* NoticeTest::BootServices() { return SystemTableCopy->BootServices; }
EFI_SYSTEM_TABLE* NoticeTest::SystemTable() { return SystemTableCopy; }

EFI_HANDLE NoticeTest::NewHandle() {
  // Static because the protocol database keeps its address after this function returns.
  static UINT8 marker;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = kTestHandleGuid;
  // A null handle makes the boot service create a new one, so handles stay distinct although they
  // share GUID and interface.
  EXPECT_EQ(BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &marker), EFI_SUCCESS);
  return handle;
}

void NoticeTest::SetUp() {
  FoundationTest::SetUp();
  Notice = {};  // nothing of an earlier test's foundation survives
  ScriptKeys = &Keys;
  SystemTable()->ConIn = &ScriptedConsole;
  EFI_HANDLE hii = nullptr;
  ASSERT_EQ(StartHiiServices(&hii), EFI_SUCCESS);
  ASSERT_EQ(GraphicsOutputEntry(NewHandle(), SystemTable()), EFI_SUCCESS);
  auto* gop = Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
  ASSERT_NE(gop, nullptr);
  // The mode must be set before the engine and the driver start, since the driver picks its layout
  // class at entry.
  ASSERT_EQ(gop->SetMode(gop, Mode()), EFI_SUCCESS);
  ASSERT_EQ(UiEngineEntry(NewHandle(), SystemTable()), EFI_SUCCESS);

  std::ifstream in(RECOVERY_HII_FILE, std::ios::binary);
  // A failed assertion leaves SetUp at once and the test body is skipped, but TearDown still runs.
  ASSERT_TRUE(in) << "cannot read " << RECOVERY_HII_FILE;
  PackageList.assign(std::istreambuf_iterator<char>(in), {});
  VOID* copy = nullptr;
  // The published list lives in pool memory, separate from the PackageList vector that the test
  // keeps.
  ASSERT_EQ(BootServices()->AllocatePool(EfiBootServicesData, PackageList.size(), &copy), EFI_SUCCESS);
  std::memcpy(copy, PackageList.data(), PackageList.size());
  // As the image loader publishes an image's "HII" resource.
  DriverHandle = NewHandle();
  EFI_GUID listGuid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&DriverHandle, &listGuid, EFI_NATIVE_INTERFACE, copy), EFI_SUCCESS);
  if (EnterDriver()) EntryStatus = EnterNotice();
}

void NoticeTest::TearDown() {
  ScriptKeys = nullptr;
  // The check functions return null when all is well and otherwise a text naming the broken rule,
  // which the failure message then shows.
  EXPECT_EQ(CheckNoticeInvariants(), nullptr);
  EXPECT_EQ(CheckUiEngineInvariants(), nullptr);
  EXPECT_EQ(CheckHiiDatabaseInvariants(), nullptr);
}

EFI_STATUS NoticeTest::EnterNotice() { return RecoveryNoticeEntry(DriverHandle, SystemTable()); }

std::u16string NoticeTest::StringOf(EFI_STRING_ID id, const char* language) {
  CHAR16 text[1024];
  // The size is in bytes, 2048 for 1024 characters. A longer string makes GetString fail and also
  // reads as "<missing>".
  UINTN size = sizeof(text);
  if (EFI_ERROR(HiiStringInstance.GetString(&HiiStringInstance, language, Notice.HiiHandle, id, text, &size, nullptr))) {
    return u"<missing>";
  }
  return std::u16string(text);
}

UINT32 NoticeTest::Width() {
  return Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)->Mode->Info->HorizontalResolution;
}
UINT32 NoticeTest::Height() {
  return Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)->Mode->Info->VerticalResolution;
}

UINT32 NoticeTest::Pixel(UINT32 x, UINT32 y) {
  auto* mode = Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)->Mode;
  auto* frame = reinterpret_cast<UINT32*>(mode->FrameBufferBase);
  // Rows are PixelsPerScanLine apart, which may exceed the visible width. The mask drops the
  // unused top byte so that colours compare as 0x00RRGGBB.
  return frame[y * mode->Info->PixelsPerScanLine + x] & 0x00ffffff;
}

void NoticeTest::Paint(UINT32 rgb) {
  auto* mode = Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)->Mode;
  auto* frame = reinterpret_cast<UINT32*>(mode->FrameBufferBase);
  // The size is in bytes and a pixel takes four.
  for (UINTN i = 0; i < mode->FrameBufferSize / 4; ++i) frame[i] = rgb;
}

void NoticeTest::SaveScreen(const std::string& name) {
  auto* mode = Locate<EFI_GRAPHICS_OUTPUT_PROTOCOL>(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID)->Mode;
  // FW_SCREENSHOT_DIR keeps them (for example for docs/); else a temporary directory.
  const char* dir = std::getenv("FW_SCREENSHOT_DIR");
  std::filesystem::path path = std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().string()) /
                               (name + ".png");
  std::string error;
  EXPECT_TRUE(SavePng(path.string(), reinterpret_cast<const uint32_t*>(mode->FrameBufferBase),
                      mode->Info->HorizontalResolution, mode->Info->VerticalResolution, 1, &error))
      << error;
  // Without a chosen directory the picture is only a trial of the writing and is deleted again.
  if (dir == nullptr) std::filesystem::remove(path);
}

UINT32 NoticeTest::CountInRow(UINT32 y, UINT32 x0, UINT32 width, UINT32 rgb) {
  UINT32 n = 0;
  for (UINT32 x = x0; x < x0 + width; ++x) n += Pixel(x, y) == rgb;
  return n;
}

std::pair<int, int> NoticeTest::Extent(UINT32 x0, UINT32 y0, UINT32 width, UINT32 height, UINT32 rgb) {
  int left = -1;
  int right = -1;
  for (UINT32 y = y0; y < y0 + height; ++y) {
    for (UINT32 x = x0; x < x0 + width; ++x) {
      // Rows are merged: matches at x 830 in one row and 845 in another give {830, 845}. The box
      // is not clipped, so it must lie on the screen.
      if (Pixel(x, y) != rgb) continue;
      if (left < 0 || static_cast<int>(x) < left) left = static_cast<int>(x);
      if (static_cast<int>(x) > right) right = static_cast<int>(x);
    }
  }
  return {left, right};
}
