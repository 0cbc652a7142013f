// The q35 variable services (a runtime driver): the machine-independent
// store (platform/variables) in runtime data, kept in memory only: this
// machine has no variable flash yet, so every variable is gone at the next
// boot. At runtime the store answers for variables with runtime access and
// moves its pointers at SetVirtualAddressMap.
#include "platform/common/RuntimeDriver.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/variables/Variables.h"
#include "support/Debug.h"

extern "C" EFI_STATUS EFIAPI QemuVariablesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  EFI_STATUS status = TrackRuntimeTransitions(&ConvertVariableStore);
  if (!EFI_ERROR(status)) status = InstallVariableServices(EfiRuntimeServicesData);
  DebugPrint(DEBUG_INFO, "q35 variables: in memory, %lu KiB, at most %lu bytes a variable: %r\n",
             static_cast<UINT64>(kVariableStoreBytes / 1024), static_cast<UINT64>(kMaxVariableBytes), status);
  return status;
}
