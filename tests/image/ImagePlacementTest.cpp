// Where images land and what they leave behind: link-address placement,
// runtime drivers, the HII package list, handle connection after a driver
// ran, the debug image table, emulators and the loaded-image notification.
#include "ImageTestSupport.h"
#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "uefi/protocol/DriverBinding.h"
#include "tests/firmware/images/Probe.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiPackageList.h"

namespace imgtest {
namespace {

// Loads probe images through LoadImage with the foundation as parent and then checks where their
// pages went and what the services recorded about them. SetUp publishes Mailbox as a protocol on a
// handle of its own before any image starts, because a running probe takes its orders from it and
// leaves its observations there. The host-side helpers stand in for a driver, an emulator and a
// notification client: the services call their static callbacks, which get back to the helper by
// casting the protocol pointer or the event context. TearDown runs the image consistency check, so
// a test that alters the shared tables by hand has to put them back.
class ImagePlacementTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    EFI_GUID guid = kProbeMailboxGuid;
    ASSERT_EQ(InstallProtocolInterface(&MailboxHandle, &guid, EFI_NATIVE_INTERFACE, &Mailbox), EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(CheckImageServices(), nullptr); }
  // The file bytes die with this function, so whatever a test examines later is the placed copy.
  // The status is returned unchecked, which lets a test expect a failed load.
  EFI_STATUS Load(const char* name, EFI_HANDLE* handle) {
    Bytes image = Fixture(name);
    return LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), handle);
  }
  // Asks for 64 KiB from the address on, inside the arena and below Boot->ImageBase(). For
  // 0x41000000 the arena must begin at or below that address and ImageBase() must be at least
  // 0x41010000. Tests with a fixed link address skip when this fails.
  bool ArenaHolds(EFI_PHYSICAL_ADDRESS address) const {
    return address >= Boot->Arena().Address() && address + 0x10000 <= Boot->ImageBase();
  }
  ProbeMailbox Mailbox{};
  EFI_HANDLE MailboxHandle = nullptr;
};

TEST_F(ImagePlacementTest, ImageLinkedAboveOneMiBGoesToItsLinkAddressWhenFree) {
  constexpr EFI_PHYSICAL_ADDRESS kLink = 0x41000000;
  if (!ArenaHolds(kLink)) GTEST_SKIP() << "the arena is not at 0x40000000 on this machine";
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-fixed.efi", &image), EFI_SUCCESS);
  ImageRecord* record = RecordOfHandle(image);
  // Landing exactly on kLink leaves a relocation delta of zero, so the marker pointer checked
  // below is right without any change to it.
  EXPECT_EQ(record->PagesBase, kLink);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mailbox.MarkerPointer, Mailbox.MarkerAddress);

  // Its link address taken: anywhere else, relocated, aligned to its sections.
  EFI_HANDLE second = nullptr;
  // The first image is still loaded after its start, so its pages occupy kLink and this load has
  // to go elsewhere.
  ASSERT_EQ(Load("probe-fixed.efi", &second), EFI_SUCCESS);
  ImageRecord* moved = RecordOfHandle(second);
  EXPECT_NE(moved->PagesBase, kLink);
  EXPECT_EQ(moved->PagesBase % moved->Loader.SectionAlignment, 0u);
  EXPECT_EQ(StartImage(second, nullptr, nullptr), EFI_SUCCESS);
  // The mailbox is not reset between the two starts, so the count covers both copies.
  EXPECT_EQ(Mailbox.Runs, 2u);
  // At the new address the pointer only matches if the fix-ups were applied; a pointer left at its
  // link-time value would lead into the first copy.
  EXPECT_EQ(Mailbox.MarkerPointer, Mailbox.MarkerAddress);
}

TEST_F(ImagePlacementTest, ImageWithoutRelocationsNeedsItsLinkAddress) {
  constexpr EFI_PHYSICAL_ADDRESS kLink = 0x41800000;
  if (!ArenaHolds(kLink)) GTEST_SKIP() << "the arena is not at 0x40000000 on this machine";
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-stripped.efi", &image), EFI_SUCCESS);
  EXPECT_EQ(RecordOfHandle(image)->PagesBase, kLink);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mailbox.MarkerPointer, Mailbox.MarkerAddress);
  EFI_HANDLE second = nullptr;
  // The first copy still holds the only address this image can run at. Without relocations there
  // is no second choice, so the load fails and the handle stays null.
  EXPECT_EQ(Load("probe-stripped.efi", &second), EFI_NOT_FOUND) << "the allocator's failure";
  EXPECT_EQ(second, nullptr);
}

TEST_F(ImagePlacementTest, RuntimeDriverIsRegisteredWithTheRuntimeProtocol) {
  // Copied before the load because loading the driver changes the global. The bit has to be set at
  // this point, or finding it clear later would prove nothing.
  const UINT32 flags = AttributesTableFlags;
  EXPECT_NE(flags & EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD, 0u);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-runtime.efi", &image), EFI_SUCCESS);
  ImageRecord* record = RecordOfHandle(image);
  EXPECT_EQ(record->LoadedImage.ImageCodeType, EfiRuntimeServicesCode);
  EXPECT_EQ(record->LoadedImage.ImageDataType, EfiRuntimeServicesData);
  EFI_RUNTIME_IMAGE_ENTRY* entry = record->RuntimeImageEntry;
  ASSERT_NE(entry, nullptr);
  // Back of the list head is the tail, so the new entry must be the last one in the runtime
  // protocol's image list.
  EXPECT_EQ(RuntimeArch->ImageHead.Back, &entry->Link);
  EXPECT_EQ(entry->ImageBase, record->LoadedImage.ImageBase);
  EXPECT_EQ(entry->ImageSize, record->LoadedImage.ImageSize);
  EXPECT_EQ(entry->Handle, image);
  ASSERT_NE(entry->RelocationData, nullptr) << "the fix-up log, for SetVirtualAddressMap";
  UINT64 logged;
  // Takes the first eight bytes of the log as a pointer value. PagesBase is the lowest address
  // inside the placed image, so a relocated pointer cannot be below it.
  std::memcpy(&logged, entry->RelocationData, 8);
  EXPECT_GE(logged, record->PagesBase) << "the log holds the relocated pointer";
  EXPECT_EQ(AttributesTableFlags & EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD, 0u)
      << "runtime code without the forward-CFI mark clears the table's claim";
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
  // An empty circular list points at its own head, which shows that unloading took the driver's
  // entry out and that no other was there.
  EXPECT_EQ(RuntimeArch->ImageHead.Forward, &RuntimeArch->ImageHead);
}

// Runtime code marked compatible with forward control-flow protection keeps
// the attributes table's claim.
TEST_F(ImagePlacementTest, ForwardCfiRuntimeDriverKeepsTheTableFlag) {
  Bytes image = WithExtendedDllCharacteristics(EFI_IMAGE_DLLCHARACTERISTICS_EX_FORWARD_CFI_COMPAT,
                                               EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle), EFI_SUCCESS);
  EXPECT_EQ(RecordOfHandle(handle)->LoadedImage.ImageCodeType, EfiRuntimeServicesCode);
  // The same bit that the unmarked runtime driver clears must survive this load.
  EXPECT_NE(AttributesTableFlags & EFI_MEMORY_ATTRIBUTES_FLAGS_RT_FORWARD_CONTROL_FLOW_GUARD, 0u);
  EXPECT_EQ(UnloadImage(handle), EFI_SUCCESS);
}

TEST_F(ImagePlacementTest, HiiResourceIsPublishedAsThePackageList) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-hii.efi", &image), EFI_SUCCESS);
  EFI_GUID guid = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
  VOID* list = nullptr;
  ASSERT_EQ(HandleProtocol(image, &guid, &list), EFI_SUCCESS);
  // The interface is the resource's own address in the loaded image and not a copy, so it is good
  // only as long as the image stays loaded.
  EXPECT_EQ(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(list), RecordOfHandle(image)->Loader.HiiResourceAddress);
  const UINT8 kListGuid[4] = {0x2e, 0x7a, 0x1f, 0x5c};
  EXPECT_EQ(std::memcmp(list, kListGuid, 4), 0);
  // The handle carries the package list as well as the loaded-image protocol. The database check
  // that follows would notice a handle left half dismantled.
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(CheckHandleDatabase(), nullptr);
}

// A driver for the probe's produced protocol: notes where it was started.
struct ProducedDriver {
  // Must stay the first member: Start casts the protocol pointer directly to ProducedDriver. The
  // two null handles are filled in by the test once the binding is installed.
  EFI_DRIVER_BINDING_PROTOCOL Binding{&Supported, &Start, &Stop, 0x10, nullptr, nullptr};
  std::vector<EFI_HANDLE> StartedOn;
  // HandleProtocol's status is the answer: success when the controller carries the probe's
  // produced protocol, an error for other handles.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    EFI_GUID guid = kProbeProducedGuid;
    VOID* interface = nullptr;
    return HandleProtocol(controller, &guid, &interface);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL* self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) {
    // Only notes the call and opens nothing BY_DRIVER, so the controller is not marked as managed
    // and may be noted more than once. The test therefore searches the list instead of counting
    // its entries.
    reinterpret_cast<ProducedDriver*>(self)->StartedOn.push_back(controller);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL*, EFI_HANDLE, UINTN, EFI_HANDLE*) { return EFI_SUCCESS; }
};

TEST_F(ImagePlacementTest, HandlesADriverCreatedAreConnectedBeforeStartImageReturns) {
  ProducedDriver driver;
  EFI_HANDLE bindingHandle = nullptr;
  EFI_GUID bindingGuid = EFI_DRIVER_BINDING_PROTOCOL_GUID;
  ASSERT_EQ(InstallProtocolInterface(&bindingHandle, &bindingGuid, EFI_NATIVE_INTERFACE, &driver.Binding), EFI_SUCCESS);
  // These can only be set now, since installing the protocol is what created bindingHandle. They
  // have to be in place before StartImage connects the new handles.
  driver.Binding.ImageHandle = FoundationImageHandle;
  driver.Binding.DriverBindingHandle = bindingHandle;
  Mailbox.Action = kProbeInstallProtocol;
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-driver.efi", &image), EFI_SUCCESS);
  // Drops whatever was noted during set-up, so that a match below comes from StartImage.
  driver.StartedOn.clear();
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  // ProducedHandle means something only if the image's own install call succeeded, hence the
  // assertion before it is read.
  ASSERT_EQ(Mailbox.OtherResult, EFI_SUCCESS);
  auto produced = reinterpret_cast<EFI_HANDLE>(Mailbox.ProducedHandle);
  EXPECT_NE(std::find(driver.StartedOn.begin(), driver.StartedOn.end(), produced), driver.StartedOn.end());

  // An application's handles are left alone.
  driver.StartedOn.clear();
  // The mailbox still asks for kProbeInstallProtocol, so the application is given the same order
  // as the driver; only the kind of image differs.
  ASSERT_EQ(Load("probe-app.efi", &image), EFI_SUCCESS);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(driver.StartedOn.empty());
}

TEST_F(ImagePlacementTest, DebugTableGrowsBy512Slots) {
  EFI_DEBUG_IMAGE_INFO_TABLE_HEADER& header = DebugImageInfoTableHeader;
  EXPECT_EQ(header.TableSize, 1u) << "the foundation itself (start-up step 12)";
  EXPECT_EQ(DebugImageInfoCapacity, 512u);
  EXPECT_EQ(header.EfiDebugImageInfoTable[0].NormalImage->ImageHandle, FoundationImageHandle);
  // 1 entry plus 511 makes 512, which fills the array exactly without growing it. The same image
  // and handle may be entered repeatedly.
  for (int i = 0; i < 511; ++i) AddDebugImageEntry(&FoundationImage.LoadedImage, FoundationImageHandle);
  EXPECT_EQ(DebugImageInfoCapacity, 512u);
  // Cleared so that the flag found below must have been set by the next addition.
  header.UpdateStatus = 0;
  AddDebugImageEntry(&FoundationImage.LoadedImage, FoundationImageHandle);
  EXPECT_EQ(header.TableSize, 513u);
  EXPECT_EQ(DebugImageInfoCapacity, 1024u) << "the 513th entry grows the array";
  // Index 512 is the 513th entry. It is reached through the header again, which follows the array
  // if growing moved it.
  EXPECT_EQ(header.EfiDebugImageInfoTable[512].NormalImage->LoadedImageProtocolInstance, &FoundationImage.LoadedImage);
  EXPECT_EQ(header.UpdateStatus, EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED);
  EXPECT_EQ(CheckImageServices(), nullptr);
  // A removed entry leaves a hole the next image fills.
  RemoveDebugImageEntry(FoundationImageHandle);
  // Every entry carries the foundation's handle here, yet one call empties just the first match,
  // slot 0, and leaves the others.
  EXPECT_EQ(header.EfiDebugImageInfoTable[0].NormalImage, nullptr);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-driver.efi", &image), EFI_SUCCESS);
  EXPECT_EQ(header.EfiDebugImageInfoTable[0].NormalImage->ImageHandle, image);
  // The removal took the count from 513 to 512 and the new image brought it back to 513, with no
  // slot added at the end.
  EXPECT_EQ(header.TableSize, 513u);
  while (header.TableSize > 1) RemoveDebugImageEntry(FoundationImageHandle);
  // The loop above dropped the 512 duplicate foundation entries one by one, so the driver's is the
  // last and unloading it empties the table.
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
  // Restores the foundation's own entry, as it was at the start of the test, before TearDown
  // checks the services.
  AddDebugImageEntry(&FoundationImage.LoadedImage, FoundationImageHandle);
}

// An emulator for IA-32 images whose "execution" is a host function.
struct Ia32Emulator {
  // Must stay the first member, because Register and Unregister cast the protocol pointer back to
  // Ia32Emulator.
  ImageEmulatorProtocol Protocol{&Supports, &Register, &Unregister, 1, EFI_IMAGE_MACHINE_IA32};
  EFI_PHYSICAL_ADDRESS RegisteredBase = 0;
  UINT64 RegisteredSize = 0;
  int Unregistered = 0;
  // Static because Thunk has the signature of an image entry point and receives no pointer to the
  // emulator.
  static inline EFI_HANDLE RanWith = nullptr;
  static BOOLEAN EFIAPI Supports(ImageEmulatorProtocol*, UINT16 type, EFI_DEVICE_PATH_PROTOCOL*) {
    return type == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  }
  // Notes the image's range and replaces its entry point with Thunk, so that StartImage calls a
  // host function and not IA-32 code.
  static EFI_STATUS EFIAPI Register(ImageEmulatorProtocol* self, EFI_PHYSICAL_ADDRESS base, UINT64 size,
                                    EFI_PHYSICAL_ADDRESS* entry) {
    auto* emulator = reinterpret_cast<Ia32Emulator*>(self);
    emulator->RegisteredBase = base;
    emulator->RegisteredSize = size;
    *entry = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&Thunk);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unregister(ImageEmulatorProtocol* self, EFI_PHYSICAL_ADDRESS) {
    ++reinterpret_cast<Ia32Emulator*>(self)->Unregistered;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Thunk(EFI_HANDLE image, EFI_SYSTEM_TABLE*) {
    RanWith = image;
    // An error on purpose: a failing driver is discarded, and that is what leads to Unregister.
    return EFI_UNSUPPORTED;
  }
};

TEST_F(ImagePlacementTest, EmulatorRunsForeignImages) {
  Ia32Emulator emulator;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = ImageEmulatorProtocolGuid;
  // Has to come before the load, since the record already names its emulator when LoadImage
  // returns.
  ASSERT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &emulator.Protocol), EFI_SUCCESS);
  ASSERT_EQ(EmulatorList.Forward->Back, &EmulatorList) << "OnEmulatorArrival collected it";
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-ia32.efi", &image), EFI_SUCCESS);
  ImageRecord* record = RecordOfHandle(image);
  EXPECT_EQ(record->Emulator, &emulator.Protocol);
  // Base and page count are copied now because the failed start discards the record.
  const EFI_PHYSICAL_ADDRESS base = record->PagesBase;
  const UINTN pages = record->PageCount;
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED) << "the emulated entry's result";
  // StartImage also returns EFI_UNSUPPORTED for a foreign image without an emulator, so this
  // handle is the proof that Thunk ran.
  EXPECT_EQ(Ia32Emulator::RanWith, image);
  EXPECT_EQ(emulator.RegisteredBase, base);
  EXPECT_EQ(emulator.RegisteredSize, pages * 4096);
  EXPECT_EQ(emulator.Unregistered, 1) << "the failed image was discarded";
}

// Loaded-image notifications come once the image is complete.
struct LoadedImageWatch {
  // Filled in by RegisterProtocolNotify. Notify passes it to LocateHandle to ask for the handles
  // this registration has not yet seen.
  VOID* Registration = nullptr;
  std::vector<VOID*> BasesSeen;
  static VOID EFIAPI Notify(EFI_EVENT, VOID* context) {
    auto* watch = static_cast<LoadedImageWatch*>(context);
    // One signal can stand for several new handles and ByRegisterNotify returns one per call, so
    // the loop goes on until LocateHandle reports an error.
    for (;;) {
      EFI_HANDLE handle = nullptr;
      UINTN size = sizeof(handle);
      if (EFI_ERROR(LocateHandle(ByRegisterNotify, nullptr, watch->Registration, &size, &handle))) return;
      ImageRecord* record = RecordOfHandle(handle);
      // A handle without a record is noted as null instead of being skipped, so it would show up
      // in the test's count and comparisons.
      watch->BasesSeen.push_back(record != nullptr ? record->LoadedImage.ImageBase : nullptr);
    }
  }
};

TEST_F(ImagePlacementTest, LoadedImageNotificationSeesACompleteImage) {
  LoadedImageWatch watch;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &LoadedImageWatch::Notify, &watch, &event), EFI_SUCCESS);
  EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  // Registered before the load, so that the new image's protocol signals the event.
  ASSERT_EQ(RegisterProtocolNotify(&guid, event, &watch.Registration), EFI_SUCCESS);
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(Load("probe-driver.efi", &image), EFI_SUCCESS);
  // A registration's cursor starts at the list head: the foundation's own
  // image comes first, then the new one, once, with its base already set.
  ASSERT_EQ(watch.BasesSeen.size(), 2u);
  EXPECT_EQ(watch.BasesSeen[0], FoundationImage.LoadedImage.ImageBase);
  EXPECT_EQ(watch.BasesSeen[1], RecordOfHandle(image)->LoadedImage.ImageBase);
  EXPECT_NE(watch.BasesSeen[1], nullptr);
}

}  // namespace
}  // namespace imgtest
