// The timer service the event services rely on to cancel a timer event
// that is being closed (implemented with the timer list).
#pragma once

#include "uefi/SystemTable.h"

EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 triggerTime);
