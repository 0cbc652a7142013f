// media-sanitize.efi itself: loaded and started by the foundation's image
// services, its package list taken from its "HII" resource, its pages built
// through the stand-ins. The image has its own copy of the driver, so this
// test sees it only through protocols, as the platform does.
#include <stdlib.h>
#include <unistd.h>

#include "SanitizeFixture.h"
#include "foundation/start/Globals.h"
#include "platform/PageBuildTrigger.h"
#include "platform/hii/HiiServices.h"
#include "platform/host/DiskImageBackend.h"
#include "platform/popup/Popups.h"
#include "platform/storage/StorageDevices.h"
#include "platform/variables/Variables.h"
#include "uefi/Guids.h"

using namespace sanitize;

namespace {

// Runs the built driver image end to end: the platform services start over a temporary disk image,
// the image is loaded and started through boot services, and what it left in the HII database, on
// its handle and in the variable store is checked. The HII handle found by listing the package
// lists carries through the later steps, from export and owner lookup to the drive's name string.
// The order matters: services and drive come before StartImage, and the trigger is installed
// before form 1 is read.
void DropText(const CHAR16*, VOID*) {}

}  // namespace

TEST_F(SanitizeTest, TheImageRegistersItsResourceAndBuildsItsPages) {
  Bytes image = ReadFileBytes(std::string(FW_IMAGE_DIR) + "/media-sanitize.efi");
  ASSERT_FALSE(image.empty());
  char dir[] = "/tmp/sanitize-image-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/disk.img";
  ASSERT_TRUE(DiskImage::Create(path, 64 * 1024, 0x11));
  {
    // The inner scope destroys this object before the unlink below, while its path still exists.
    DiskImage disk(path);
    ASSERT_TRUE(disk.Ok());
    EFI_TIME start{2026, 12, 25, 10, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(StartVariableServices(start), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(StartStorageServices(&handle), EFI_SUCCESS);
    ASSERT_EQ(StartPopupServices(DropText, nullptr), EFI_SUCCESS);
    StorageDriveConfig config{};
    config.Name = u"Image test disk";
    config.Backend = disk.Backend();
    config.BlockSize = 512;
    ASSERT_NE(AddStorageDrive(config), nullptr);

    EFI_HANDLE loaded = nullptr;
    ASSERT_EQ(Bs->LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &loaded), EFI_SUCCESS);
    ASSERT_EQ(Bs->StartImage(loaded, nullptr, nullptr), EFI_SUCCESS);

    // Its package list, as generated, is in the database for its handle.
    UINTN length = 0;
    ASSERT_EQ(HiiDatabaseInstance.ListPackageLists(&HiiDatabaseInstance, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length,
                                                   nullptr),
              EFI_BUFFER_TOO_SMALL);
    // The size of one handle means exactly one package list is registered, so the single variable
    // hii is a large enough buffer for the second call.
    ASSERT_EQ(length, sizeof(EFI_HII_HANDLE));
    EFI_HII_HANDLE hii = nullptr;
    ASSERT_EQ(HiiDatabaseInstance.ListPackageLists(&HiiDatabaseInstance, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length,
                                                   &hii),
              EFI_SUCCESS);
    // A lambda, because the list is exported twice, before and after the page build changes it. It
    // uses EXPECT inside since the ASSERT macros return void and cannot stand in a function that
    // returns a value.
    auto exported = [&] {
      UINTN size = 0;
      EXPECT_EQ(HiiDatabaseInstance.ExportPackageLists(&HiiDatabaseInstance, hii, &size, nullptr), EFI_BUFFER_TOO_SMALL);
      Bytes list(size);
      EXPECT_EQ(HiiDatabaseInstance.ExportPackageLists(&HiiDatabaseInstance, hii, &size,
                                                       reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())),
                EFI_SUCCESS);
      return list;
    };
    EXPECT_EQ(exported(), SanitizePackageList());
    EFI_HANDLE owner = nullptr;
    ASSERT_EQ(HiiDatabaseInstance.GetPackageListHandle(&HiiDatabaseInstance, hii, &owner), EFI_SUCCESS);
    VOID* access = nullptr;
    EXPECT_EQ(Bs->HandleProtocol(owner, const_cast<EFI_GUID*>(&EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID), &access),
              EFI_SUCCESS);

    // The setup front end's trigger fills form 1 with the drive.
    EFI_HANDLE trigger = nullptr;
    // The interface pointer is null because the protocol carries no data here; its arrival on a
    // handle is the signal.
    ASSERT_EQ(Bs->InstallProtocolInterface(&trigger, const_cast<EFI_GUID*>(&PAGE_BUILD_TRIGGER_GUID),
                                           EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
    FormContents form = ReadForm(exported(), kDeviceListForm);
    ASSERT_EQ(form.Questions.size(), 1u);
    CHAR16 name[64];
    UINTN size = sizeof(name);
    // The size goes in as bytes, not characters: 64 CHAR16 make 128.
    ASSERT_EQ(HiiStringInstance.GetString(&HiiStringInstance, "en-US", hii, form.Questions[0].Prompt, name, &size,
                                          nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Image test disk");
    UINTN setupSize = 0;
    // A null buffer of size zero only asks for the length, so EFI_BUFFER_TOO_SMALL is the proof
    // that the variable exists.
    EXPECT_EQ(Rt->GetVariable(const_cast<CHAR16*>(kVarstoreName), const_cast<EFI_GUID*>(&kVarstoreGuid), nullptr,
                              &setupSize, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(setupSize, 193u);
  }
  // The file goes first because rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}
