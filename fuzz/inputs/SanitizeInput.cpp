// The media-sanitize driver's readers of outside input: the configuration
// strings handed to its ExtractConfig/RouteConfig, and the package lists
// UpdateFormAtLabels rewrites.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "FoundationHost.h"
#include "FuzzInputs.h"
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/FormRewrite.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "uefi/Guids.h"
#include "uefi/Variable.h"

namespace fuzzinputs {
namespace {

using namespace sanitize;

// The handle whose device path the requests name.
const Bytes kFuzzPath = {0x04, 0x03, 0x14, 0x00, 0x5f, 0x2b, 0x5f, 0xc2, 0x82, 0x9a, 0x3b, 0x4e,
                         0x8a, 0xf9, 0xe6, 0x27, 0xe7, 0xab, 0x36, 0x73, 0x7f, 0xff, 0x04, 0x00};

// Nothing here writes to this block, so a present variable reads as all zeros.
UINT8 StoredRecord[kVarstoreSize];
// Set from the mode byte at the start of each configuration run, like ConfigBlockNeed, so no run
// depends on the one before it.
bool RecordPresent;
UINTN ConfigBlockNeed;

// Answers for whatever name and GUID are asked, with the usual two-step size protocol: a short or
// null buffer gets the needed size and EFI_BUFFER_TOO_SMALL, and a second call with enough room
// gets the data.
EFI_STATUS EFIAPI FuzzGetVariable(CHAR16*, EFI_GUID*, UINT32* attributes, UINTN* size, VOID* data) {
  if (!RecordPresent) return EFI_NOT_FOUND;
  if (attributes) *attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (*size < sizeof(StoredRecord) || data == nullptr) {
    *size = sizeof(StoredRecord);
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(data, StoredRecord, sizeof(StoredRecord));
  return EFI_SUCCESS;
}

// Accepts the write but stores nothing, so a later read in the same run still sees the state
// chosen by the mode byte.
EFI_STATUS EFIAPI FuzzSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN size, VOID* data) {
  Expect(size == 0 || data != nullptr, "SetVariable gets the block it was told about");
  return EFI_SUCCESS;
}

UINTN Length(const CHAR16* text) {
  UINTN n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Routing that answers like the real one without parsing: the request
// comes back with one value; a block is "too small" until it has the size
// the input chose.
EFI_STATUS EFIAPI FuzzBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING request, const UINT8* block,
                                    const UINTN blockSize, EFI_STRING* config, EFI_STRING* progress) {
  Expect(block != nullptr && blockSize == kVarstoreSize, "BlockToConfig gets the variable's block");
  UINTN n = Length(request);
  VOID* copy = nullptr;
  // The 10 extra characters are the nine of "&VALUE=00" and the terminator. The block comes from
  // the pool because the caller of BlockToConfig frees the returned string.
  if (AllocatePool(EfiBootServicesData, (n + 10) * sizeof(CHAR16), &copy) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(copy, request, n * sizeof(CHAR16));
  std::memcpy(static_cast<CHAR16*>(copy) + n, u"&VALUE=00", 10 * sizeof(CHAR16));
  *config = static_cast<EFI_STRING>(copy);
  *progress = request + n;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FuzzConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL*, const EFI_STRING response, UINT8* block,
                                    UINTN* blockSize, EFI_STRING* progress) {
  *progress = response + Length(response);
  // Reports the needed size for a null block as well as for a short one, but with different status
  // codes, so the driver's sizing call and its handling of a short block can both be reached. A
  // need of 0 accepts any non-null block.
  if (block == nullptr || *blockSize < ConfigBlockNeed) {
    *blockSize = ConfigBlockNeed;
    return block == nullptr ? EFI_INVALID_PARAMETER : EFI_DEVICE_ERROR;
  }
  std::memset(block, 0x5A, *blockSize);  // the whole block must be writable
  return EFI_SUCCESS;
}

// Only BlockToConfig and ConfigToBlock are filled in. A driver path that calls another member
// would jump through a null pointer, so such a path needs its own stub here.
EFI_HII_CONFIG_ROUTING_PROTOCOL FuzzRouting = {nullptr, nullptr, nullptr, FuzzBlockToConfig, FuzzConfigToBlock,
                                               nullptr};

// Points the driver's globals at the foundation's services and at the stubs above. It reads
// SystemTableCopy, so EnsureFoundation must have run. The assignments are repeated for each input,
// while the handle is installed only if it is not found.
void PrepareDriver() {
  EFI_BOOT_SERVICES* bs = SystemTableCopy->BootServices;
  Driver.BootServices = bs;
  Driver.RuntimeServices = SystemTableCopy->RuntimeServices;
  // This changes the runtime services table itself, not a private copy, so other users of the same
  // table get the stubs too.
  Driver.RuntimeServices->GetVariable = FuzzGetVariable;
  Driver.RuntimeServices->SetVariable = FuzzSetVariable;
  Driver.HiiConfigRouting = &FuzzRouting;
  // The path the requests name, once per foundation.
  EFI_DEVICE_PATH_PROTOCOL* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<UINT8*>(kFuzzPath.data()));
  EFI_HANDLE handle = nullptr;
  if (bs->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID), &remaining, &handle) == EFI_SUCCESS &&
      handle != nullptr) {
    return;
  }
  VOID* path = nullptr;
  // The protocol database keeps the pointer and not a copy, so the block is left allocated for as
  // long as the handle exists.
  Expect(AllocatePool(EfiBootServicesData, kFuzzPath.size(), &path) == EFI_SUCCESS, "pool for the path");
  std::memcpy(path, kFuzzPath.data(), kFuzzPath.size());
  handle = nullptr;
  Expect(bs->InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&EFI_DEVICE_PATH_PROTOCOL_GUID),
                                      EFI_NATIVE_INTERFACE, path) == EFI_SUCCESS,
         "the named handle is installed");
}

// Writes two lowercase digits per byte, high half first, in memory order: 0x5f becomes "5f". A
// GUID passed as bytes therefore shows its first fields in little-endian order.
std::u16string Hex(const UINT8* bytes, size_t n) {
  static const char16_t digits[] = u"0123456789abcdef";
  std::u16string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

// Builds what RunSanitizeConfigInput takes apart: the mode byte, then one byte per character. Only
// the low byte is kept, so the text must stay below 0x100.
Bytes ConfigInput(UINT8 mode, const std::u16string& text) {
  Bytes input = {mode};
  for (char16_t c : text) input.push_back(static_cast<UINT8>(c));
  return input;
}

}  // namespace

// Returns -1 for an empty input, otherwise the low byte of the driver's status: 0 for success, 14
// for EFI_NOT_FOUND.
int RunSanitizeConfigInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  EnsureFoundation();
  PrepareDriver();
  // Bit 0 picks RouteConfig over ExtractConfig, bit 1 makes the variable exist, and bits 2 and 3
  // choose the block size in steps of 100. Mode 9 is a route without a variable and with a need of
  // 200.
  UINT8 mode = data[0];
  RecordPresent = (mode & 2) != 0;
  ConfigBlockNeed = ((mode >> 2) & 3) * 100;
  // One character per byte, so a fuzzer edits the text directly; the copy
  // ends at its NUL and nothing past it may be read.
  std::u16string text;
  for (size_t i = 1; i < size && data[i] != 0; ++i) text += static_cast<char16_t>(data[i]);
  // The size is in bytes and includes the terminator, and the alignment of 2 suits CHAR16.
  auto* request = reinterpret_cast<CHAR16*>(
      PlaceImage(reinterpret_cast<const uint8_t*>(text.c_str()), (text.size() + 1) * sizeof(CHAR16), 2));
  EFI_HII_CONFIG_ACCESS_PROTOCOL access = {GenericExtractConfig, GenericRouteConfig, UnsupportedCallback};
  EFI_STRING progress = nullptr;
  EFI_STATUS status;
  if (mode & 1) {
    status = GenericRouteConfig(&access, request, &progress);
  } else {
    EFI_STRING results = nullptr;
    status = GenericExtractConfig(&access, request, &progress, &results);
    // On success the results string belongs to the caller, so it is freed here before the pool is
    // checked. After an error it is not touched.
    Expect(EFI_ERROR(status) || results != nullptr, "a successful ExtractConfig gives results");
    if (!EFI_ERROR(status)) (void)FreePool(results);
  }
  // Also catches a Progress that was never set, as null lies below the request. Pointing at the
  // terminator is allowed and means the whole string was consumed.
  Expect(progress >= request && progress <= request + text.size(), "Progress points into the request");
  const char* fault = CheckPoolInvariants();
  if (fault != nullptr) Expect(false, fault);
  InputDone();
  return static_cast<int>(status & 0xFF);
}

// Returns whether the rewrite was accepted. Bit 0 of the mode byte chooses the form and its
// labels, bit 1 leaves out the end label, and the bytes after it are the package list.
bool RunSanitizeFormsInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  UINT8 mode = data[0];
  UINT16 formId = (mode & 1) ? kDeviceListForm : kDeviceForm;
  // The start block is the label followed by two opcodes of 8 and 7 bytes. The array size must
  // match the body below, because sizeof(start) is also the length handed to the rewrite and
  // searched for afterwards.
  UINT8 start[kLabelLength + 8 + 7], end[kLabelLength];
  UINT8 startLabel[kLabelLength];
  EncodeLabel(startLabel, formId == kDeviceListForm ? kDeviceListStartLabel : kDeviceFormStartLabel);
  EncodeLabel(end, formId == kDeviceListForm ? kDeviceListEndLabel : kDeviceFormEndLabel);
  std::memcpy(start, startLabel, kLabelLength);
  const UINT8 body[] = {0x03, 8, 5, 0, 6, 0, 0x48, 0, 0x02, 7, 41, 0, 41, 0, 0};
  std::memcpy(start + kLabelLength, body, sizeof(body));
  FormRewrite request = {formId, start, sizeof(start), (mode & 2) ? nullptr : end, (mode & 2) ? 0 : sizeof(end)};

  const uint8_t* list = PlaceImage(data + 1, size - 1, 8);
  // The most the result may need: the whole old list plus the whole start block.
  UINTN room = (size - 1) + sizeof(start);
  Bytes out(room);
  UINTN outSize = 0;
  bool updated = RewritePackageList(list, size - 1, request, out.data(), room, &outSize);
  // A refused list is a normal outcome for arbitrary bytes, so nothing in the output is examined.
  if (!updated) {
    InputDone();
    return false;
  }
  Expect(outSize <= room, "the rewritten list fits the room promised");
  // The length field follows the 16-byte GUID of the list header. It is copied out because a byte
  // buffer promises no alignment for a UINT32.
  UINT32 declared;
  std::memcpy(&declared, out.data() + 16, 4);
  Expect(declared == outSize, "the list header carries the new length");
  size_t at = kPackageListHeaderSize;
  bool found = false;
  while (at + 4 <= outSize) {
    UINT32 length = HiiPackageLength(out.data() + at);
    // A length below the 4-byte package header could keep the walk from advancing, and one beyond
    // the rest would lead the search out of the list. After the break, found alone decides.
    if (length < 4 || length > outSize - at) break;
    if (HiiPackageType(out.data() + at) == EFI_HII_PACKAGE_FORMS) {
      // Compares at every byte offset, without parsing opcodes, and the bound keeps each
      // comparison inside this package.
      for (size_t i = at; i + sizeof(start) <= at + length && !found; ++i) {
        found = std::memcmp(out.data() + i, start, sizeof(start)) == 0;
      }
    }
    at += length;
  }
  Expect(found, "the new opcodes follow the start label inside a forms package");
  InputDone();  // releases the placed copy
  return true;
}

std::vector<std::pair<std::string, Bytes>> StartingSanitizeConfigs() {
  std::u16string name;
  for (const CHAR16* c = kVarstoreName; *c; ++c) {
    // Names are written high byte first, four digits per character, so 'A' becomes "0041". Passing
    // the CHAR16 memory straight to Hex would swap the two halves.
    const UINT8 pair[2] = {static_cast<UINT8>(*c >> 8), static_cast<UINT8>(*c)};
    name += Hex(pair, 2);
  }
  std::u16string header = u"GUID=" + Hex(reinterpret_cast<const UINT8*>(&kVarstoreGuid), 16) + u"&NAME=" + name +
                          u"&PATH=" + Hex(kFuzzPath.data(), kFuzzPath.size());
  const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // 37 is "GUID=" plus 32 digits, so the rest starts at "&NAME=" and only the GUID differs from
  // the good header.
  std::u16string foreign = u"GUID=" + Hex(reinterpret_cast<const UINT8*>(&other), 16) + header.substr(37);
  // The first argument is the mode byte: 2 extracts with a variable present, 0 without one, 1 | (2
  // << 2) routes without one and needs 200 bytes, and 3 | (1 << 2) routes with one and needs 100.
  // The last entry ends 17 characters into the name.
  return {
      {"extract-header-only", ConfigInput(2, header)},
      {"extract-offset", ConfigInput(2, header + u"&OFFSET=0&WIDTH=c1")},
      {"extract-no-variable", ConfigInput(0, header)},
      {"extract-foreign", ConfigInput(2, foreign)},
      {"extract-bad-element", ConfigInput(2, header + u"&LABEL=1")},
      {"route-new-variable", ConfigInput(1 | (2 << 2), header + u"&OFFSET=0&WIDTH=1&VALUE=01")},
      {"route-existing", ConfigInput(3 | (1 << 2), header + u"&OFFSET=21&WIDTH=1&VALUE=05")},
      {"route-no-amp", ConfigInput(3, header.substr(0, 60))},
  };
}

std::vector<std::pair<std::string, Bytes>> StartingSanitizeForms() {
  std::ifstream in(FW_SANITIZE_HII_FILE, std::ios::binary);
  Bytes list((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::pair<std::string, Bytes>> inputs;
  // The four values cover both forms, each with and without an end label.
  for (UINT8 mode = 0; mode < 4; ++mode) {
    Bytes input = {mode};
    input.insert(input.end(), list.begin(), list.end());
    inputs.push_back({"sanitize-list-" + std::to_string(mode), input});
  }
  // The list cut inside its forms package.
  Bytes cut = {0};
  // Takes at most 200 bytes, and the min keeps the end iterator within a shorter list.
  cut.insert(cut.end(), list.begin(), list.begin() + std::min<size_t>(list.size(), 200));
  inputs.push_back({"cut-in-forms", cut});
  return inputs;
}

}  // namespace fuzzinputs
