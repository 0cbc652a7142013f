// The q35 watchdog timer architectural protocol: the machine-independent
// watchdog (platform/watchdog) on a timer event of the 8254-driven timer;
// its expiry resets through the q35 reset driver's ResetSystem.
#include "platform/qemu/drivers/DriverStart.h"
#include "platform/watchdog/Watchdog.h"
#include "support/Debug.h"

extern "C" EFI_STATUS EFIAPI QemuWatchdogEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  QemuDriverStart(imageHandle, systemTable);
  const EFI_STATUS status = StartWatchdogTimer();
  DebugPrint(DEBUG_INFO, "q35 watchdog: a timer event; on expiry the handler, a status code, a cold reset: %r\n",
             status);
  return status;
}
