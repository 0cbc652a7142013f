// The q35 monotonic counter (a runtime driver: GetNextHighMonotonicCount is
// a runtime service): the machine-independent counter, whose high half
// starts at 1 each boot (no non-volatile store behind it yet).
#include "platform/common/RuntimeDriver.h"
#include "platform/monotonic/MonotonicCounter.h"
#include "platform/qemu/drivers/DriverStart.h"
#include "support/Debug.h"

extern "C" EFI_STATUS EFIAPI QemuMonotonicEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  EFI_STATUS status = TrackRuntimeTransitions(nullptr);
  if (!EFI_ERROR(status)) status = StartMonotonicCounter(systemTable);
  DebugPrint(DEBUG_INFO, "q35 monotonic counter: high half from 1, CalculateCrc32: %r\n", status);
  return status;
}
