// Dispatcher tests: volumes built by the volume builder and processed after
// boot, and image services replaced by a fake that records which files
// were loaded and started and lets each "driver" install protocols, as
// real drivers would, when it is started.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Builder.h"
#include "Manifest.h"
#include "Reader.h"
#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/Dispatcher.h"
#include "foundation/volumes/VolumeBlock.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/DevicePathLib.h"
#include "uefi/Guids.h"

namespace dispatchtest {

using fvbuild::Bytes;

inline EFI_GUID Guid(const char* text) {
  return *fvbuild::ParseGuidText(text);
}

inline std::string Name(const EFI_GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

inline Bytes Build(const std::string& manifest) {
  return fvbuild::BuildVolume(fvbuild::ParseManifest(manifest, "test.fvm", ".").volume);
}

// A volume image kept at a fixed, 64 KiB aligned address for the rest of
// the program (the foundation keeps pointing at the volumes it was given).
inline UINT8* Place(const Bytes& bytes) {
  static std::vector<std::unique_ptr<UINT8, decltype(&std::free)>> kept;
  size_t size = (bytes.size() + 0xFFFF) & ~size_t{0xFFFF};
  auto* image = static_cast<UINT8*>(std::aligned_alloc(0x10000, size));
  std::memcpy(image, bytes.data(), bytes.size());
  kept.emplace_back(image, &std::free);
  return image;
}

// The file name at the end of a dispatcher file path, or all zeros.
inline EFI_GUID FileNameOf(const EFI_DEVICE_PATH_PROTOCOL* path) {
  EFI_GUID name{};
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; node != nullptr && !IsDevicePathEnd(node);
       node = NextDevicePathNode(node)) {
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP) {
      std::memcpy(&name, reinterpret_cast<const UINT8*>(node) + 4, sizeof(name));
    }
  }
  return name;
}

// What a fake driver does: LoadImage's answers, one per call (the last one
// repeats), and the protocols it installs when started, each on a new handle.
struct FakeDriver {
  std::vector<EFI_STATUS> LoadResults{EFI_SUCCESS};
  std::vector<EFI_GUID> Installs;
  std::function<void()> OnStart;
  size_t Loads = 0;
};

// Replaces LoadImage, StartImage and UnloadImage in the boot services table
// for its lifetime.
class FakeImages {
 public:
  std::map<std::string, FakeDriver> Drivers;  // by file name text
  std::vector<std::string> Loaded;            // every LoadImage, in order
  std::vector<std::string> Started;           // every StartImage, in order
  std::vector<std::string> Unloaded;
  std::map<EFI_HANDLE, std::string> Images;
  std::vector<EFI_DEVICE_PATH_PROTOCOL*> Paths;  // copies of the paths LoadImage got

  FakeImages()
      : SavedLoad(BootServicesTable.LoadImage),
        SavedStart(BootServicesTable.StartImage),
        SavedUnload(BootServicesTable.UnloadImage) {
    Active = this;
    BootServicesTable.LoadImage = &Load;
    BootServicesTable.StartImage = &Start;
    BootServicesTable.UnloadImage = &Unload;
  }
  ~FakeImages() {
    BootServicesTable.LoadImage = SavedLoad;
    BootServicesTable.StartImage = SavedStart;
    BootServicesTable.UnloadImage = SavedUnload;
    for (auto* path : Paths) (void)FreePool(path);
    Active = nullptr;
  }
  FakeImages(const FakeImages&) = delete;
  FakeImages& operator=(const FakeImages&) = delete;

  FakeDriver& operator[](const EFI_GUID& name) { return Drivers[Name(name)]; }

 private:
  inline static FakeImages* Active = nullptr;
  // Image handles carry this protocol, as loaded images carry theirs.
  inline static const EFI_GUID kImageMark = {0x4d1c0a11, 0x7e2b, 0x4f00, {0x9a, 0x1e, 0x66, 0x61, 0x6b, 0x65, 0x69, 0x6d}};

  static EFI_STATUS EFIAPI Load(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* path, VOID*, UINTN, EFI_HANDLE* image) {
    FakeImages& self = *Active;
    std::string name = Name(FileNameOf(path));
    self.Loaded.push_back(name);
    self.Paths.push_back(DuplicateDevicePath(path));
    FakeDriver& driver = self.Drivers[name];
    EFI_STATUS status = driver.LoadResults[std::min(driver.Loads, driver.LoadResults.size() - 1)];
    ++driver.Loads;
    if (EFI_ERROR(status) && status != EFI_SECURITY_VIOLATION) return status;
    EFI_HANDLE handle = nullptr;
    EFI_GUID mark = kImageMark;
    if (EFI_ERROR(InstallProtocolInterface(&handle, &mark, EFI_NATIVE_INTERFACE, &self))) return EFI_OUT_OF_RESOURCES;
    self.Images[handle] = name;
    *image = handle;
    return status;
  }
  static EFI_STATUS EFIAPI Start(EFI_HANDLE image, UINTN*, CHAR16**) {
    FakeImages& self = *Active;
    auto found = self.Images.find(image);
    if (found == self.Images.end()) return EFI_INVALID_PARAMETER;
    self.Started.push_back(found->second);
    FakeDriver& driver = self.Drivers[found->second];
    for (const EFI_GUID& guid : driver.Installs) archtest::InstallOnNewHandle(guid, &self);
    if (driver.OnStart) driver.OnStart();
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unload(EFI_HANDLE image) {
    FakeImages& self = *Active;
    auto found = self.Images.find(image);
    if (found == self.Images.end()) return EFI_INVALID_PARAMETER;
    self.Unloaded.push_back(found->second);
    EFI_GUID mark = kImageMark;
    (void)UninstallProtocolInterface(image, &mark, &self);
    self.Images.erase(found);
    return EFI_SUCCESS;
  }

  EFI_IMAGE_LOAD SavedLoad;
  EFI_IMAGE_START SavedStart;
  EFI_IMAGE_UNLOAD SavedUnload;
};

inline std::vector<std::string> Names(std::initializer_list<EFI_GUID> guids) {
  std::vector<std::string> names;
  for (const EFI_GUID& guid : guids) names.push_back(Name(guid));
  return names;
}

inline DriverRecord* DriverNamed(const EFI_GUID& name) {
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    if (GuidEqual(driver->FileGuid, name)) return driver;
  }
  return nullptr;
}

inline size_t CountOf(ListEntry* head) {
  size_t count = 0;
  for (ListEntry* link : ListRange{head}) {
    (void)link;
    ++count;
  }
  return count;
}

// A booted foundation with fake image services; volumes are handed to it
// with ProcessFirmwareVolume, which queues their drivers through the
// dispatcher's volume notification.
class DispatchTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Images = std::make_unique<FakeImages>();
  }
  void TearDown() override {
    const char* fault = CheckDriverList();
    EXPECT_EQ(fault, nullptr) << fault;
    Images.reset();
  }

  EFI_HANDLE Process(const Bytes& bytes) {
    UINT8* image = Place(bytes);
    EFI_HANDLE handle = nullptr;
    EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(image, bytes.size(), &handle), EFI_SUCCESS);
    return handle;
  }
  EFI_HANDLE Process(const std::string& manifest) { return Process(Build(manifest)); }

  std::unique_ptr<FakeImages> Images;
  // Installed by the tests that need them; lives past TearDown, which still
  // runs foundation code that reaches the CPU protocol.
  archtest::AllArchProtocols Arch;
};

}  // namespace dispatchtest
