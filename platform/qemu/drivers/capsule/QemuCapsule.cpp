// The q35 capsule architectural protocol (a runtime driver): this machine
// takes no capsules; both services answer EFI_UNSUPPORTED.
#include "platform/capsule/CapsuleArch.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Debug.h"

extern "C" EFI_STATUS EFIAPI QemuCapsuleEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  const EFI_STATUS status = StartCapsuleServices(systemTable);
  DebugPrint(DEBUG_INFO, "q35 capsules: none taken, UpdateCapsule answers Unsupported: %r\n", status);
  return status;
}
