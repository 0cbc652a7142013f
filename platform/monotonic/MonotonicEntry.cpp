// The emulator's monotonic counter driver: the stand-in's start-up, then
// the machine-independent counter.
#include "platform/common/HostLink.h"
#include "platform/monotonic/MonotonicCounter.h"

extern "C" EFI_STATUS EFIAPI MonotonicCounterEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  return StartMonotonicCounter(systemTable);
}
