// Where LoadImage gets its file from (a firmware volume, a load-file
// device, a buffer on a device path), what it records about the path, and
// the security protocols' verdicts.
#include "Builder.h"
#include "ImageTestSupport.h"
#include "Manifest.h"
#include "common/TestBoot.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageServices.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/VolumeReader.h"
#include "pi/FirmwareSection.h"
#include "pi/Security2Arch.h"
#include "pi/SecurityArch.h"
#include "support/DevicePathLib.h"
#include "tests/firmware/images/Probe.h"
#include "uefi/Guids.h"
#include "uefi/protocol/FirmwareVolume2.h"
#include "uefi/protocol/LoadFile.h"

namespace imgtest {
namespace {

constexpr const char* kDriverFile = "3e6c2b1a-0000-4000-8000-000000000001";
constexpr const char* kTeFile = "3e6c2b1a-0000-4000-8000-000000000002";
constexpr const char* kCompressedFile = "3e6c2b1a-0000-4000-8000-000000000003";
constexpr const char* kLzmaFile = "3e6c2b1a-0000-4000-8000-000000000004";

// All four files carry the same probe-driver.efi, so tests can compare any of them with that one
// fixture. Only the wrapping differs: a plain PE32 section, a TE section converted from the PE,
// and a PE32 section inside a standard or an LZMA encapsulation. The GUIDs must match the
// constants above, since the tests find files by those.
const char* const kManifest = R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section pe32 file probe-driver.efi
file driver 3e6c2b1a-0000-4000-8000-000000000002
  section te from-pe file probe-driver.efi
file driver 3e6c2b1a-0000-4000-8000-000000000003
  section compress standard
    section pe32 file probe-driver.efi
  end
file driver 3e6c2b1a-0000-4000-8000-000000000004
  section lzma
    section pe32 file probe-driver.efi
  end
)";

// The parse result is dereferenced without a check, so the text must be a well-formed GUID.
EFI_GUID GuidOf(const char* text) { return *fvbuild::ParseGuidText(text); }

// A device path as bytes: nodes appended one after another, then the end.
struct PathBytes {
  Bytes Data;
  // Copies the nodes of an existing path but drops its end node, which is exactly one 4-byte
  // header long. Without that, the nodes appended later would sit behind the terminator and no
  // path walk would reach them.
  PathBytes& Raw(const EFI_DEVICE_PATH_PROTOCOL* path) {
    size_t size = DevicePathSize(path) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    auto* bytes = reinterpret_cast<const UINT8*>(path);
    Data.insert(Data.end(), bytes, bytes + size);
    return *this;
  }
  // The length field counts the 4-byte header as well as the body and is stored low byte first. A
  // 16-byte body gives 20, written as 0x14 0x00. The body size must stay below 65532 to fit the
  // 16-bit field.
  PathBytes& Node(UINT8 type, UINT8 subType, const void* body, size_t size) {
    UINT16 length = static_cast<UINT16>(4 + size);
    Data.insert(Data.end(), {type, subType, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)});
    auto* bytes = static_cast<const UINT8*>(body);
    Data.insert(Data.end(), bytes, bytes + size);
    return *this;
  }
  PathBytes& File(const EFI_GUID& name) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &name, sizeof(name)); }
  // The result points into Data and is not a copy. It stays valid only while this object lives and
  // nothing more is appended, because an insert may move the vector's storage.
  EFI_DEVICE_PATH_PROTOCOL* End() {
    Data.insert(Data.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Data.data());
  }
};

// Two null paths count as equal, a null and a real path do not. The sizes are compared first, so
// memcmp never reads past the shorter path.
bool SamePath(const EFI_DEVICE_PATH_PROTOCOL* a, const EFI_DEVICE_PATH_PROTOCOL* b) {
  if (a == nullptr || b == nullptr) return a == b;
  UINTN size = DevicePathSize(a);
  return size == DevicePathSize(b) && std::memcmp(a, b, size) == 0;
}

template <typename T>
T* Interface(EFI_HANDLE handle, const EFI_GUID& protocol) {
  // HandleProtocol takes a non-const GUID pointer, so the const argument is copied. The copy also
  // lets callers pass the GUID macros directly. A handle without the protocol yields null, as does
  // one that has it with a null interface.
  EFI_GUID guid = protocol;
  VOID* interface = nullptr;
  if (EFI_ERROR(HandleProtocol(handle, &guid, &interface))) return nullptr;
  return static_cast<T*>(interface);
}

class ImageSourceTest : public FoundationTest {
 protected:
  // Builds exactly one volume, which is what lets SetUp insist on a handle count of 1 and take the
  // first handle.
  HostBootOptions Options() override {
    fvbuild::Manifest manifest = fvbuild::ParseManifest(kManifest, "images.fvm", FW_IMAGE_DIR);
    HostBootOptions options;
    options.Volumes.push_back({"images.fvm", fvbuild::BuildVolume(manifest.volume)});
    return options;
  }
  void SetUp() override {
    FoundationTest::SetUp();
    EFI_GUID guid = kProbeMailboxGuid;
    // The interface is the fixture's own member, not a copy, so what a running probe writes shows
    // up in Mailbox directly and the test can set fields before a start.
    ASSERT_EQ(InstallProtocolInterface(&MailboxHandle, &guid, EFI_NATIVE_INTERFACE, &Mailbox), EFI_SUCCESS);
    EFI_GUID fv = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
    UINTN count = 0;
    EFI_HANDLE* handles = nullptr;
    ASSERT_EQ(LocateHandleBuffer(ByProtocol, &fv, nullptr, &count, &handles), EFI_SUCCESS);
    ASSERT_EQ(count, 1u);
    // The handle value is taken out before the array goes back to the pool; only the array is
    // freed, the handle itself stays valid.
    Volume = handles[0];
    (void)FreePool(handles);
    VolumePath = Interface<EFI_DEVICE_PATH_PROTOCOL>(Volume, EFI_DEVICE_PATH_PROTOCOL_GUID);
    ASSERT_NE(VolumePath, nullptr);
  }
  // Runs after each test, so even tests that leave images loaded, refused or marked must leave the
  // image services in a state that CheckImageServices accepts.
  void TearDown() override { EXPECT_EQ(CheckImageServices(), nullptr); }

  // The caller passes in an empty PathBytes and keeps it, because the returned pointer aims into
  // that object's bytes. A used one must not be passed again: its nodes would follow the old end
  // node.
  EFI_DEVICE_PATH_PROTOCOL* FilePath(PathBytes& path, const char* file) { return path.Raw(VolumePath).File(GuidOf(file)).End(); }

  ProbeMailbox Mailbox{};
  EFI_HANDLE MailboxHandle = nullptr;
  EFI_HANDLE Volume = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* VolumePath = nullptr;
};

TEST_F(ImageSourceTest, VolumeFilesLoadFromTheirDevicePathAndRun) {
  // The TE file is left out on purpose: a load by path looks for a PE32 section, and that file has
  // none.
  for (const char* file : {kDriverFile, kCompressedFile, kLzmaFile}) {
    PathBytes path;
    EFI_DEVICE_PATH_PROTOCOL* full = FilePath(path, file);
    EFI_HANDLE image = nullptr;
    ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, full, nullptr, 0, &image), EFI_SUCCESS) << file;
    ImageRecord* record = RecordOfHandle(image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->LoadedImage.DeviceHandle, Volume);
    PathBytes fileOnly;
    EXPECT_TRUE(SamePath(record->LoadedImage.FilePath, fileOnly.File(GuidOf(file)).End()))
        << "FilePath is the part after the volume's own path";
    EXPECT_TRUE(SamePath(Interface<EFI_DEVICE_PATH_PROTOCOL>(image, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID), full));
    // Cleared before each start, so Runs must be exactly 1 for this file rather than a total over
    // the loop.
    Mailbox = {};
    EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS) << file;
    EXPECT_EQ(Mailbox.Runs, 1u) << file;
    EXPECT_EQ(Mailbox.MarkerPointer, Mailbox.MarkerAddress) << file;
  }
  PathBytes missing;
  EFI_HANDLE image = nullptr;
  // The volume part of this path resolves, but the manifest has no file with this GUID. The
  // failure therefore comes from the file lookup, unlike the next case, where not even a device
  // matches.
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, FilePath(missing, "3e6c2b1a-0000-4000-8000-0000000000ff"), nullptr,
                      0, &image),
            EFI_NOT_FOUND);
  PathBytes nowhere;
  UINT8 vendor[16] = {1};
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nowhere.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, vendor, 16).End(),
                      nullptr, 0, &image),
            EFI_NOT_FOUND)
      << "no device serves the path: the search's failure";
}

// A network-boot style device: serves one file through EFI_LOAD_FILE_PROTOCOL.
struct LoadFileDevice {
  // Must stay the first member: Load casts the protocol pointer it receives back to the whole
  // device, which works only while both share one address.
  EFI_LOAD_FILE_PROTOCOL Protocol{&Load};
  Bytes File;
  int Calls = 0;
  static EFI_STATUS EFIAPI Load(EFI_LOAD_FILE_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size,
                                VOID* buffer) {
    auto* device = reinterpret_cast<LoadFileDevice*>(self);
    ++device->Calls;
    // A null or too small buffer is answered with the needed size and EFI_BUFFER_TOO_SMALL, so the
    // caller can allocate and call again. That is why one successful load counts two calls.
    if (buffer == nullptr || *size < device->File.size()) {
      *size = device->File.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, device->File.data(), device->File.size());
    *size = device->File.size();
    return EFI_SUCCESS;
  }
};

TEST_F(ImageSourceTest, LoadFileImagesGetTheDevicePathFollowedByTheRemainingPath) {
  LoadFileDevice device;
  device.File = Fixture("probe-app.efi");
  UINT8 vendor[16] = {7, 7, 7};
  PathBytes devicePath;
  // The same vendor node opens the request below. The search can thus match this handle for the
  // first node and leave the file node as the remaining path.
  devicePath.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, vendor, 16).End();
  EFI_HANDLE handle = nullptr;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID, loadFile = EFI_LOAD_FILE_PROTOCOL_GUID;
  // Both interfaces are pointers into locals of this test, so the device must not move and
  // devicePath must not grow once they are installed. The null handle asks for a new one, which is
  // later expected as the image's DeviceHandle.
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&handle, &pathGuid, devicePath.Data.data(), &loadFile, &device.Protocol,
                                              nullptr),
            EFI_SUCCESS);
  const CHAR16 name[] = u"boot.efi";
  PathBytes request;
  // sizeof(name) includes the terminating zero: nine CHAR16 make an 18-byte body and a 22-byte
  // node.
  request.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, vendor, 16).Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, name, sizeof(name));
  EFI_DEVICE_PATH_PROTOCOL* full = request.End();
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(LoadImage(TRUE, FoundationImageHandle, full, nullptr, 0, &image), EFI_SUCCESS);
  EXPECT_EQ(device.Calls, 2) << "a size query, then the read";
  ImageRecord* record = RecordOfHandle(image);
  EXPECT_EQ(record->LoadedImage.DeviceHandle, handle);
  EXPECT_TRUE(SamePath(record->FullDevicePath, full));
  // The load was made with BootPolicy TRUE, which raises this flag; starting the image is expected
  // to lower it again at the end of the test.
  EXPECT_TRUE(BootImagePending);

  // The boot manager's marker options disappear before the image runs.
  UINT8 marker[4] = {0x00, 0x00, 0x42, 0x4F};
  // The options are planted in the record by hand between load and start, so only StartImage can
  // be what removes them. The probe must then see size 0 and a null pointer.
  record->LoadedImage.LoadOptions = marker;
  record->LoadedImage.LoadOptionsSize = 4;
  Mailbox.Action = kProbeReturn;
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mailbox.Runs, 1u);
  EXPECT_EQ(Mailbox.SeenLoadOptionsSize, 0u);
  EXPECT_EQ(Mailbox.SeenLoadOptions, nullptr);
  EXPECT_FALSE(BootImagePending);
}

// Reading a file by its path takes its PE32 section; a TE section is read by
// the caller and loaded from the buffer.
TEST_F(ImageSourceTest, TeSectionOfAVolumeFileRuns) {
  auto* fv = Interface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  EFI_GUID name = GuidOf(kTeFile);
  VOID* te = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // te goes in as null, which asks ReadSection to allocate the buffer from the pool. The caller
  // owns that buffer and frees it after the load.
  ASSERT_EQ(fv->ReadSection(fv, &name, EFI_SECTION_TE, 0, &te, &size, &authentication), EFI_SUCCESS);
  PathBytes path;
  EFI_HANDLE image = nullptr;
  // The bytes come from the buffer, while the path only says where the image belongs. The buffer
  // is freed before the image starts, so the run below also shows that the loaded image does not
  // depend on it.
  ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, FilePath(path, kTeFile), te, size, &image), EFI_SUCCESS);
  (void)FreePool(te);
  ImageRecord* record = RecordOfHandle(image);
  EXPECT_TRUE(record->Loader.IsTe);
  EXPECT_EQ(record->PagesBase % 4096, 0u) << "a TE image has no section alignment: page alignment";
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mailbox.Runs, 1u);
  EXPECT_EQ(Mailbox.MarkerPointer, Mailbox.MarkerAddress);
}

TEST_F(ImageSourceTest, BufferOnADevicePathRecordsTheDeviceAndTheRest) {
  Bytes image = Fixture("probe-driver.efi");
  PathBytes path;
  EFI_DEVICE_PATH_PROTOCOL* full = FilePath(path, kDriverFile);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, full, image.data(), image.size(), &handle), EFI_SUCCESS);
  ImageRecord* record = RecordOfHandle(handle);
  // The device is found from the path even though the bytes came from the caller, so the record
  // looks the same as after a load from the volume itself.
  EXPECT_EQ(record->LoadedImage.DeviceHandle, Volume);
  PathBytes fileOnly;
  EXPECT_TRUE(SamePath(record->LoadedImage.FilePath, fileOnly.File(GuidOf(kDriverFile)).End()));
  EXPECT_TRUE(SamePath(record->FullDevicePath, full));
  EXPECT_EQ(UnloadImage(handle), EFI_SUCCESS);

  // Without a path: no device, no file path, a NULL device-path protocol.
  ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle), EFI_SUCCESS);
  record = RecordOfHandle(handle);
  EXPECT_EQ(record->LoadedImage.DeviceHandle, nullptr);
  EXPECT_EQ(record->LoadedImage.FilePath, nullptr);
  EFI_GUID guid = EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID;
  // Preset to a non-null value, so the null seen afterwards must have been written by
  // HandleProtocol. The status matters too: the protocol is present on the handle, just with a
  // null interface.
  VOID* interface = reinterpret_cast<VOID*>(1);
  EXPECT_EQ(HandleProtocol(handle, &guid, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, nullptr);
}

// Security protocols that answer as told and note what they were asked.
struct Security2 {
  // First member for the same reason as in LoadFileDevice: Check gets only the protocol pointer
  // and casts it to the whole object.
  EFI_SECURITY2_ARCH_PROTOCOL Protocol{&Check};
  EFI_STATUS Answer = EFI_SUCCESS;
  int Calls = 0;
  UINTN SeenSize = 0;
  static EFI_STATUS EFIAPI Check(const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL*, VOID*,
                                 UINTN size, BOOLEAN) {
    // The interface passes itself as const, yet the call has to be counted. Casting the const away
    // is allowed because the tests create these objects as non-const locals.
    auto* s = const_cast<Security2*>(reinterpret_cast<const Security2*>(self));
    ++s->Calls;
    s->SeenSize = size;
    return s->Answer;
  }
};
struct Security {
  EFI_SECURITY_ARCH_PROTOCOL Protocol{&Check};
  EFI_STATUS Answer = EFI_SUCCESS;
  int Calls = 0;
  static EFI_STATUS EFIAPI Check(const EFI_SECURITY_ARCH_PROTOCOL* self, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
    auto* s = const_cast<Security*>(reinterpret_cast<const Security*>(self));
    ++s->Calls;
    return s->Answer;
  }
};

TEST_F(ImageSourceTest, SecurityVerdicts) {
  Security2 security2;
  Security security;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid2 = EFI_SECURITY2_ARCH_PROTOCOL_GUID, guid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
  ASSERT_EQ(InstallMultipleProtocolInterfaces(&handle, &guid2, &security2.Protocol, &guid, &security.Protocol, nullptr),
            EFI_SUCCESS);
  Bytes buffer = Fixture("probe-driver.efi");

  // A violation loads the image but marks it: it never runs.
  security2.Answer = EFI_SECURITY_VIOLATION;
  EFI_HANDLE image = nullptr;
  // The call returns an error status and still hands out an image, so a caller cannot tell from
  // the status alone whether there is something to unload. The two checks below separate this from
  // the denied case.
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, buffer.data(), buffer.size(), &image),
            EFI_SECURITY_VIOLATION);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(security2.SeenSize, buffer.size());
  EXPECT_EQ(security.Calls, 0) << "the state check is for volume files only";
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Mailbox.Runs, 0u);
  // An image that was refused at start can still be unloaded, which is how a caller disposes of
  // it.
  EXPECT_EQ(UnloadImage(image), EFI_SUCCESS);

  // Denied: no image and a NULL handle.
  security2.Answer = EFI_ACCESS_DENIED;
  // Set to a non-null value first, so the null below proves that LoadImage cleared the handle
  // instead of leaving it alone.
  image = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, buffer.data(), buffer.size(), &image), EFI_ACCESS_DENIED);
  EXPECT_EQ(image, nullptr);

  // A volume file: security2 first, then the authentication state.
  security2.Answer = EFI_SUCCESS;
  security.Answer = EFI_SECURITY_VIOLATION;
  PathBytes path;
  // No buffer is passed, so the bytes come from the volume and both protocols are asked. The
  // earlier loads never reached the state check, so its count goes from 0 to exactly 1. Its
  // violation marks the image just as one from security2 does.
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, FilePath(path, kDriverFile), nullptr, 0, &image),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(security.Calls, 1);
  EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
}

// A security2 handler that scribbles over the file it is shown, while
// `Scribble` is set.
struct ScribblingSecurity2 {
  // Kept first so that Check can cast the protocol pointer back to this struct.
  EFI_SECURITY2_ARCH_PROTOCOL Protocol{&Check};
  bool Scribble = false;
  int Calls = 0;
  static EFI_STATUS EFIAPI Check(const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL*, VOID* file,
                                 UINTN size, BOOLEAN) {
    auto* s = const_cast<ScribblingSecurity2*>(reinterpret_cast<const ScribblingSecurity2*>(self));
    ++s->Calls;
    // Writes at most 64 bytes and never more than the file holds: a 40-byte file gets 40, a larger
    // one 64. The first 64 bytes are the whole DOS header with the NT header offset in its last
    // four bytes, so a load from the scribbled bytes cannot find the PE header.
    if (s->Scribble && file != nullptr && size != 0) std::memset(file, 0x5A, size < 64 ? size : 64);
    return EFI_SUCCESS;
  }
};

// LoadImage reads the PE32 section of the foundation's own volumes where
// the file's section stream keeps it (plain and inside encapsulations):
// the same bytes ReadSection copies out, at the same place each time, and
// only for the foundation's own volume interface.
TEST_F(ImageSourceTest, VolumeSectionsAreReadInPlaceOnlyFromTheFoundationsOwnVolumes) {
  auto* fv = Interface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  ASSERT_NE(fv, nullptr);
  const Bytes driver = Fixture("probe-driver.efi");
  for (const char* file : {kDriverFile, kCompressedFile, kLzmaFile}) {
    EFI_GUID name = GuidOf(file);
    const VOID* first = nullptr;
    const VOID* again = nullptr;
    UINTN size = 0, againSize = 0;
    UINT32 authentication = 0, againAuthentication = 0;
    ASSERT_EQ(FvSectionInPlace(fv, name, EFI_SECTION_PE32, &first, &size, &authentication), EFI_SUCCESS) << file;
    ASSERT_EQ(FvSectionInPlace(fv, name, EFI_SECTION_PE32, &again, &againSize, &againAuthentication), EFI_SUCCESS);
    // Equal pointers from two calls show that the section data stays in one place, even for the
    // files where it first has to be unpacked.
    EXPECT_EQ(first, again) << file;
    VOID* copy = nullptr;
    UINTN copySize = 0;
    UINT32 copyAuthentication = 0;
    ASSERT_EQ(fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &copy, &copySize, &copyAuthentication), EFI_SUCCESS);
    EXPECT_NE(copy, first) << "ReadSection still hands out a copy";
    // The sizes are asserted before the memcmp so that the comparison stays inside both buffers.
    // The bytes are then also compared with the fixture file, which rules out two equal but wrong
    // results.
    ASSERT_EQ(size, copySize) << file;
    EXPECT_EQ(authentication, copyAuthentication) << file;
    EXPECT_EQ(std::memcmp(first, copy, size), 0) << file;
    ASSERT_EQ(size, driver.size()) << file;
    EXPECT_EQ(std::memcmp(first, driver.data(), size), 0) << file;
    (void)FreePool(copy);
    // These three files hold only a PE32 section, so asking for TE must fail instead of returning
    // another type. The outputs are reused here because their earlier values are no longer needed.
    EXPECT_EQ(FvSectionInPlace(fv, name, EFI_SECTION_TE, &first, &size, &authentication), EFI_NOT_FOUND) << file;
  }
  // The same members in another structure (in system memory, zeros before
  // it where a reader keeps its signature) are not the foundation's reader.
  auto* block = static_cast<UINT8*>(AllocateZeroPool(EfiBootServicesData, 512));
  ASSERT_NE(block, nullptr);
  // The copy starts 256 bytes into the zeroed block, so memory just before it can be read and
  // holds zeros.
  auto* foreign = reinterpret_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(block + 256);
  *foreign = *fv;
  const VOID* data = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  // The copy has the same function pointers as the real interface, so those cannot be what
  // identifies the foundation's reader. The refusal is EFI_UNSUPPORTED, which differs from the
  // EFI_NOT_FOUND of a missing section.
  EXPECT_EQ(FvSectionInPlace(foreign, GuidOf(kDriverFile), EFI_SECTION_PE32, &data, &size, &authentication),
            EFI_UNSUPPORTED);
  (void)FreePool(block);
}

// A security2 handler may write to the file it is given: it is given a copy,
// so the volume's cached section (read in place otherwise) stays intact for
// every later load.
TEST_F(ImageSourceTest, Security2WritesOnlyItsCopyOfAVolumeFile) {
  ScribblingSecurity2 security2;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid2 = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  ASSERT_EQ(InstallProtocolInterface(&handle, &guid2, EFI_NATIVE_INTERFACE, &security2.Protocol), EFI_SUCCESS);
  auto* fv = Interface<EFI_FIRMWARE_VOLUME2_PROTOCOL>(Volume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  ASSERT_NE(fv, nullptr);
  const Bytes driver = Fixture("probe-driver.efi");
  for (const char* file : {kDriverFile, kLzmaFile}) {
    PathBytes path;
    EFI_HANDLE image = nullptr;
    security2.Scribble = true;
    EXPECT_TRUE(EFI_ERROR(LoadImage(FALSE, FoundationImageHandle, FilePath(path, file), nullptr, 0, &image)))
        << file << ": the handler's scribbled copy is what gets placed";
    security2.Scribble = false;
    PathBytes again;
    // Same file and same handler, only with scribbling switched off. This load can succeed only if
    // the first one left the volume's own bytes alone.
    ASSERT_EQ(LoadImage(FALSE, FoundationImageHandle, FilePath(again, file), nullptr, 0, &image), EFI_SUCCESS) << file;
    Mailbox = {};
    EXPECT_EQ(StartImage(image, nullptr, nullptr), EFI_SUCCESS) << file;
    EXPECT_EQ(Mailbox.Runs, 1u) << file;
    EFI_GUID name = GuidOf(file);
    const VOID* cached = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    ASSERT_EQ(FvSectionInPlace(fv, name, EFI_SECTION_PE32, &cached, &size, &authentication), EFI_SUCCESS);
    ASSERT_EQ(size, driver.size());
    EXPECT_EQ(std::memcmp(cached, driver.data(), size), 0) << file << ": the cached section is untouched";
  }
  // Two files with two loads each: the handler is asked again on the second load, even though the
  // section is already cached.
  EXPECT_EQ(security2.Calls, 4);
}

// Without security2 the state check judges every file with a path, and
// only those.
TEST_F(ImageSourceTest, SecurityAloneJudgesFilesWithAPath) {
  Security security;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_SECURITY_ARCH_PROTOCOL_GUID;
  ASSERT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &security.Protocol), EFI_SUCCESS);
  // Neither a violation nor a denial, so the expected result shows that LoadImage passes this
  // error on unchanged.
  security.Answer = EFI_OUT_OF_RESOURCES;
  Bytes buffer = Fixture("probe-driver.efi");
  PathBytes path;
  EFI_HANDLE image = nullptr;
  // The bytes come from a buffer, yet the path alone is enough for the state check to be asked.
  // With security2 installed, the check was reserved for files read from a volume.
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, FilePath(path, kDriverFile), buffer.data(), buffer.size(), &image),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(security.Calls, 1);
  EXPECT_EQ(LoadImage(FALSE, FoundationImageHandle, nullptr, buffer.data(), buffer.size(), &image), EFI_SUCCESS);
  EXPECT_EQ(security.Calls, 1) << "no path, nothing to judge";
}

}  // namespace
}  // namespace imgtest
