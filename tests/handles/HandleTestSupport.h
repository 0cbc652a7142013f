// Fixture, GUIDs, pool-failure injection and small fake drivers for the
// protocol database tests. Every test boots a fresh foundation and ends
// with the database consistency check.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"
#include "uefi/protocol/DriverBinding.h"

inline constexpr EFI_GUID MakeTestGuid(UINT8 n) {
  return {0x5f1c2a90, 0x3d4e, 0x4b7a, {0x9c, 0x21, 0x6e, 0x0d, 0x44, 0x7b, 0x10, n}};
}
inline EFI_GUID kGuidA = MakeTestGuid(1);
inline EFI_GUID kGuidB = MakeTestGuid(2);
inline EFI_GUID kGuidC = MakeTestGuid(3);
inline EFI_GUID kNeverUsed = MakeTestGuid(0xEE);
// The protocol fake controllers carry and fake drivers open.
inline EFI_GUID kDeviceGuid = MakeTestGuid(0x40);
inline EFI_GUID kChildGuid = MakeTestGuid(0x41);
inline EFI_GUID kDriverBindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
inline EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;

// Distinct interface pointers.
inline int Interfaces[64];
inline VOID* Iface(int n) {
  return &Interfaces[n];
}

inline HandleRecord& HandleRecordOf(EFI_HANDLE handle) {
  return *static_cast<HandleRecord*>(handle);
}

inline std::vector<EFI_HANDLE> AllHandleList() {
  std::vector<EFI_HANDLE> handles;
  for (ListEntry* link : ListRange{&Handles}) handles.push_back(HandleOfLink(link));
  return handles;
}

inline EFI_HANDLE NewHandle(EFI_GUID& guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
  return handle;
}

inline std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens(EFI_HANDLE handle, EFI_GUID& guid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> result;
  if (OpenProtocolInformation(handle, &guid, &entries, &count) != EFI_SUCCESS) return result;
  result.assign(entries, entries + count);
  EXPECT_EQ(FreePool(entries), EFI_SUCCESS);
  return result;
}

// Makes the pool service fail once `allowed` more allocations succeeded
// (and every one after); restores the real service when it goes.
class PoolFailure {
 public:
  explicit PoolFailure(int allowed) {
    Real = BootServicesTable.AllocatePool;
    Remaining = allowed;
    BootServicesTable.AllocatePool = &Allocate;
  }
  ~PoolFailure() { BootServicesTable.AllocatePool = Real; }

 private:
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (Remaining == 0) {
      *buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    --Remaining;
    return Real(type, size, buffer);
  }
  static inline EFI_ALLOCATE_POOL Real = nullptr;
  static inline int Remaining = 0;
};

// A driver-binding instance with a script: it supports controllers that
// carry kDeviceGuid (unless told otherwise), opens that protocol by driver
// on Start, and as a bus driver creates children that it opens by child
// controller. Every call is logged as "<Name>.<call>".
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};  // first: This is the driver
  std::string Name;
  std::vector<std::string>* Log = nullptr;
  bool Supports = true;
  EFI_STATUS StartResult = EFI_SUCCESS;
  EFI_STATUS StopResult = EFI_SUCCESS;
  int ChildrenToCreate = 0;
  // Stops of the controller that report success but keep the by-driver open.
  int StopsKeepingTheDevice = 0;
  // Runs at the end of a successful stop of the controller.
  std::function<void(EFI_HANDLE controller)> AfterStop;
  std::vector<EFI_HANDLE> Children;
  std::vector<EFI_HANDLE> StartedOn;
  std::vector<std::vector<EFI_HANDLE>> StopCalls;  // children passed to each Stop

  FakeDriver(std::string name, UINT32 version, std::vector<std::string>* log) : Name(std::move(name)), Log(log) {
    Binding.Supported = &SupportedFn;
    Binding.Start = &StartFn;
    Binding.Stop = &StopFn;
    Binding.Version = version;
  }
  // Installs the binding on a new handle, which is also its image handle
  // unless one is given.
  EFI_HANDLE Install(EFI_HANDLE image = nullptr) {
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(InstallProtocolInterface(&handle, &kDriverBindingGuid, EFI_NATIVE_INTERFACE, &Binding), EFI_SUCCESS);
    Binding.DriverBindingHandle = handle;
    Binding.ImageHandle = image != nullptr ? image : handle;
    return handle;
  }
  EFI_HANDLE Handle() const { return Binding.DriverBindingHandle; }

  void Note(const std::string& what) {
    if (Log != nullptr) Log->push_back(Name + "." + what);
  }

  static EFI_STATUS EFIAPI SupportedFn(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller,
                                       EFI_DEVICE_PATH_PROTOCOL*) {
    auto* driver = reinterpret_cast<FakeDriver*>(self);
    driver->Note("Supported");
    if (!driver->Supports) return EFI_UNSUPPORTED;
    return OpenProtocol(controller, &kDeviceGuid, nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL) ==
                   EFI_SUCCESS
               ? EFI_SUCCESS
               : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI StartFn(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller,
                                   EFI_DEVICE_PATH_PROTOCOL*) {
    auto* driver = reinterpret_cast<FakeDriver*>(self);
    driver->Note("Start");
    if (EFI_ERROR(driver->StartResult)) return driver->StartResult;
    VOID* device = nullptr;
    EFI_STATUS status =
        OpenProtocol(controller, &kDeviceGuid, &device, driver->Handle(), controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    driver->StartedOn.push_back(controller);
    for (int i = 0; i < driver->ChildrenToCreate; ++i) {
      EFI_HANDLE child = nullptr;
      EXPECT_EQ(InstallProtocolInterface(&child, &kChildGuid, EFI_NATIVE_INTERFACE, driver), EFI_SUCCESS);
      EXPECT_EQ(OpenProtocol(controller, &kDeviceGuid, &device, driver->Handle(), child,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
                EFI_SUCCESS);
      driver->Children.push_back(child);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI StopFn(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, UINTN count,
                                  EFI_HANDLE* children) {
    auto* driver = reinterpret_cast<FakeDriver*>(self);
    driver->Note("Stop" + std::to_string(count));
    driver->StopCalls.emplace_back(children, children + count);
    if (EFI_ERROR(driver->StopResult)) return driver->StopResult;
    if (count == 0) {
      if (driver->StopsKeepingTheDevice > 0) {
        --driver->StopsKeepingTheDevice;
        return EFI_SUCCESS;
      }
      EXPECT_EQ(CloseProtocol(controller, &kDeviceGuid, driver->Handle(), controller), EFI_SUCCESS);
      std::erase(driver->StartedOn, controller);
      if (driver->AfterStop) driver->AfterStop(controller);
      return EFI_SUCCESS;
    }
    for (UINTN i = 0; i < count; ++i) {
      EXPECT_EQ(CloseProtocol(controller, &kDeviceGuid, driver->Handle(), children[i]), EFI_SUCCESS);
      EXPECT_EQ(UninstallProtocolInterface(children[i], &kChildGuid, driver), EFI_SUCCESS);
      std::erase(driver->Children, children[i]);
    }
    return EFI_SUCCESS;
  }
};

class HandleTest : public FoundationTest {
 protected:
  void TearDown() override {
    const char* fault = CheckHandleDatabase();
    EXPECT_EQ(fault, nullptr) << fault;
  }
};
