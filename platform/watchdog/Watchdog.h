// The watchdog timer architectural protocol on a timer event: the
// machine-independent part, which the emulator's and the q35 machine's
// entry points start. On expiry the registered handler (if any) runs, the
// expiry is reported as an error code and the machine is reset through
// ResetSystem with EFI_TIMEOUT.
#pragma once

#include "uefi/SystemTable.h"

[[nodiscard]] EFI_STATUS StartWatchdogTimer();
