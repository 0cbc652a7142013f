// The Media Sanitization setup flow end to end with the real images:
// media-sanitize.efi and the stand-in images for variables, HII, storage,
// pop-ups and the form browser, over disk-image files handed to the storage
// image through StorageBackendListProtocol as the emulator's --disk does.
// The browser's setup front end is driven by keys on the console: choose
// the disk, Purge without a command, start, confirm.
#include <gtest/gtest.h>

#include <algorithm>

#include "E2eFixture.h"
#include "platform/browser/Browser.h"
#include "platform/host/DiskImageBackend.h"
#include "platform/host/HostDiskList.h"

namespace {

constexpr EFI_GUID kSanitizeFormSet = {0xc25f2b5f, 0x9a82, 0x4e3b, {0x8a, 0xf9, 0xe6, 0x27, 0xe7, 0xab, 0x36, 0x73}};
constexpr size_t kDiskABytes = 3 * 1024 * 1024 + 512;  // not a multiple of the erase chunk
constexpr size_t kDiskBBytes = 64 * 1024;

bool AllZero(const std::vector<uint8_t>& bytes) {
  return !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

class SetupImagesTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    DiskA = Dir + "disk-a.img";
    DiskB = Dir + "disk-b.img";
    ASSERT_TRUE(DiskImage::Create(DiskA, kDiskABytes, 0x5a));
    ASSERT_TRUE(DiskImage::Create(DiskB, kDiskBBytes, 0xa5));
    ASSERT_TRUE(Disks.Add(DiskA, 0, "Disk A")) << Disks.Error();
    ASSERT_TRUE(Disks.Add(DiskB, 0, "Disk B")) << Disks.Error();
    ASSERT_EQ(Disks.Install(BootServicesOf()), EFI_SUCCESS);
    for (const char* name : {"variable-services.efi", "hii-services.efi", "storage-services.efi", "popup-services.efi",
                             "form-browser.efi", "media-sanitize.efi"}) {
      ASSERT_EQ(Start(name), EFI_SUCCESS) << name;
    }
  }

  // Keys in the browser's script words, plus "y"/"n" for the pop-up's answer.
  void QueueKeys(const char* script) {
    EFI_INPUT_KEY keys[64];
    UINTN count = 0;
    ASSERT_EQ(ParseKeyScript(script, keys, 64, &count), EFI_SUCCESS) << script;
    for (UINTN i = 0; i < count; ++i) Console.Keys.push_back(keys[i]);
  }

  EFI_STATUS ShowSanitizePage() {
    struct FrontEnd {
      UINT64 Revision;
      EFI_STATUS(EFIAPI* ShowFormSet)(const EFI_GUID*);
    };
    auto* frontEnd = Locate<FrontEnd>(SetupFrontEndProtocolGuid);
    EXPECT_NE(frontEnd, nullptr) << "the browser image has no setup front end";
    if (frontEnd == nullptr) return EFI_NOT_FOUND;
    EXPECT_EQ(frontEnd->Revision, 1u);
    return frontEnd->ShowFormSet(&kSanitizeFormSet);
  }

  std::string Text() const { return std::string(Console.Text.begin(), Console.Text.end()); }

  HostDiskList Disks;
  std::string DiskA, DiskB;
};

TEST_F(SetupImagesTest, PurgeWithoutACommandZeroesTheChosenDiskImage) {
  const std::vector<uint8_t> untouched = ReadBytes(DiskB);
  // Disk A's page; Method Clear -> Purge; down past Command to Start; Enter;
  // "y" to the confirmation; Enter for the completion notice; out.
  QueueKeys("enter enter down down enter text:y enter esc esc");
  ASSERT_EQ(ShowSanitizePage(), EFI_SUCCESS);
  EXPECT_TRUE(Console.Keys.empty()) << Console.Keys.size() << " keys left; the console showed:\n" << Text();
  const std::vector<uint8_t> after = ReadBytes(DiskA);
  EXPECT_EQ(after.size(), kDiskABytes);
  EXPECT_TRUE(AllZero(after)) << Text();
  EXPECT_EQ(ReadBytes(DiskB), untouched);
  EXPECT_NE(Console.Text.find(u"Media Sanitization"), std::u16string::npos) << Text();
  EXPECT_NE(Console.Text.find(u"Disk A"), std::u16string::npos);
  EXPECT_NE(Console.Text.find(u"Purge Completed."), std::u16string::npos) << Text();
}

TEST_F(SetupImagesTest, DecliningTheConfirmationLeavesTheDiskImageAsItWas) {
  const std::vector<uint8_t> before = ReadBytes(DiskA);
  QueueKeys("enter enter down down enter text:n esc esc");
  ASSERT_EQ(ShowSanitizePage(), EFI_SUCCESS);
  EXPECT_TRUE(Console.Keys.empty()) << Text();
  EXPECT_EQ(ReadBytes(DiskA), before);
  EXPECT_EQ(Console.Text.find(u"Purge Completed."), std::u16string::npos) << Text();
}

}  // namespace
