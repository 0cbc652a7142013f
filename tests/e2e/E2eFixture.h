// End-to-end fixture: a host-booted foundation with a scripted console,
// into which the firmware build's real images are loaded and started as a
// boot manager or the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

// The console: keys handed out in order (then EFI_NOT_READY, with no key
// event to wait on, so key loops end), text collected.
struct ScriptedConsole {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  std::deque<EFI_INPUT_KEY> Keys;
  std::u16string Text;
  size_t KeysRead = 0;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads `name` from the firmware images and starts it with `options` as
  // its load options (UCS-2, NUL included), returning StartImage's status.
  EFI_STATUS Start(const std::string& name, const std::u16string& options = u"");
  template <typename T>
  T* Locate(EFI_GUID guid) {
    VOID* found = nullptr;
    return EFI_ERROR(BootServicesOf()->LocateProtocol(&guid, nullptr, &found)) ? nullptr : static_cast<T*>(found);
  }
  EFI_BOOT_SERVICES* BootServicesOf();

  std::unique_ptr<HostBoot> Boot;
  ScriptedConsole Console{};
  std::string Dir;  // the test's own folder, ending in '/'
};

std::vector<uint8_t> ReadBytes(const std::string& path);
