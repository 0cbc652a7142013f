// Publishing protocols on handles for tests, through the boot-services
// table. When the foundation's protocol database is not built yet, a small
// stand-in serves InstallProtocolInterface, HandleProtocol and
// LocateDevicePath (the longest device-path prefix on a node boundary, as
// the UEFI specification describes), so the helpers above it can be tested.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "foundation/start/Globals.h"
#include "libhelpers/DevicePaths.h"
#include "libhelpers/ServiceSpies.h"
#include "uefi/Guids.h"

class TestProtocols {
 public:
  TestProtocols() {
    EFI_GUID probe = {0x0badf00d, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
    VOID* interface = nullptr;
    StandIn = NotBuiltYet(BootServicesTable.LocateProtocol(&probe, nullptr, &interface));
    if (!StandIn) return;
    Active = this;
    Saved = {BootServicesTable.InstallProtocolInterface, BootServicesTable.HandleProtocol,
             BootServicesTable.LocateDevicePath};
    BootServicesTable.InstallProtocolInterface = &Install;
    BootServicesTable.HandleProtocol = &Handle;
    BootServicesTable.LocateDevicePath = &Locate;
  }
  ~TestProtocols() {
    if (!StandIn) return;
    BootServicesTable.InstallProtocolInterface = Saved.InstallProtocolInterface;
    BootServicesTable.HandleProtocol = Saved.HandleProtocol;
    BootServicesTable.LocateDevicePath = Saved.LocateDevicePath;
    Active = nullptr;
  }
  TestProtocols(const TestProtocols&) = delete;
  TestProtocols& operator=(const TestProtocols&) = delete;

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
  // A handle with interfaces but no device path.
  EFI_HANDLE PublishWithoutPath(std::pair<EFI_GUID, VOID*> interface) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(BootServices->InstallProtocolInterface(&handle, &interface.first, EFI_NATIVE_INTERFACE,
                                                     interface.second),
              EFI_SUCCESS);
    return handle;
  }

 private:
  struct Record {
    std::vector<std::pair<EFI_GUID, VOID*>> Interfaces;
  };
  struct Slots {
    EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  };
  static inline TestProtocols* Active = nullptr;
  bool StandIn = false;
  Slots Saved{};
  std::deque<Record> Handles;  // a handle is the address of its record
  std::deque<Bytes> Paths;

  static Record* Find(EFI_HANDLE handle) {
    for (auto& r : Active->Handles) {
      if (&r == handle) return &r;
    }
    return nullptr;
  }
  static VOID* Lookup(Record& r, const EFI_GUID& guid) {
    for (auto& [g, i] : r.Interfaces) {
      if (GuidEqual(g, guid)) return i;
    }
    return nullptr;
  }

  static EFI_STATUS EFIAPI Install(EFI_HANDLE* handle, EFI_GUID* guid, EFI_INTERFACE_TYPE, VOID* interface) {
    Record* r = *handle ? Find(*handle) : &Active->Handles.emplace_back();
    if (r == nullptr) return EFI_INVALID_PARAMETER;
    if (Lookup(*r, *guid) != nullptr) return EFI_INVALID_PARAMETER;
    r->Interfaces.push_back({*guid, interface});
    *handle = r;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Handle(EFI_HANDLE handle, EFI_GUID* guid, VOID** interface) {
    Record* r = Find(handle);
    if (r == nullptr || guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    for (auto& [g, i] : r->Interfaces) {
      if (GuidEqual(g, *guid)) {
        *interface = i;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }
  // Bytes before the end node.
  static size_t BodySize(const UINT8* path) {
    size_t size = 0;
    while (!(path[size] == END_DEVICE_PATH_TYPE && path[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)) {
      size += static_cast<size_t>(path[size + 2] | (path[size + 3] << 8));
    }
    return size;
  }
  static bool OnNodeBoundary(const UINT8* path, size_t offset) {
    size_t at = 0;
    while (at < offset) at += static_cast<size_t>(path[at + 2] | (path[at + 3] << 8));
    return at == offset;
  }
  static EFI_STATUS EFIAPI Locate(EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* device) {
    if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
    auto* source = reinterpret_cast<const UINT8*>(*path);
    size_t sourceSize = BodySize(source);
    Record* best = nullptr;
    size_t bestSize = 0;
    EFI_GUID dp = EFI_DEVICE_PATH_PROTOCOL_GUID;
    for (auto& r : Active->Handles) {
      auto* handlePath = static_cast<const UINT8*>(Lookup(r, dp));
      if (handlePath == nullptr || Lookup(r, *guid) == nullptr) continue;
      size_t size = BodySize(handlePath);
      if (size > sourceSize || std::memcmp(handlePath, source, size) != 0 || !OnNodeBoundary(source, size)) continue;
      if (best == nullptr || size > bestSize) {
        best = &r;
        bestSize = size;
      }
    }
    if (best == nullptr) return EFI_NOT_FOUND;
    *device = best;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(source) + bestSize);
    return EFI_SUCCESS;
  }
};
