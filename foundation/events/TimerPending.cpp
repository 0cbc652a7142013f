// Timers are not built yet: no timer can be armed, so there is nothing to
// cancel, and a tick has no timer to run. Replaced by the timer list
// implementation.
#include "foundation/events/TimerHook.h"

EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  return EFI_NOT_AVAILABLE_YET;
}

VOID EFIAPI OnTimerTick(UINT64) {}
