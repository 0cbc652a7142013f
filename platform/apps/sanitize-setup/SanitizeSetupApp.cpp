// sanitize-setup.efi: the Media Sanitization page through the form
// browser's setup front end, as a boot option — what the host boot manager
// does for --setup, for a machine whose boot manager only starts the
// applications it finds (the q35 BDS). Keys come from the console; leaving
// the browser (Esc on its first page) ends the application.
#include "drivers/media-sanitize/SanitizeSetup.h"
#include "platform/browser/Browser.h"
#include "support/Library.h"
#include "uefi/protocol/SimpleTextOut.h"

namespace {

void Say(const CHAR16* text) {
  if (LibSystemTable->ConOut != nullptr) {
    (void)LibSystemTable->ConOut->OutputString(LibSystemTable->ConOut, const_cast<CHAR16*>(text));
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SanitizeSetupEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  LibrarySetGlobals(ImageHandle, SystemTable);
  EFI_GUID frontEndGuid = SetupFrontEndProtocolGuid;
  SetupFrontEndProtocol* frontEnd = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&frontEndGuid, nullptr, reinterpret_cast<VOID**>(&frontEnd)))) {
    Say(u"sanitize-setup: no form browser with a setup front end was dispatched\r\n");
    return EFI_NOT_FOUND;
  }
  Say(u"sanitize-setup: the Media Sanitization page follows\r\n");
  const EFI_STATUS status = frontEnd->ShowFormSet(&sanitize::kFormsetGuid);
  if (status == EFI_NOT_FOUND) Say(u"sanitize-setup: no driver published the Media Sanitization page\r\n");
  if (!EFI_ERROR(status)) Say(u"sanitize-setup: left the form browser\r\n");
  return status;
}
