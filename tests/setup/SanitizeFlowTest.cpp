// The Media Sanitization page end to end: the real driver, started as the
// loader would start it, over the HII, browser, storage, pop-up and
// variable stand-ins, driven by keys through the setup front end, erasing
// real disk-image files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "platform/browser/Browser.h"
#include "platform/hii/HiiServices.h"
#include "platform/host/DiskImageBackend.h"
#include "platform/popup/Popups.h"
#include "platform/storage/StorageDevices.h"
#include "platform/variables/Variables.h"
#include "support/Library.h"
#include "uefi/Guids.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiPackageList.h"
#include "uefi/protocol/LoadedImage.h"

extern "C" EFI_STATUS EFIAPI MediaSanitizeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kSanitizeFormSet = {0xc25f2b5f, 0x9a82, 0x4e3b, {0x8a, 0xf9, 0xe6, 0x27, 0xe7, 0xab, 0x36, 0x73}};

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool AllZero(const Bytes& b) {
  for (uint8_t v : b) {
    if (v != 0) return false;
  }
  return !b.empty();
}

EFI_STATUS EFIAPI NoStall(UINTN) { return EFI_SUCCESS; }

class SanitizeFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBootOptions options;
    options.ArenaBytes = 192ull << 20;  // the erase engine takes a 64 MiB chunk buffer
    Boot = BootFoundation(options);
    BootServicesTable.Stall = NoStall;  // the Sanitize and Format polls wait 10 s each
    char pattern[] = "/tmp/sanitize-flow-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    ASSERT_EQ(StartVariableServices({2026, 3, 1, 12, 0, 0, 0, 0, 2047, 0, 0}), EFI_SUCCESS);
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(StartHiiServices(&handle), EFI_SUCCESS);
    ASSERT_EQ(StartStorageServices(&handle), EFI_SUCCESS);
    ASSERT_EQ(StartPopupServices([](const CHAR16* t, VOID* ctx) { *static_cast<std::u16string*>(ctx) += t; },
                                 &PopupText),
              EFI_SUCCESS);
    ASSERT_EQ(StartFormBrowser([](const CHAR16* s, VOID* ctx) { static_cast<std::vector<std::u16string>*>(ctx)->push_back(s); },
                               &Screens),
              EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(CheckHiiDatabaseInvariants(), nullptr);
    EXPECT_EQ(CheckStorageInvariants(), nullptr);
    EXPECT_EQ(CheckVariableInvariants(), nullptr);
    ClearBrowserKeys();
    ClearPopupScript();
    Images.clear();
    for (const auto& p : Paths) unlink(p.c_str());
    rmdir(Dir.c_str());
  }

  BlockBackend Image(const std::string& name, size_t bytes, std::string* path) {
    *path = Dir + "/" + name;
    Bytes pattern(bytes);
    for (size_t i = 0; i < bytes; ++i) pattern[i] = static_cast<uint8_t>(i * 13 + 7);
    std::ofstream(*path, std::ios::binary).write(reinterpret_cast<const char*>(pattern.data()), bytes);
    Paths.push_back(*path);
    Images.push_back(std::make_unique<DiskImage>(*path));
    EXPECT_TRUE(Images.back()->Ok());
    return Images.back()->Backend();
  }

  StorageDriveRecord* Drive(const char16_t* name, size_t bytes, std::string* path, UINT32 caps = 0) {
    StorageDriveConfig config{};
    config.Name = name;
    config.Backend = Image(std::string(name, name + std::char_traits<char16_t>::length(name)) + ".img", bytes, path);
    config.BlockSize = 512;
    config.Capabilities = caps;
    return AddStorageDrive(config);
  }

  // Starts the driver as the image loader would: an image handle carrying
  // the loaded-image protocol and the package list from the "HII" resource.
  EFI_STATUS StartDriver() {
    Bytes list = ReadFile(FW_SANITIZE_HII_FILE);
    VOID* pool = nullptr;
    EXPECT_EQ(LibBootServices->AllocatePool(EfiBootServicesData, list.size(), &pool), EFI_SUCCESS);
    memcpy(pool, list.data(), list.size());
    static EFI_LOADED_IMAGE_PROTOCOL image;
    image = {};
    image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    image.SystemTable = SystemTableCopy;
    EFI_HANDLE imageHandle = nullptr;
    EFI_GUID loaded = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EFI_GUID packages = EFI_HII_PACKAGE_LIST_PROTOCOL_GUID;
    EXPECT_EQ(LibBootServices->InstallMultipleProtocolInterfaces(&imageHandle, &loaded, &image, &packages, pool,
                                                                 nullptr),
              EFI_SUCCESS);
    return MediaSanitizeEntry(imageHandle, SystemTableCopy);
  }

  EFI_STATUS RunSetup(const char* keys) {
    EXPECT_EQ(QueueBrowserKeys(keys), EFI_SUCCESS);
    return ShowSetupFormSet(&kSanitizeFormSet);
  }

  // A row "label   value" of some screen (the value column is padded).
  bool SeenRow(const std::u16string& label, const std::u16string& value) const {
    for (const auto& s : Screens) {
      for (size_t at = s.find(label); at != std::u16string::npos; at = s.find(label, at + 1)) {
        size_t v = s.find_first_not_of(u' ', at + label.size());
        if (v != std::u16string::npos && v > at + label.size() && s.compare(v, value.size(), value) == 0) return true;
      }
    }
    return false;
  }

  bool Seen(const std::u16string& text) const {
    for (const auto& s : Screens) {
      if (s.find(text) != std::u16string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<HostBoot> Boot;
  std::string Dir;
  std::vector<std::string> Paths;
  std::vector<std::unique_ptr<DiskImage>> Images;
  std::vector<std::u16string> Screens;
  std::u16string PopupText;
};

TEST_F(SanitizeFlowTest, PagesListTheDrivesAndShowTheirQuestions) {
  std::string a, b;
  Drive(u"Disk A", 64 * 1024, &a);
  Drive(u"NVMe B", 64 * 1024, &b, kDriveSanitizeBlock | kDriveFormat);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  // Second drive's page, Method to Purge, then Command through its options.
  ASSERT_EQ(RunSetup("down enter enter down enter enter enter esc esc"), EFI_SUCCESS);
  ASSERT_FALSE(Screens.empty());
  const std::u16string& first = Screens.front();
  EXPECT_NE(first.find(u"== Media Sanitization Configuration =="), std::u16string::npos)
      << std::string(first.begin(), first.end());
  EXPECT_NE(first.find(u"Disk A >"), std::u16string::npos);
  EXPECT_NE(first.find(u"NVMe B >"), std::u16string::npos);
  EXPECT_TRUE(SeenRow(u"Device Name", u"NVMe B"));
  EXPECT_TRUE(SeenRow(u"Method Type", u"[Clear]"));
  EXPECT_TRUE(SeenRow(u"Method Type", u"[Purge]"));
  EXPECT_TRUE(SeenRow(u"Command Type", u"[None]"));
  EXPECT_TRUE(SeenRow(u"Command Type", u"[Sanitize]"));
  EXPECT_TRUE(SeenRow(u"Sanitize Method", u"[Block Erase]"));  // preselected by the driver
  EXPECT_TRUE(SeenRow(u"Command Type", u"[Format]"));
  EXPECT_TRUE(SeenRow(u"Secure Erase Setting", u"[UserData]"));
  EXPECT_TRUE(Seen(u"  Start This Device Sanitization"));
  // Nothing was erased.
  EXPECT_FALSE(AllZero(ReadFile(a)));
  EXPECT_FALSE(AllZero(ReadFile(b)));
}

TEST_F(SanitizeFlowTest, PurgeWithoutACommandZeroesTheImageAfterConfirmation) {
  std::string a, b;
  Drive(u"Disk A", 3 * 1024 * 1024 + 512, &a);  // not a multiple of the chunk
  Drive(u"Disk B", 64 * 1024, &b);
  Bytes untouched = ReadFile(b);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  // Disk A's page; Method -> Purge; down to Command, down to Start; Enter.
  ASSERT_EQ(RunSetup("enter enter down down enter esc esc"), EFI_SUCCESS);
  Bytes after = ReadFile(a);
  EXPECT_EQ(after.size(), 3u * 1024 * 1024 + 512);
  EXPECT_TRUE(AllZero(after));
  EXPECT_EQ(ReadFile(b), untouched);
  EXPECT_NE(PopupText.find(u"Purge Completed."), std::u16string::npos);
  EXPECT_EQ(PopupLog.Questions, 1u);
  EXPECT_EQ(PopupLog.OpenWindows, 0u);  // the progress window was closed
}

TEST_F(SanitizeFlowTest, DecliningTheConfirmationLeavesTheImageAsItWas) {
  std::string a;
  Drive(u"Disk A", 256 * 1024, &a);
  Bytes before = ReadFile(a);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(false), EFI_SUCCESS);
  ASSERT_EQ(RunSetup("enter down enter esc esc"), EFI_SUCCESS);  // Clear, Start
  EXPECT_EQ(ReadFile(a), before);
  EXPECT_EQ(PopupLog.Questions, 1u);
}

TEST_F(SanitizeFlowTest, ClearOfAScsiControllerSkipsTheWellKnownLun) {
  std::string l0, lc1, l3;
  ScsiLunConfig luns[] = {
      {0, Image("lun0.img", 128 * 1024, &l0), 512},
      {0xC1, Image("lunc1.img", 64 * 1024, &lc1), 512},
      {3, Image("lun3.img", 128 * 1024, &l3), 512},
  };
  ASSERT_NE(AddScsiController(u"SCSI C", luns, 3), nullptr);
  Bytes wellKnown = ReadFile(lc1);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  ASSERT_EQ(RunSetup("enter down enter esc esc"), EFI_SUCCESS);
  EXPECT_TRUE(AllZero(ReadFile(l0)));
  EXPECT_TRUE(AllZero(ReadFile(l3)));
  EXPECT_EQ(ReadFile(lc1), wellKnown);
  EXPECT_NE(PopupText.find(u"Clear Completed."), std::u16string::npos);
}

TEST_F(SanitizeFlowTest, SanitizeCommandIsSequencedThroughTheStorageService) {
  std::string a;
  StorageDriveRecord* drive = Drive(u"NVMe A", 128 * 1024, &a, kDriveSanitizeBlock);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(QueuePopupAnswer(true), EFI_SUCCESS);
  // Purge; Command None -> Sanitize (Block Erase preselected); down past
  // Sanitize Method to Start.
  ASSERT_EQ(RunSetup("enter enter down enter down down enter esc esc"), EFI_SUCCESS);
  EXPECT_EQ(drive->SanitizeStarts, 1u);
  EXPECT_TRUE(AllZero(ReadFile(a)));
  EXPECT_NE(PopupText.find(u"Sanitize Completed."), std::u16string::npos);
}

}  // namespace

namespace {

// Configuration routing reaches the real driver by the PATH of its
// configuration-access handle: everything out with ExportConfig, then back
// in with RouteConfig, which lands in the SanitizeSetup variable.
TEST_F(SanitizeFlowTest, RoutingReachesTheDriversConfigurationAccess) {
  std::string a;
  Drive(u"Disk A", 64 * 1024, &a);
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  ASSERT_EQ(RunSetup(""), EFI_SUCCESS);  // builds the pages and writes the initial record
  EFI_HII_CONFIG_ROUTING_PROTOCOL& routing = HiiConfigRoutingInstance;
  EFI_STRING all = nullptr;
  ASSERT_EQ(routing.ExportConfig(&routing, &all), EFI_SUCCESS);
  std::u16string exported(all);
  LibBootServices->FreePool(all);
  // Varstore c101c711-14fa-4c94-84d0-0fdebcdd601f "SanitizeSetup", 193 bytes.
  ASSERT_EQ(exported.rfind(u"GUID=11c701c1fa14944c84d00fdebcdd601f&NAME=0053", 0), 0u)
      << std::string(exported.begin(), exported.end());
  size_t value = exported.find(u"&VALUE=");
  ASSERT_NE(value, std::u16string::npos);
  // 193 bytes, last byte first: byte 0 (devices present) and byte 1 (Clear) end the digits.
  EXPECT_EQ(exported.size() - (value + 7), 2u * 193);
  EXPECT_EQ(exported.substr(exported.size() - 4), u"0201");

  // Choose Purge (3) for slot 0 by rewriting byte 1, and route it back.
  std::u16string changed = exported;
  changed.replace(changed.size() - 4, 2, u"03");
  EFI_STRING progress = nullptr;
  ASSERT_EQ(routing.RouteConfig(&routing, changed.data(), &progress), EFI_SUCCESS);
  EFI_GUID guid = {0xc101c711, 0x14fa, 0x4c94, {0x84, 0xd0, 0x0f, 0xde, 0xbc, 0xdd, 0x60, 0x1f}};
  UINT8 record[193];
  UINTN size = sizeof record;
  CHAR16 name[] = u"SanitizeSetup";
  ASSERT_EQ(LibRuntimeServices->GetVariable(name, &guid, nullptr, &size, record), EFI_SUCCESS);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(record[1], 3);
}

}  // namespace
