// The q35 security and security2 architectural protocols: this machine
// verifies no signatures yet, so every file is allowed.
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/security/SecurityArch.h"
#include "support/Debug.h"

extern "C" EFI_STATUS EFIAPI QemuSecurityEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  const EFI_STATUS status = StartSecurityArch(nullptr, 0);
  DebugPrint(DEBUG_INFO, "q35 security: no signatures checked, every file allowed: %r\n", status);
  return status;
}
