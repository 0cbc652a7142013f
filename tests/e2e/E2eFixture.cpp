/*
 * Boots a host foundation for each test, points the system table's console at function tables
 * backed by the fixture's ScriptedConsole, and runs firmware images read from disk. The console
 * callbacks receive no fixture pointer, so they reach the key queue and the text through one
 * file-wide pointer, which SetUp sets and TearDown clears. Start needs the services that SetUp
 * booted, so a derived fixture must run this SetUp first.
 */
#include "E2eFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "foundation/image/ImageServices.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

ScriptedConsole* Active = nullptr;

EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI ReadKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  // With no key left, the caller's key is not written and KeysRead does not move.
  if (Active == nullptr || Active->Keys.empty()) return EFI_NOT_READY;
  *key = Active->Keys.front();
  Active->Keys.pop_front();
  ++Active->KeysRead;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OutString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) {
  if (Active != nullptr) Active->Text += text;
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

}  // namespace

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which is how Start notices a missing
  // image.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void EndToEndTest::SetUp() {
  HostBootOptions options;
  options.ArenaBytes = 192ull << 20;  // the erase engine's 64 MiB buffer, framebuffers
  Boot = BootFoundation(options);
  Dir = PrivateTempDir();
  Active = &Console;
  Console.In = {InReset, ReadKey, nullptr};
  // The slots are filled by position; OutString stands in both the output and the test-string
  // slot.
  Console.Out = {OutReset, OutString, OutString, OutQuery, OutMode, nullptr, OutClear, OutCursor, OutEnable,
                 &Console.Mode};
  SystemTableCopy->ConIn = &Console.In;
  SystemTableCopy->ConOut = &Console.Out;
}

void EndToEndTest::TearDown() {
  Active = nullptr;
  // What a failed test wrote stays for a look.
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing out of TearDown.
  if (!HasFailure()) std::filesystem::remove_all(Dir, ignored);
}

EFI_BOOT_SERVICES* EndToEndTest::BootServicesOf() { return SystemTableCopy->BootServices; }

EFI_STATUS EndToEndTest::Start(const std::string& name, const std::u16string& options) {
  const std::string path = std::string(FW_IMAGE_DIR) + "/" + name;
  std::vector<uint8_t> image = ReadBytes(path);
  EXPECT_FALSE(image.empty()) << "missing image " << path << ": build the firmware preset first (./test does)";
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = LoadImage(FALSE, FoundationImageHandle, nullptr, image.data(), image.size(), &handle);
  if (EFI_ERROR(status)) return status;
  // Load options as a boot manager passes them; they must outlive the run.
  static std::u16string LoadOptions;
  // One static buffer serves all calls, so each Start replaces the text an earlier image was
  // given.
  LoadOptions = options;
  if (!options.empty()) {
    VOID* interface = nullptr;
    EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
    EXPECT_EQ(BootServicesOf()->HandleProtocol(handle, &guid, &interface), EFI_SUCCESS);
    auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    loaded->LoadOptions = LoadOptions.data();
    // The size is in bytes and counts the NUL: u"all" gives (3 + 1) * 2 = 8.
    loaded->LoadOptionsSize = static_cast<UINT32>((LoadOptions.size() + 1) * sizeof(char16_t));
  }
  return StartImage(handle, nullptr, nullptr);
}
