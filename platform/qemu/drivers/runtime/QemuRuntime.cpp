// The q35 runtime architectural protocol (a runtime driver): the record the
// foundation fills with runtime images and events, SetVirtualAddressMap
// and ConvertPointer (platform/runtime/VirtualMap.h).
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/runtime/VirtualMap.h"
#include "support/Debug.h"

extern "C" EFI_STATUS EFIAPI QemuRuntimeEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  const EFI_STATUS status = StartRuntimeArch(systemTable);
  DebugPrint(DEBUG_INFO, "q35 runtime: image and event lists, SetVirtualAddressMap and ConvertPointer: %r\n", status);
  return status;
}
