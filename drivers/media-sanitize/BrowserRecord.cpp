// The form browser's current SanitizeSetup values, moved through
// BrowserCallback as configuration strings and converted by the config
// routing service.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/Text.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace sanitize {
namespace {

// The browser's results carry no routing header; this fixed one makes them
// a complete configuration string for ConfigToBlock and BlockToConfig. Its
// path is a lone end-of-path node, so a router that checks the header's
// device path accepts it too.
constexpr CHAR16 kFixedHeader[] = u"GUID=00000000000000000000000000000000&NAME=0000&PATH=7fff0400&";
constexpr UINTN kFixedHeaderChars = sizeof(kFixedHeader) / sizeof(CHAR16) - 1;
static_assert(kFixedHeaderChars == 62);

EFI_STATUS LocateBrowser() {
  if (Driver.FormBrowser != nullptr && Driver.BrowserRouting != nullptr) return EFI_SUCCESS;
  VOID* browser = nullptr;
  VOID* routing = nullptr;
  EFI_BOOT_SERVICES* bs = Driver.BootServices;
  if (EFI_ERROR(bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_FORM_BROWSER2_PROTOCOL_GUID), nullptr, &browser)) ||
      EFI_ERROR(bs->LocateProtocol(const_cast<EFI_GUID*>(&EFI_HII_CONFIG_ROUTING_PROTOCOL_GUID), nullptr, &routing))) {
    return EFI_NOT_FOUND;
  }
  Driver.FormBrowser = static_cast<EFI_FORM_BROWSER2_PROTOCOL*>(browser);
  Driver.BrowserRouting = static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL*>(routing);
  return EFI_SUCCESS;
}

// The fixed header followed by the browser's results, as a new pool string.
EFI_STATUS RetrieveResults(CHAR16** results) {
  EFI_STATUS status = LocateBrowser();
  if (EFI_ERROR(status)) return status;
  EFI_FORM_BROWSER2_PROTOCOL* browser = Driver.FormBrowser;
  UINTN size = 0;
  status = browser->BrowserCallback(browser, &size, nullptr, TRUE, &kVarstoreGuid, kVarstoreName);
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  UINTN total = size + kFixedHeaderChars * sizeof(CHAR16) + sizeof(CHAR16);
  auto* buffer = static_cast<CHAR16*>(AllocateZeroedPool(EfiBootServicesData, total));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMemory(buffer, kFixedHeader, kFixedHeaderChars * sizeof(CHAR16));
  status = browser->BrowserCallback(browser, &size, buffer + kFixedHeaderChars, TRUE, &kVarstoreGuid, kVarstoreName);
  if (EFI_ERROR(status)) {
    FreeLibPool(buffer);
    return status;
  }
  // Either form of the results ("OFFSET=…" or "&OFFSET=…") follows the header.
  CHAR16* elements = buffer + kFixedHeaderChars;
  if (elements[0] == u'&') CopyMemory(elements, elements + 1, StrSize16(elements + 1));
  *results = buffer;
  return EFI_SUCCESS;
}

// Removes every "&VALUE=…" element, turning a response into a request.
void DropValues(CHAR16* text) {
  CHAR16* out = text;
  for (const CHAR16* in = text; *in != 0;) {
    if (StartsWith16(in, "&VALUE=")) {
      ++in;
      while (*in != 0 && *in != u'&') ++in;
      continue;
    }
    *out++ = *in++;
  }
  *out = 0;
}

}  // namespace

EFI_STATUS ReadBrowserRecord(SanitizeVarstore* record) {
  CHAR16* results = nullptr;
  EFI_STATUS status = RetrieveResults(&results);
  if (EFI_ERROR(status)) return status;
  UINTN size = kVarstoreSize;
  EFI_STRING progress = nullptr;
  status = Driver.BrowserRouting->ConfigToBlock(Driver.BrowserRouting, results, reinterpret_cast<UINT8*>(record), &size,
                                                &progress);
  FreeLibPool(results);
  return status;
}

EFI_STATUS WriteBrowserRecord(const SanitizeVarstore* record) {
  CHAR16* request = nullptr;
  EFI_STATUS status = RetrieveResults(&request);
  if (EFI_ERROR(status)) return status;
  DropValues(request);
  EFI_STRING config = nullptr;
  EFI_STRING progress = nullptr;
  status = Driver.BrowserRouting->BlockToConfig(Driver.BrowserRouting, request,
                                                reinterpret_cast<const UINT8*>(record), kVarstoreSize, &config,
                                                &progress);
  FreeLibPool(request);
  if (EFI_ERROR(status)) return status;
  // The browser takes the elements without the routing header we added.
  CHAR16* elements = config;
  if (StrLen16(config) >= kFixedHeaderChars) elements = config + kFixedHeaderChars;
  UINTN size = StrSize16(elements);
  status = Driver.FormBrowser->BrowserCallback(Driver.FormBrowser, &size, elements, FALSE, &kVarstoreGuid,
                                               kVarstoreName);
  FreeLibPool(config);
  return status;
}

}  // namespace sanitize
