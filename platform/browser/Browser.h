// Form browser stand-in: EFI_FORM_BROWSER2_PROTOCOL over the HII database.
// SendForm parses the IFR of a formset (exported from the database, again
// after every callback, since drivers update their forms), renders the
// current form as text, follows references, hides what suppress-if and
// disable-if conditions exclude, calls the driver's Callback, and keeps
// question values in per-varstore buffers that it loads through
// ExtractConfig and saves through RouteConfig (F10). Callback hears
// CHANGING/CHANGED for each change, FORM_OPEN/FORM_CLOSE as forms open and
// close, and SUBMITTED after a save.
//
// Keys: Up/Down move between items; Enter follows a reference, runs an
// action, toggles a checkbox, moves a one-of to its next option, or starts
// typing into a string or password (Enter ends, Esc cancels);
// Right/'+' and Left/'-' step a one-of or numeric value; F9 loads the
// defaults (the IFR's, or the driver's through DEFAULT_STANDARD); F10 saves; Esc
// goes back a form and, on the first form, leaves the browser. Keys come
// from the scripted queue first, then from the console; with neither, the
// browser leaves as if Esc had been pressed.
#pragma once

#include "uefi/protocol/FormBrowser2.h"
#include "uefi/protocol/SimpleTextIn.h"

extern EFI_FORM_BROWSER2_PROTOCOL FormBrowserInstance;

typedef void (*BrowserTextSink)(const CHAR16* screen, VOID* context);

// Installs the protocol on a new handle. Each rendered screen goes to
// `sink` (NULL: cleared and written to ConOut).
[[nodiscard]] EFI_STATUS StartFormBrowser(BrowserTextSink sink, VOID* context);
extern "C" EFI_STATUS EFIAPI FormBrowserEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Key scripts: blank-separated names "up down left right enter esc f9 f10 +
// - space backspace", or "text:abc" for typed characters. Parses into
// `keys` (at most `capacity`); EFI_INVALID_PARAMETER names no key.
[[nodiscard]] EFI_STATUS ParseKeyScript(const CHAR8* script, EFI_INPUT_KEY* keys, UINTN capacity, UINTN* count);
[[nodiscard]] EFI_STATUS QueueBrowserKeys(const CHAR8* script);
void ClearBrowserKeys();

// The setup front end: installs PageBuildTrigger (so drivers build their
// pages), then shows the formset `formSetGuid` of whichever package list
// carries it. EFI_NOT_FOUND when none does.
[[nodiscard]] EFI_STATUS ShowSetupFormSet(const EFI_GUID* formSetGuid);

// The setup front end as a service of the browser image, for a boot
// manager image: installed with the browser protocol.
inline constexpr EFI_GUID SetupFrontEndProtocolGuid = {
    0x4e2b7c90, 0x1d5a, 0x4f36, {0x9b, 0x8e, 0x27, 0xc4, 0x60, 0xf1, 0x3a, 0xd5}};
struct SetupFrontEndProtocol {
  UINT64 Revision;  // 1
  EFI_STATUS(EFIAPI* ShowFormSet)(const EFI_GUID* FormSetGuid);
};
extern SetupFrontEndProtocol SetupFrontEndInstance;

// The last screen rendered (NUL-terminated; empty before the first).
const CHAR16* BrowserScreen();
// Screens rendered since start-up.
UINTN BrowserScreenCount();
