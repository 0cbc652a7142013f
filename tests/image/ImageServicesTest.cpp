// LoadImage, StartImage, Exit and UnloadImage on a booted host foundation
// with the real probe images: they run natively, call back into boot
// services through the mailbox protocol and the tests check what they did.
#include "ImageTestSupport.h"
#include "common/TestBoot.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "tests/firmware/images/Probe.h"
#include "uefi/Guids.h"

namespace imgtest {
namespace {

// Takes the probe images through LoadImage, StartImage, Exit and UnloadImage and checks the
// returned status, the image record and what the probe wrote into the mailbox. The mailbox works
// in both directions: a test sets the action and status before StartImage, and the running image
// reads them and leaves its results. A record lasts only as long as its image, so tests copy the
// base and page count before a call that may discard it. Later tests compare placed bytes with
// those of the loader run by itself, exhaust memory and pass bad parameters.
class ImageServicesTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    EFI_GUID guid = kProbeMailboxGuid;
    ASSERT_EQ(InstallProtocolInterface(&MailboxHandle, &guid, EFI_NATIVE_INTERFACE, &Mailbox), EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(CheckImageServices(), nullptr); }

  // Loads a fixture from a buffer with the foundation as parent.
  EFI_HANDLE Load(const Bytes& image, EFI_STATUS expected = EFI_SUCCESS) {
    EFI_HANDLE handle = nullptr;
    // LoadImage wants a non-const pointer, so the constant bytes are copied first. The copy is
    // gone after the return, and the loaded image has to manage without it.
    Bytes copy = image;
    EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, copy.data(), copy.size(), &handle), expected);
    return handle;
  }
  EFI_HANDLE Load(const char* name) { return Load(Fixture(name)); }

  ProbeMailbox Mailbox{};
  EFI_HANDLE MailboxHandle = nullptr;
};

// Claims exactly this range with AllocateAddress, which works only if every page in it is free,
// then gives it back. False means that at least one page is in use.
bool PagesAreFree(EFI_PHYSICAL_ADDRESS base, UINTN pages) {
  EFI_PHYSICAL_ADDRESS at = base;
  if (EFI_ERROR(AllocatePages(AllocateAddress, EfiBootServicesData, pages, &at))) return false;
  EXPECT_EQ(FreePages(at, pages), EFI_SUCCESS);
  return true;
}

TEST_F(ImageServicesTest, DriverRunsRelocatedAndStaysResident) {
  EFI_HANDLE image = Load("probe-driver.efi");
  ASSERT_NE(image, nullptr);
  ImageRecord* record = RecordOfHandle(image);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->LoadedImage.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(record->LoadedImage.ParentHandle, FoundationImageHandle);
  EXPECT_EQ(record->LoadedImage.SystemTable, SystemTableCopy);
  EXPECT_EQ(record->PagesBase % 0x1000, 0u);
  EXPECT_EQ(Mailbox.Runs, 0u) << "LoadImage does not run the image";

  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mailbox.Runs, 1u);
  EXPECT_EQ(Mailbox.SeenImageHandle, image);
  EXPECT_EQ(Mailbox.SeenImageBase, record->LoadedImage.ImageBase);
  EXPECT_EQ(Mailbox.MarkerPointer, Mailbox.MarkerAddress) << "the relocated pointer reaches the marker";
  EXPECT_GE(Mailbox.MarkerAddress, record->PagesBase);
  // Together with the line above this puts the marker inside the image's own pages; the end is
  // exclusive, so 4 pages from 0x10000 reach up to but not including 0x14000.
  EXPECT_LT(Mailbox.MarkerAddress, record->PagesBase + record->PageCount * 4096);
  EXPECT_EQ(Mailbox.TplAtEntry, TPL_APPLICATION);
  // The same record as before the start, which is also why the pointer may still be used below.
  EXPECT_EQ(RecordOfHandle(image), record) << "a driver returning success stays";
  EXPECT_TRUE(record->Started);
  EXPECT_EQ(RunningImage, &FoundationImage);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "started twice";
  // SetUnload was left at zero, so the image registered no Unload function, and a started driver
  // without one cannot be removed.
  EXPECT_EQ(UnloadImage(image), EFI_UNSUPPORTED) << "no Unload function";
}

TEST_F(ImageServicesTest, DriverReturningAnErrorIsDiscardedWithItsPages) {
  Mailbox.Status = EFI_DEVICE_ERROR;
  EFI_HANDLE image = Load("probe-driver.efi");
  ImageRecord* record = RecordOfHandle(image);
  ASSERT_NE(record, nullptr);
  // Saved before the start, because the record is gone once the driver has failed.
  const EFI_PHYSICAL_ADDRESS base = record->PagesBase;
  const UINTN pages = record->PageCount;
  // Taken after the load, so it includes this image and must drop by one when the image is
  // discarded.
  const UINT32 tableSize = DebugImageInfoTableHeader.TableSize;
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Mailbox.Runs, 1u);
  EXPECT_EQ(RecordOfHandle(image), nullptr);
  EXPECT_EQ(CheckHandle(image), EFI_INVALID_PARAMETER) << "the image handle is gone";
  EXPECT_TRUE(PagesAreFree(base, pages));
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, tableSize - 1);
}

TEST_F(ImageServicesTest, ApplicationExitsFromANestedCallWithExitData) {
  Mailbox.Action = kProbeExitNested;
  // A warning is neither success nor an error, so finding it again shows that StartImage hands on
  // the exit status unchanged.
  Mailbox.Status = EFI_WARN_STALE_DATA;
  const char16_t text[] = u"bye";
  // The terminator is copied too: three characters and a zero make 8 bytes, the exit data size
  // expected below.
  std::memcpy(Mailbox.ExitText, text, sizeof(text));
  EFI_HANDLE image = Load("probe-app.efi");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(RecordOfHandle(image)->LoadedImage.ImageCodeType, EfiLoaderCode);
  UINTN size = 0;
  CHAR16* data = nullptr;
  EXPECT_EQ(StartImage(image, &size, &data), EFI_WARN_STALE_DATA);
  // Exit leaves the nested call for good and control resumes in StartImage's caller, so the probe
  // never gets to store a result.
  EXPECT_EQ(Mailbox.OtherResult, 0u) << "Exit came back into the image";
  ASSERT_EQ(size, sizeof(text));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::memcmp(data, text, sizeof(text)), 0);
  // The exit data is pool memory that passes to the caller, who has to free it.
  EXPECT_EQ(FreePool(data), EFI_SUCCESS);
  EXPECT_EQ(RecordOfHandle(image), nullptr) << "an application is always unloaded";
  EXPECT_EQ(RunningImage, &FoundationImage);
}

TEST_F(ImageServicesTest, ExitAtARaisedLevelLeavesTheCallersLevel) {
  Mailbox.Action = kProbeRaiseTplAndExit;
  EFI_HANDLE image = Load("probe-driver.efi");
  // Starting from TPL_CALLBACK tells apart a return to the caller's level from a plain reset to
  // TPL_APPLICATION. The image raises the level and exits without lowering it.
  EFI_TPL level = RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ActiveTpl, TPL_CALLBACK);
  RestoreTPL(level);
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
}

TEST_F(ImageServicesTest, ExitRules) {
  // Never started: Exit unloads it.
  EFI_HANDLE idle = Load("probe-driver.efi");
  EXPECT_EQ(Exit(idle, EFI_SUCCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(RecordOfHandle(idle), nullptr);
  // A valid handle, but one without an image record.
  EXPECT_EQ(Exit(MailboxHandle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER) << "not an image";
  EXPECT_EQ(Exit(FoundationImageHandle, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER)
      << "the foundation has no StartImage to return to";

  // A started image that is not the running one.
  EFI_HANDLE resident = Load("probe-driver.efi");
  ASSERT_EQ(StartImage(resident, nullptr, nullptr), EFI_SUCCESS);
  // Set only after the resident driver has run, so that only the second image tries to exit the
  // other one.
  Mailbox.Action = kProbeExitOther;
  Mailbox.OtherImage = resident;
  EFI_HANDLE second = Load("probe-driver.efi");
  // The refused Exit returns to the second image, which then finishes normally.
  EXPECT_EQ(StartImage(second, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mailbox.OtherResult, EFI_INVALID_PARAMETER);
  EXPECT_NE(RecordOfHandle(resident), nullptr);
}

TEST_F(ImageServicesTest, NestedStartImageRestoresTheRunningImage) {
  EFI_HANDLE inner = Load("probe-app.efi");
  Mailbox.Action = kProbeStartOther;
  Mailbox.OtherImage = inner;
  EFI_HANDLE outer = Load("probe-driver.efi");
  EXPECT_EQ(StartImage(outer, nullptr, nullptr), EFI_SUCCESS);
  // Both images report through the one mailbox, so the outer and inner runs add up to 2.
  EXPECT_EQ(Mailbox.Runs, 2u);
  EXPECT_EQ(Mailbox.OtherResult, EFI_SUCCESS) << "the inner image ran the same action's status";
  // The application is unloaded on its return even though another image started it, and the
  // foundation is the running image again once both are done.
  EXPECT_EQ(RecordOfHandle(inner), nullptr);
  EXPECT_EQ(RunningImage, &FoundationImage);
}

TEST_F(ImageServicesTest, UnloadCallsTheImagesUnloadFunction) {
  // Has to be set before the start, since the image installs its Unload function while it runs.
  Mailbox.SetUnload = 1;
  EFI_HANDLE image = Load("probe-driver.efi");
  ASSERT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  // Read when Unload is called, so one started image can be made to refuse first and agree later.
  Mailbox.UnloadStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(UnloadImage(image), EFI_ACCESS_DENIED);
  EXPECT_NE(RecordOfHandle(image), nullptr) << "a refusing Unload keeps the image";
  Mailbox.UnloadStatus = EFI_SUCCESS;
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
  // The refused call counts as well as the accepted one.
  EXPECT_EQ(Mailbox.UnloadCalls, 2u);
  EXPECT_EQ(RecordOfHandle(image), nullptr);
  EFI_HANDLE never = Load("probe-driver.efi");
  EXPECT_EQ(UnloadImage(never), EFI_SUCCESS) << "an image never started needs no Unload";
  EXPECT_EQ(UnloadImage(MailboxHandle), EFI_INVALID_PARAMETER);
}

TEST_F(ImageServicesTest, UnloadClosesTheImagesOpensOnEveryHandle) {
  EFI_HANDLE image = Load("probe-driver.efi");
  ASSERT_NE(image, nullptr);
  EFI_GUID mailbox = kProbeMailboxGuid;
  // A protocol of this test's own, so the only opens on it are the ones made here.
  EFI_GUID marker = {0x3c1a55e0, 0x41d2, 0x4b7e, {0x9a, 0x10, 0x27, 0x5d, 0x8e, 0x61, 0xc4, 0x0b}};
  UINT32 markerData = 0;
  EFI_HANDLE controller = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&controller, &marker, EFI_NATIVE_INTERFACE, &markerData), EFI_SUCCESS);
  EFI_HANDLE gone = nullptr;
  ASSERT_EQ(InstallProtocolInterface(&gone, &marker, EFI_NATIVE_INTERFACE, &markerData), EFI_SUCCESS);
  VOID* interface = nullptr;
  // The image as agent: on the mailbox (twice, two controllers) and on the
  // controller's own marker; the foundation as agent on the mailbox.
  ASSERT_EQ(OpenProtocol(MailboxHandle, &mailbox, &interface, image, controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // A record separate from the BY_DRIVER one above, as the controller and attributes differ.
  // Unloading has to close both.
  ASSERT_EQ(OpenProtocol(MailboxHandle, &mailbox, &interface, image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(controller, &marker, &interface, image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  ASSERT_EQ(OpenProtocol(MailboxHandle, &mailbox, &interface, FoundationImageHandle, nullptr,
                         EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // A controller that is no longer a handle: CloseProtocol refuses it, so
  // that record stays.
  ASSERT_EQ(OpenProtocol(MailboxHandle, &mailbox, &interface, image, gone, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  // The marker is this handle's only protocol, so removing it ends the handle, while the mailbox's
  // open record still names it as controller.
  ASSERT_EQ(UninstallProtocolInterface(gone, &marker, &markerData), EFI_SUCCESS);

  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* opens = nullptr;
  UINTN count = 0;
  ASSERT_EQ(OpenProtocolInformation(MailboxHandle, &mailbox, &opens, &count), EFI_SUCCESS);
  // The mailbox had four opens. The image's opens with a live or null controller are closed, which
  // leaves the foundation's and the one naming the vanished controller, in the order they were
  // made.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(opens[0].AgentHandle, FoundationImageHandle);
  EXPECT_EQ(opens[1].AgentHandle, image);
  EXPECT_EQ(opens[1].ControllerHandle, gone);
  (void)FreePool(opens);
  ASSERT_EQ(OpenProtocolInformation(controller, &marker, &opens, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  (void)FreePool(opens);
  // The interface points at the local markerData, so it must be uninstalled before the test
  // returns.
  ASSERT_EQ(UninstallProtocolInterface(controller, &marker, &markerData), EFI_SUCCESS);
}

// The large benchmark driver with its first relocation entry turned into
// HIGHLOW: a block that is not all DIR64 entries.
Bytes LargeDriverWithHighLowEntry() {
  Bytes image = Fixture("large-100k.efi");
  PeLayout pe(image);
  // The directory entry begins with the table's RVA, which has to be turned into a file offset
  // because the change is made in the unloaded file.
  const size_t block = FileOffsetOf(image, Get<UINT32>(image, pe.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)));
  // A relocation block starts with an 8-byte header, so its first entry is at offset 8. The type
  // is in the top 4 bits and the page offset in the low 12: a DIR64 entry 0xA123 becomes the
  // HIGHLOW entry 0x3123.
  Put<UINT16>(image, block + 8,
              static_cast<UINT16>(EFI_IMAGE_REL_BASED_HIGHLOW << 12 | (Get<UINT16>(image, block + 8) & 0xFFF)));
  return image;
}

TEST_F(ImageServicesTest, LoadImagePlacesTheSameBytesAsLoadingThenRelocating) {
  struct Case {
    const char* Name;
    Bytes Image;
  };
  const Case kCases[] = {{"probe-driver.efi", Fixture("probe-driver.efi")},
                         {"probe-codeview.efi", Fixture("probe-codeview.efi")},
                         {"probe-hii.efi", Fixture("probe-hii.efi")},
                         {"large-100k.efi", Fixture("large-100k.efi")},
                         {"large-1m.efi", Fixture("large-1m.efi")},
                         {"a HIGHLOW entry", LargeDriverWithHighLowEntry()}};
  for (const Case& c : kCases) {
    EFI_HANDLE handle = Load(c.Image);
    ImageRecord* record = RecordOfHandle(handle);
    ASSERT_NE(record, nullptr) << c.Name;
    const auto* placed = static_cast<const UINT8*>(record->LoadedImage.ImageBase);

    // The loader on its own into a host buffer, relocated for the address
    // LoadImage chose, with a fix-up log (which LoadImage keeps only for
    // runtime drivers): every entry goes the general way.
    Loader loader(c.Image);
    // Inspect comes first because it supplies the LoadSize from which the buffer is made.
    ASSERT_EQ(loader.Inspect(), EFI_SUCCESS) << c.Name;
    loader.Buffer = std::make_unique<HostBuffer>(loader.Context.LoadSize);
    loader.Context.LoadBase = loader.Buffer->Address();
    ASSERT_EQ(LoadImageIntoBuffer(&loader.Context), EFI_SUCCESS) << c.Name;
    ASSERT_NE(loader.Context.FixupLogSize, 0u) << c.Name;
    // The log can be sized only now that the image is in the buffer, and must be attached before
    // RelocateImage fills it.
    loader.Log.assign(loader.Context.FixupLogSize, 0);
    loader.Context.FixupLog = loader.Log.data();
    // The bytes sit in the host buffer but are fixed up as if they were at LoadImage's address.
    // With the buffer's own address here, every relocated pointer would differ from the placed
    // one.
    loader.Context.RunBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(placed);
    ASSERT_EQ(RelocateImage(&loader.Context), EFI_SUCCESS) << c.Name;

    // Headers and every section; the gaps between them are never written.
    const PeLayout pe(c.Image);
    const UINT32 sizeOfHeaders =
        Get<UINT32>(c.Image, pe.Opt64(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders)));
    EXPECT_EQ(std::memcmp(placed, loader.Buffer->Data, sizeOfHeaders), 0) << c.Name << ": headers";
    for (size_t i = 0; i < pe.Count; ++i) {
      auto section = Get<EFI_IMAGE_SECTION_HEADER>(c.Image, pe.Section(i, 0));
      // What loading writes: VirtualSize bytes (raw data, then zeros), or
      // the raw data when VirtualSize is 0.
      const UINT32 extent = section.VirtualSize != 0 ? section.VirtualSize : section.SizeOfRawData;
      // With a VirtualSize of 0x1800 and 0x1000 raw bytes, 0x1800 bytes are compared, so the last
      // 0x800 check the zero fill as well.
      EXPECT_EQ(std::memcmp(placed + section.VirtualAddress, loader.Buffer->Data + section.VirtualAddress, extent), 0)
          << c.Name << ": section " << i;
    }
    const UINT32 entryRva = Get<UINT32>(c.Image, pe.Opt64(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint)));
    // The entry point is the placed base plus the header's RVA: base 0x50000 and RVA 0x1000 give
    // 0x51000.
    EXPECT_EQ(reinterpret_cast<UINTN>(record->EntryPoint), reinterpret_cast<UINTN>(placed) + entryRva) << c.Name;
    EXPECT_EQ(UnloadImage(handle), EFI_SUCCESS) << c.Name;
  }
}

TEST_F(ImageServicesTest, Ia32ImageLoadsButDoesNotStartWithoutAnEmulator) {
  EFI_HANDLE image = Load("probe-ia32.efi");
  ASSERT_NE(image, nullptr);
  ImageRecord* record = RecordOfHandle(image);
  EXPECT_EQ(record->Machine, EFI_IMAGE_MACHINE_IA32);
  EXPECT_NE(record->PagesBase, 0u);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_UNSUPPORTED);
  // Being refused for its machine type does not discard the image, unlike a driver that ran and
  // failed, so it is still there to unload.
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);
}

TEST_F(ImageServicesTest, DumpListsEveryImage) {
  EFI_HANDLE image = Load("probe-driver.efi");
  ASSERT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  DumpImages();
  const std::string& serial = Boot->Serial();
  // The foundation and the probe make 2; the slots are the table's capacity and not its use.
  EXPECT_NE(serial.find("images: 2 in the debug table (512 slots)"), std::string::npos) << serial;
  char line[64];
  // Handle and base differ from run to run, so the expected text is built from the live record.
  std::snprintf(line, sizeof(line), "handle %llX base %llX", static_cast<unsigned long long>(reinterpret_cast<UINTN>(image)),
                static_cast<unsigned long long>(reinterpret_cast<UINTN>(RecordOfHandle(image)->LoadedImage.ImageBase)));
  EXPECT_NE(serial.find(line), std::string::npos) << serial;
  EXPECT_NE(serial.find("type 11 machine 0x8664 started"), std::string::npos);
}

// With no pages left a load fails with the allocator's status and leaves
// no handle, record or debug entry behind.
TEST_F(ImageServicesTest, LoadWithoutMemoryLeavesNothingBehind) {
  // Counts every handle in the database. LocateHandleBuffer allocates its result from pool, so the
  // buffer is freed each time and the function needs memory to work at all.
  auto handleCount = [] {
    UINTN count = 0;
    EFI_HANDLE* buffer = nullptr;
    EXPECT_EQ(LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &buffer), EFI_SUCCESS);
    (void)FreePool(buffer);
    return count;
  };
  const UINTN handlesBefore = handleCount();
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> taken;
  // Takes the largest runs first and halves the size whenever it no longer fits, from 0x4000 pages
  // (64 MiB) down to 1. After the last round not even a single page can be allocated.
  for (UINTN pages = 0x4000; pages > 0; pages /= 2) {
    EFI_PHYSICAL_ADDRESS at = 0;
    while (AllocatePages(AllocateAnyPages, EfiBootServicesData, pages, &at) == EFI_SUCCESS) taken.push_back({at, pages});
  }
  // Read while memory is exhausted and just before the load, so that a leftover debug entry would
  // show.
  const UINT32 tableSize = DebugImageInfoTableHeader.TableSize;
  Bytes image = Fixture("probe-driver.efi");
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle);
  // Either failure status will do here; what matters is the state left afterwards.
  EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_FOUND) << status;
  EXPECT_EQ(handle, nullptr);
  // The pages go back before the handles are counted again, because that count allocates a buffer.
  for (const auto& [at, pages] : taken) ASSERT_EQ(FreePages(at, pages), EFI_SUCCESS);
  EXPECT_EQ(handleCount(), handlesBefore) << "no image handle was left";
  EXPECT_EQ(DebugImageInfoTableHeader.TableSize, tableSize);
  EXPECT_EQ(CheckHandleDatabase(), nullptr);
  EXPECT_EQ(CheckMemoryMapInvariants(), nullptr);
}

TEST_F(ImageServicesTest, ParameterChecks) {
  Bytes image = Fixture("probe-driver.efi");
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadImage(FALSE, nullptr, nullptr, image.data(), image.size(), &handle), EFI_INVALID_PARAMETER);
  // The mailbox handle exists but is no image, so it cannot be a parent.
  EXPECT_EQ(LoadImage(FALSE, MailboxHandle, nullptr, image.data(), image.size(), &handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, nullptr, 0, &handle), EFI_INVALID_PARAMETER);
  // A buffer with size zero is a load error, whereas the missing source above is an invalid
  // parameter.
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), 0, &handle), EFI_LOAD_ERROR);
  UINT8 badPath[4] = {0x7F, 0xFF, 0x03, 0x00};
  // The image bytes are good, so the refusal is due to the device path alone.
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(badPath),
                      image.data(), image.size(), &handle),
            EFI_INVALID_PARAMETER);
  // A full page of one repeated byte is long enough to be examined, so it is turned down for its
  // format and not its size.
  Bytes garbage(4096, 0x5A);
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, garbage.data(), garbage.size(), &handle), EFI_UNSUPPORTED);
  EXPECT_EQ(StartImage(MailboxHandle, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace imgtest
