// The timer services other subsystems rely on: the event services cancel a
// timer event that is being closed, and the architectural-protocol tracking
// hands the timer tick handler to the timer driver (both implemented with
// the timer list).
#pragma once

#include "uefi/SystemTable.h"

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);

// The timer driver's notify function: Duration is the time since the last
// tick, in 100 ns units.
VOID EFIAPI OnTimerTick(UINT64 Duration);
