// Entry and registration: the generated package list, the configuration
// access with its device path, and the wait for PageBuildTrigger.
#include <cstring>

#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Globals.h"
#include "foundation/start/Globals.h"
#include "platform/hii/HiiServices.h"
#include "support/DevicePathLib.h"
#include "uefi/Guids.h"

using namespace sanitize;

TEST(SanitizePackageList, HoldsTheFormsetAndSeventyOneEnglishStrings) {
  Bytes list = SanitizePackageList();
  ASSERT_GE(list.size(), 20u);
  EXPECT_EQ(memcmp(list.data(), &kPackageListGuid, 16), 0);
  FormContents form1 = ReadForm(list, kDeviceListForm);
  FormContents form2 = ReadForm(list, kDeviceForm);
  EXPECT_TRUE(form1.FoundLabels);
  EXPECT_TRUE(form2.FoundLabels);
  EXPECT_TRUE(form1.Opcodes.empty());
  // The string package: en-US, ids 1 to 71.
  size_t strings = 0;
  for (size_t at = 20; at + 4 <= list.size();) {
    UINT32 length = list[at] | list[at + 1] << 8 | list[at + 2] << 16;
    if (list[at + 3] == 0x04) {
      ++strings;
      EXPECT_STREQ(reinterpret_cast<const char*>(&list[at + 46]), "en-US");
    }
    at += length;
  }
  EXPECT_EQ(strings, 1u);
}

TEST_F(SanitizeTest, EntryRegistersTheListAndInstallsConfigAccessWithItsPath) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_NE(Driver.HiiHandle, nullptr);
  // The list is registered for the configuration-access handle.
  EFI_HANDLE owner = nullptr;
  ASSERT_EQ(HiiDatabaseInstance.GetPackageListHandle(&HiiDatabaseInstance, Driver.HiiHandle, &owner), EFI_SUCCESS);
  EXPECT_EQ(owner, Driver.DriverHandle);
  EXPECT_EQ(CurrentPackageList(), SanitizePackageList());
  EXPECT_EQ(StringOf(kStrFormsetTitle), u"Media Sanitization");
  EXPECT_EQ(StringOf(kStrUnexpectedError), u"Unexpected error.\r\nProcess terminated.");
  EXPECT_EQ(StringOf(kStrBlank), u"");
  EXPECT_EQ(StringOf(71), u"Unexpected error.\r\nProcess terminated.");

  EFI_HII_CONFIG_ACCESS_PROTOCOL* access = ConfigAccess();
  ASSERT_NE(access, nullptr);
  EXPECT_NE(access->ExtractConfig, nullptr);
  EXPECT_NE(access->RouteConfig, nullptr);
  // Device path: the image's file path, then a vendor media node named by
  // the formset GUID, then the end.
  EFI_DEVICE_PATH_PROTOCOL* path = GetDevicePath(Driver.DriverHandle);
  ASSERT_NE(path, nullptr);
  ASSERT_EQ(DevicePathSize(path), 20u + 20u + 4u);
  const auto* bytes = reinterpret_cast<const UINT8*>(path);
  EXPECT_EQ(bytes[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(bytes[1], MEDIA_PIWG_FW_FILE_DP);
  EXPECT_EQ(bytes[20], MEDIA_DEVICE_PATH);
  EXPECT_EQ(bytes[21], MEDIA_VENDOR_DP);
  EXPECT_EQ(bytes[22], 20);
  EXPECT_EQ(memcmp(bytes + 24, &kFormsetGuid, 16), 0);
  // Nothing is built before the trigger.
  EXPECT_TRUE(Form(kDeviceListForm).Opcodes.empty());
  EXPECT_EQ(Vars.SetCount, 0);
}

TEST_F(SanitizeTest, EntryFailsWithoutPackageListOrDatabase) {
  // No package list on the image handle: the open fails and is the result.
  Popup.Install(Bs);
  EFI_HANDLE handle = nullptr;
  static int marker;
  ASSERT_EQ(Bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&EFI_LOADED_IMAGE_PROTOCOL_GUID),
                                         EFI_NATIVE_INTERFACE, &marker),
            EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(MediaSanitizeEntry(handle, SystemTableCopy)));
  EXPECT_EQ(Driver.HiiHandle, nullptr);
}
