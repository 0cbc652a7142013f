// The stand-in driver images, loaded and started by the host foundation
// like any platform driver, publish their protocols and serve callers
// through them. (The driver images themselves write debug output through
// ports and MMIO, which only the emulator's trapping can serve; their
// flows over the stand-ins are tested with the host-built libraries in
// tests/setup.)
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PackageList.h"
#include "Forms.h"
#include "Strings.h"
#include "common/TestBoot.h"
#include "foundation/image/ImageServices.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"
#include "uefi/Variable.h"
#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"
#include "uefi/protocol/SimpleTextIn.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened yields an empty vector, not an error, because reading a failed
// stream is at its end at once. Run relies on that to detect a missing image.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The console of the test: keys handed out in order, text collected.
struct Console {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL In;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Out;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  std::deque<EFI_INPUT_KEY> Keys;
  std::u16string Text;
};
// The protocol functions below are plain function pointers that ignore their protocol argument, so
// this pointer is their way to the running test's console. SetUp sets it before an image can print
// or read a key, and TearDown clears it.
Console* TheConsole;

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  // An empty queue answers at once and never blocks. Code that polls until a key comes would poll
  // forever, so a test has to queue enough keys beforehand.
  if (TheConsole->Keys.empty()) return EFI_NOT_READY;
  *key = TheConsole->Keys.front();
  TheConsole->Keys.pop_front();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) {
  // Text only grows during a test: OutClear leaves it alone, so output stays searchable even after
  // the screen has been cleared.
  TheConsole->Text += text;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutQuery(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN* c, UINTN* r) {
  *c = 80;
  *r = 25;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutClear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutEnable(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

constexpr const char* kStandIns[] = {"variable-services.efi", "hii-services.efi", "storage-services.efi",
                                     "popup-services.efi", "form-browser.efi"};

class StandInImagesTest : public ::testing::Test {
 protected:
  // The boot comes first, since the console pointers are written into the system table of the
  // booted foundation. They must be in place before a test starts an image that uses the console.
  void SetUp() override {
    HostBootOptions options;
    // 192 shifted left by 20 is 201,326,592 bytes, or 192 MiB.
    options.ArenaBytes = 192ull << 20;
    Boot = BootFoundation(options);
    TheConsole = &Con;
    Con.In = {InReset, ReadKey, nullptr};
    // OutString fills both the OutputString and the TestString slot, so text that is merely tested
    // also ends up in Text.
    Con.Out = {OutReset, OutString, OutString, OutQuery, OutMode, nullptr, OutClear, OutCursor, OutEnable, &Con.Mode};
    SystemTableCopy->ConIn = &Con.In;
    SystemTableCopy->ConOut = &Con.Out;
  }
  void TearDown() override { TheConsole = nullptr; }

  // Loads one image from memory and starts it. The result is the load error if loading failed,
  // otherwise the status StartImage gives. The handle is not passed on, so tests reach an image
  // only through what it publishes.
  EFI_STATUS Run(const char* name) {
    std::string path = std::string(FW_IMAGE_DIR) + "/" + name;
    Bytes image = ReadFile(path);
    // An ASSERT macro returns without a value and cannot be used in a function that returns a
    // status. An empty image therefore still goes to LoadImage, after this failure has been
    // recorded.
    EXPECT_FALSE(image.empty()) << "missing image " << path << ": build the firmware preset first (./test does)";
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle);
    if (EFI_ERROR(status)) return status;
    return StartImage(handle, nullptr, nullptr);
  }

  // Gives null on failure, which callers must check. T is not checked against the GUID, so the
  // caller has to pair them correctly. The GUID is taken by value because LocateProtocol wants a
  // non-const pointer.
  template <typename T>
  T* Locate(EFI_GUID guid) {
    VOID* found = nullptr;
    return EFI_ERROR(BootServices->LocateProtocol(&guid, nullptr, &found)) ? nullptr : static_cast<T*>(found);
  }

  bool Present(EFI_GUID guid) {
    VOID* found = nullptr;
    return BootServices->LocateProtocol(&guid, nullptr, &found) == EFI_SUCCESS;
  }

  std::unique_ptr<HostBoot> Boot;
  // Must live as long as images can run, as the system table and TheConsole hold addresses inside
  // it.
  Console Con{};
};

TEST_F(StandInImagesTest, EachImageStartsAndPublishesItsProtocols) {
  // EXPECT lets the loop go on after a failure, so one run reports every image that does not
  // start.
  for (const char* name : kStandIns) EXPECT_EQ(Run(name), EFI_SUCCESS) << name;
  EXPECT_TRUE(Present(EFI_HII_DATABASE_PROTOCOL_GUID));
  EXPECT_TRUE(Present(EFI_HII_STRING_PROTOCOL_GUID));
  EXPECT_TRUE(Present(EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID));
  EXPECT_TRUE(Present(EFI_FORM_BROWSER2_PROTOCOL_GUID));
  EXPECT_TRUE(Present(EFI_VARIABLE_ARCH_PROTOCOL_GUID));
  EXPECT_TRUE(Present({0xb9643ade, 0xa2e6, 0x4303, {0x9b, 0x34, 0x41, 0xa8, 0x93, 0x7b, 0x69, 0x06}}));
  EXPECT_TRUE(Present({0x8a91b1e1, 0x56c7, 0x4adc, {0xab, 0xeb, 0x1c, 0x2c, 0xa1, 0x72, 0x9e, 0xff}}));

  // The image's HII database and strings at work.
  auto* db = Locate<EFI_HII_DATABASE_PROTOCOL>(EFI_HII_DATABASE_PROTOCOL_GUID);
  auto* strings = Locate<EFI_HII_STRING_PROTOCOL>(EFI_HII_STRING_PROTOCOL_GUID);
  ASSERT_NE(db, nullptr);
  ASSERT_NE(strings, nullptr);
  // The Cyrillic text goes through source parsing, package encoding and the image's database, so
  // the comparison below covers characters outside ASCII on the whole way.
  Bytes list = hiipack::BuildPackageList(
      {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}},
      {hiipack::EncodeStringPackage(hiipack::ParseStringSource("language uk-UA\n1 \"Помилка мережі\"\n", "uk"))});
  EFI_HII_HANDLE hii = nullptr;
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &hii),
            EFI_SUCCESS);
  CHAR16 text[32];
  // The size is in bytes, not characters: 64 are available, and the 14 characters plus terminator
  // need 30.
  UINTN size = sizeof text;
  ASSERT_EQ(strings->GetString(strings, "uk-UA", hii, 1, text, &size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(text), u"Помилка мережі");

  // The variable image filled the runtime services.
  EFI_GUID vendor = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  UINT8 value = 0x5A;
  CHAR16 name[] = u"Probe";
  // On a bare boot the GetVariable slot answers EFI_NOT_AVAILABLE_YET, so a value that can be read
  // back shows that a started image replaced the placeholder.
  ASSERT_EQ(SystemTableCopy->RuntimeServices->SetVariable(name, &vendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &value),
            EFI_SUCCESS);
  UINT8 back = 0;
  // GetString used the same variable for its string size, so it is set again to the capacity of
  // the one-byte buffer.
  size = 1;
  EXPECT_EQ(SystemTableCopy->RuntimeServices->GetVariable(name, &vendor, nullptr, &size, &back), EFI_SUCCESS);
  EXPECT_EQ(back, 0x5A);
}

// The browser image's setup front end shows a formset registered with the
// HII image, on the console, after telling drivers to build their pages.
int TriggerInstalls;
VOID EFIAPI CountTrigger(EFI_EVENT, VOID*) { ++TriggerInstalls; }

TEST_F(StandInImagesTest, SetupFrontEndShowsAFormSetOnTheConsole) {
  for (const char* name : kStandIns) ASSERT_EQ(Run(name), EFI_SUCCESS) << name;
  auto* db = Locate<EFI_HII_DATABASE_PROTOCOL>(EFI_HII_DATABASE_PROTOCOL_GUID);
  ASSERT_NE(db, nullptr);
  // The numbers after title and prompt are string ids, resolved in the string package of the same
  // list: 1 is "Front End" and 2 is "Ready". The formset GUID must equal formSet below.
  const char* forms = R"(formset guid=3b1b4e64-2c5d-4b0f-9a61-7d2e8f0c1a55 title=1 {
  form id=1 title=1 {
    subtitle prompt=2
  }
})";
  Bytes list = hiipack::BuildPackageList(
      {5, 6, 7, {8, 9, 10, 11, 12, 13, 14, 15}},
      {hiipack::CompileForms(forms, "f"),
       hiipack::EncodeStringPackage(hiipack::ParseStringSource("language en-US\n1 \"Front End\"\n2 \"Ready\"\n", "s"))});
  EFI_HII_HANDLE hii = nullptr;
  ASSERT_EQ(db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), nullptr, &hii),
            EFI_SUCCESS);
  TriggerInstalls = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountTrigger, nullptr, &event), EFI_SUCCESS);
  VOID* registration = nullptr;
  EFI_GUID trigger = {0x71202eee, 0x5f53, 0x40d9, {0xab, 0x3d, 0x9e, 0x0c, 0x26, 0xd9, 0x66, 0x57}};
  // Registered after the images have started and before ShowFormSet, so the count covers only
  // installs that happen from here on.
  ASSERT_EQ(BootServices->RegisterProtocolNotify(&trigger, event, &registration), EFI_SUCCESS);

  // Restates the layout of the published interface, so field order and types must match those the
  // image uses.
  struct FrontEnd {
    UINT64 Revision;
    EFI_STATUS(EFIAPI* ShowFormSet)(const EFI_GUID*);
  };
  auto* frontEnd = Locate<FrontEnd>({0x4e2b7c90, 0x1d5a, 0x4f36, {0x9b, 0x8e, 0x27, 0xc4, 0x60, 0xf1, 0x3a, 0xd5}});
  ASSERT_NE(frontEnd, nullptr);
  EXPECT_EQ(frontEnd->Revision, 1u);
  EFI_GUID formSet = {0x3b1b4e64, 0x2c5d, 0x4b0f, {0x9a, 0x61, 0x7d, 0x2e, 0x8f, 0x0c, 0x1a, 0x55}};
  // Queued before the call because nothing else can supply a key while ShowFormSet runs. The check
  // that Keys is empty afterwards shows that it was read.
  Con.Keys.push_back({SCAN_ESC, 0});
  ASSERT_EQ(frontEnd->ShowFormSet(&formSet), EFI_SUCCESS);
  EXPECT_EQ(TriggerInstalls, 1);
  EXPECT_NE(Con.Text.find(u"== Front End =="), std::u16string::npos);
  EXPECT_NE(Con.Text.find(u"  Ready"), std::u16string::npos);
  EXPECT_TRUE(Con.Keys.empty());
  EFI_GUID unknown = {1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(frontEnd->ShowFormSet(&unknown), EFI_NOT_FOUND);
  BootServices->CloseEvent(event);
}

}  // namespace
