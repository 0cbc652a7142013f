// A test application for the q35 machine, started by the BDS as a boot
// option from the flash volume: says hello through ConOut, reads the time,
// and returns a status of its own so the BDS's report can be checked.
#include "support/Library.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/SimpleTextOut.h"

inline constexpr EFI_STATUS kHelloStatus = EFI_ABORTED;

extern "C" EFI_STATUS EFIAPI HelloAppEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  LibrarySetGlobals(imageHandle, systemTable);
  if (systemTable->ConOut == nullptr) return EFI_NOT_READY;
  systemTable->ConOut->OutputString(systemTable->ConOut, const_cast<CHAR16*>(u"hello app: started by the BDS\r\n"));
  EFI_TIME now;
  if (!EFI_ERROR(systemTable->RuntimeServices->GetTime(&now, nullptr)) && now.Year >= 2000) {
    systemTable->ConOut->OutputString(systemTable->ConOut, const_cast<CHAR16*>(u"hello app: GetTime answers\r\n"));
  }
  return kHelloStatus;
}
