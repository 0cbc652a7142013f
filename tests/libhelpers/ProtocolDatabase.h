// Publishing small fake protocols on handles of the foundation's protocol
// database, each handle with a device path the test builds.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "foundation/start/Globals.h"
#include "libhelpers/DevicePaths.h"
#include "uefi/Guids.h"

class TestProtocols {
 public:
  // A new handle carrying `path` (end node added) as its device path and
  // the given interfaces.
  EFI_HANDLE Publish(const Bytes& path, std::initializer_list<std::pair<EFI_GUID, VOID*>> interfaces) {
    Paths.push_back(path);
    Paths.back().insert(Paths.back().end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    EFI_HANDLE handle = nullptr;
    EFI_GUID dp = EFI_DEVICE_PATH_PROTOCOL_GUID;
    EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, &dp, EFI_NATIVE_INTERFACE, Paths.back().data()),
              EFI_SUCCESS);
    for (auto [guid, interface] : interfaces) {
      EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    }
    return handle;
  }
  // A handle with one interface and no device path.
  EFI_HANDLE PublishWithoutPath(std::pair<EFI_GUID, VOID*> interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, &interface.first, EFI_NATIVE_INTERFACE,
                                                     interface.second),
              EFI_SUCCESS);
    return handle;
  }

 private:
  std::deque<Bytes> Paths;  // stable storage: the database keeps pointers
};
