// The HII stand-in's readers of outside input: package lists (they come
// from images' "HII" resources) and configuration strings.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "PackageList.h"
#include "Strings.h"
#include "Forms.h"
#include "platform/hii/ConfigString.h"
#include "platform/hii/HiiServices.h"
#include "support/Library.h"
#include "support/MemoryLib.h"

namespace fuzzinputs {
namespace {

// Reads and edits the strings of a registered list in each language it reports. Only the form of a
// successful answer is checked, because arbitrary packages may well lack an id or a language.
void Strings(EFI_HII_HANDLE hii) {
  EFI_HII_STRING_PROTOCOL* s = &HiiStringInstance;
  CHAR8 languages[512];
  UINTN size = sizeof languages;
  if (s->GetLanguages(s, hii, languages, &size) != EFI_SUCCESS) return;
  std::string list(languages);
  size_t start = 0;
  bool first = true;
  // The list is split at semicolons. The last language ends at list.size(), which sets start one
  // past it and so ends the loop; empty entries are skipped.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string language = list.substr(start, end - start);
    start = end + 1;
    if (language.empty()) continue;
    // String ids start at 1, as 0 is no valid id; ids up to 79 are tried whether or not the list
    // defines them.
    for (EFI_STRING_ID id = 1; id < 80; ++id) {
      CHAR16 text[256];
      UINTN bytes = sizeof text;
      EFI_STATUS status = s->GetString(s, language.c_str(), hii, id, text, &bytes, nullptr);
      // The size counts bytes with the terminator: a three-character text reports 8, so text[3]
      // must be 0. Testing for at least 2 first keeps the index from wrapping.
      Expect(status != EFI_SUCCESS || (bytes % 2 == 0 && bytes >= 2 && text[bytes / 2 - 1] == 0),
             "GetString gives a NUL-terminated text of the size it reports");
    }
    // One edit and one addition per list, in the first language only. Either may be refused; the
    // caller's invariant check afterwards is what judges them.
    if (first) {
      (void)s->SetString(s, hii, 1, language.c_str(), u"fuzz", nullptr);
      EFI_STRING_ID id = 0;
      (void)s->NewString(s, hii, &id, language.c_str(), nullptr, u"new", nullptr);
      first = false;
    }
  }
}

bool PackageListInput(UINT8 mode, const uint8_t* data, size_t size) {
  if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return false;
  // The list is as long as the input says; its header must not claim more.
  uint8_t* list = PlaceImage(data, size, 8);
  UINT32 length = static_cast<UINT32>(size);
  // PackageLength follows the 16-byte GUID in the header. Setting it to the real size lets mutated
  // inputs get past the length check to the packages behind it, and the export below is compared
  // with this patched copy.
  std::memcpy(list + 16, &length, 4);
  EFI_HII_DATABASE_PROTOCOL* db = &HiiDatabaseInstance;
  EFI_HII_HANDLE hii = nullptr;
  EFI_STATUS status =
      db->NewPackageList(db, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list), nullptr, &hii);
  // Checked before the status is looked at, so a refused list must leave the database well formed
  // too.
  Expect(CheckHiiDatabaseInvariants() == nullptr, "the database stays well formed after NewPackageList");
  if (status != EFI_SUCCESS) return false;
  Bytes exported(size);
  UINTN exportSize = exported.size();
  // This has to come before Strings and the update, which change the registered list.
  Expect(db->ExportPackageLists(db, hii, &exportSize, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(exported.data())) ==
                 EFI_SUCCESS &&
             exportSize == size && std::memcmp(exported.data(), list, size) == 0,
         "an accepted list exports unchanged");
  Strings(hii);
  if (mode & 1) (void)db->UpdatePackageList(db, hii, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list));
  Expect(CheckHiiDatabaseInvariants() == nullptr, "the database stays well formed after string edits");
  Expect(db->RemovePackageList(db, hii) == EFI_SUCCESS, "an accepted list can be removed");
  UINTN left = 0;
  // With a zero-sized buffer, a remaining list would give EFI_BUFFER_TOO_SMALL instead. Removing
  // each accepted list keeps this true when one foundation serves several inputs.
  Expect(db->ListPackageLists(db, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &left, nullptr) == EFI_NOT_FOUND,
         "nothing stays registered after the removal");
  return true;
}

// Runs the text through both conversions, the second reading whatever the first left in the block.
// Either one succeeding counts as reached.
bool ConfigInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i < size && data[i] != 0; ++i) text += static_cast<char16_t>(data[i]);  // a NUL ends the string
  UINT8 block[64] = {};
  UINTN blockSize = sizeof block;
  const CHAR16* progress = nullptr;
  EFI_STATUS status = ConfigToBlockString(text.c_str(), block, &blockSize, &progress);
  // Progress points into text's own buffer, so text must stay unchanged from here on. The end
  // itself is allowed: there progress rests on the terminator.
  Expect(progress >= text.c_str() && progress <= text.c_str() + text.size(), "ConfigToBlock progress stays inside");
  bool read = status == EFI_SUCCESS;
  // A response with elements reports the largest index written; one with
  // none leaves the size alone.
  UINTN header = ConfigHeaderLength(text.c_str());
  // Elements are present if text goes on after the header or, without a header, if it starts with
  // an OFFSET. Only then is blockSize an index, at most 63 here; otherwise it is still 64 and the
  // check below would fail wrongly.
  bool elements = header > 0 ? header < text.size() : text.rfind(u"OFFSET=", 0) == 0;
  if (read && elements) Expect(blockSize < sizeof block, "a successful ConfigToBlock wrote inside the block");
  CHAR16* config = nullptr;
  status = BlockToConfigString(text.c_str(), block, sizeof block, &config, &progress);
  Expect(progress >= text.c_str() && progress <= text.c_str() + text.size(), "BlockToConfig progress stays inside");
  if (status == EFI_SUCCESS) {
    // What BlockToConfig wrote reads back into the same bytes.
    UINT8 again[64] = {};
    UINTN againSize = sizeof again;
    // From here progress points into config, not text, so it is not compared with text's bounds
    // again.
    Expect(ConfigToBlockString(config, again, &againSize, &progress) == EFI_SUCCESS, "BlockToConfig output reads back");
    FreeLibPool(config);
  }
  return read || status == EFI_SUCCESS;
}

}  // namespace

// The first byte picks the path: 0x80 sends the rest to ConfigInput, 0x01 registers it as a
// package list and updates it as well. InputDone runs whether or not the input was accepted, so
// refused inputs count towards the reboot.
int RunHiiInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  EnsureFoundation();
  EFI_HANDLE handle = nullptr;
  Expect(StartHiiServices(&handle) == EFI_SUCCESS, "the HII services start");
  UINT8 mode = data[0];
  bool reached = (mode & 0x80) ? ConfigInput(data + 1, size - 1) : PackageListInput(mode, data + 1, size - 1);
  InputDone();
  return reached ? 1 : 0;
}

std::vector<std::pair<std::string, Bytes>> StartingHiiInputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  auto add = [&](const std::string& name, UINT8 mode, const Bytes& bytes) {
    Bytes input = {mode};
    input.insert(input.end(), bytes.begin(), bytes.end());
    inputs.push_back({name, input});
  };
  // If the file cannot be opened the stream yields nothing, and the input is the mode byte alone,
  // which PackageListInput turns down as too short.
  std::ifstream in(FW_SANITIZE_HII_FILE, std::ios::binary);
  add("sanitize-list", 0, Bytes(std::istreambuf_iterator<char>(in), {}));
  std::vector<Bytes> packages;
  for (const char* language : {"en-US", "ru-RU", "zh-chs", "ja-JP"}) {
    std::ifstream source(std::string(FW_SOURCE_DIR) + "/drivers/recovery-notice/strings/RecoveryNotice." + language +
                         ".strings");
    std::string text((std::istreambuf_iterator<char>(source)), {});
    packages.push_back(hiipack::EncodeStringPackage(hiipack::ParseStringSource(text, language)));
  }
  EFI_GUID guid = {0xb4048392, 0x194c, 0x475f, {0xbf, 0xb5, 0x09, 0xb4, 0xbe, 0x1f, 0x67, 0x0b}};
  add("recovery-strings", 1, hiipack::BuildPackageList(guid, packages));
  // One string with a routing header, one of bare elements out of offset order, and one that asks
  // for a range without giving a VALUE.
  for (const char* request : {"GUID=000102030405060708090a0b0c0d0e0f&NAME=0041&PATH=7fff0400&OFFSET=0&WIDTH=4&VALUE=01020304",
                              "OFFSET=2&WIDTH=2&VALUE=abcd&OFFSET=0&WIDTH=1&VALUE=7",
                              "OFFSET=0&WIDTH=0000000000000010"}) {
    // Two inputs are already in the vector, so the names run from config-2 to config-4. The strlen
    // leaves out the terminator, which ConfigInput does not need.
    add(std::string("config-") + std::to_string(inputs.size()), 0x80,
        Bytes(request, request + std::strlen(request)));
  }
  return inputs;
}

}  // namespace fuzzinputs
