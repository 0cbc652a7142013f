// The foundation's notion of time: SystemTime advanced by the timer tick,
// and the list of armed timer events it fires.
#pragma once

#include "foundation/events/EventRecord.h"
#include "foundation/events/TimerHook.h"
#include "foundation/events/Tpl.h"

// Level of TimerLock and of the timer-check event: just below
// TPL_HIGH_LEVEL, so the tick (at TPL_HIGH_LEVEL) never waits for it.
inline constexpr EFI_TPL kTimerTpl = TPL_HIGH_LEVEL - 1;

// Time since start-up in 100 ns units; only OnTimerTick advances it.
// Guarded by SystemTimeLock (TPL_HIGH_LEVEL).
extern UINT64 SystemTime;
extern TplLock SystemTimeLock;
// Armed timer events through TimerLink, ascending DueTime, equal due times
// in arming order. The list and every event's DueTime and Period are
// guarded by TimerLock (level 30). Lock order: TimerLock, then
// SystemTimeLock.
extern ListEntry TimerList;
extern TplLock TimerLock;
// Signalled when the first listed timer is due; its notify function
// (RunDueTimers, level 30) fires the due ones.
extern EFI_EVENT TimerCheckEvent;

VOID EFIAPI RunDueTimers(EFI_EVENT event, VOID* context);

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16* WatchdogData);
EFI_STATUS EFIAPI Stall(UINTN Microseconds);

// Start-up (step 13): the timer-check event.
[[nodiscard]] EFI_STATUS CreateTimerCheckEvent();
// Start-up: time back to 0, no timer armed, locks released.
void ResetTimers();

// Debugging and tests: the armed timers on the debug output; and a
// consistency check that returns NULL when the list is sound, or a
// description of the first fault found.
void DumpTimerList();
const char* CheckTimerList();
