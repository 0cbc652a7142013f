// The emulator's watchdog driver: the stand-in's start-up, then the
// machine-independent watchdog (its reset ends the run with status 1).
#include "platform/common/HostLink.h"
#include "platform/watchdog/Watchdog.h"

extern "C" EFI_STATUS EFIAPI WatchdogArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  return StartWatchdogTimer();
}
