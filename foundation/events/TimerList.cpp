// SystemTime, the timer list, the tick and the timer checker.
#include "foundation/events/Event.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Timers.h"
#include "support/Debug.h"

UINT64 SystemTime = 0;
TplLock SystemTimeLock = MakeTplLock(TPL_HIGH_LEVEL);
ListEntry TimerList = {&TimerList, &TimerList};
TplLock TimerLock = MakeTplLock(kTimerTpl);
EFI_EVENT TimerCheckEvent = nullptr;

namespace {

EventRecord* TimerOfLink(ListEntry* link) {
  return LIST_RECORD(link, EventRecord, TimerLink);
}

EventRecord* FirstTimer() {
  return IsListEmpty(&TimerList) ? nullptr : TimerOfLink(TimerList.Forward);
}

// Due times are absolute and caller-chosen intervals are added to them: a
// sum past the end of time means "never", not a time near 0.
UINT64 SaturatingAdd(UINT64 a, UINT64 b) {
  return a > ~0ull - b ? ~0ull : a + b;
}

// Before the first listed event that is due later: equal due times keep
// their arming order. TimerLock held.
void InsertTimer(EventRecord& event) {
  ListEntry* link = TimerList.Forward;
  while (link != &TimerList && TimerOfLink(link)->DueTime <= event.DueTime) link = link->Forward;
  InsertTailList(link, &event.TimerLink);
}

UINT64 ReadSystemTime() {
  TplGuard guard(SystemTimeLock);
  return SystemTime;
}

}  // namespace

VOID EFIAPI OnTimerTick(UINT64 Duration) {
  LockAcquire(SystemTimeLock);
  SystemTime += Duration;
  // Read without TimerLock: this runs in the interrupt, above level 30,
  // and the head of a list being changed is either the old or the new one.
  EventRecord* first = FirstTimer();
  if (first != nullptr && SystemTime >= first->DueTime) (void)SignalEvent(TimerCheckEvent);
  // The release runs the checker once the level drops below 30.
  LockRelease(SystemTimeLock);
}

VOID EFIAPI RunDueTimers(EFI_EVENT, VOID*) {
  TplGuard guard(TimerLock);
  const UINT64 now = ReadSystemTime();
  // Basic algorithm: take due events off the head; a periodic one is put
  // back one period later, or at `now` when it fell behind, so it is met
  // again in this pass, finds itself still signalled and moves to
  // now + Period: a late periodic timer fires once, not once per period.
  for (EventRecord* event = FirstTimer(); event != nullptr && event->DueTime <= now; event = FirstTimer()) {
    RemoveEntryList(&event->TimerLink, /*clear=*/true);
    (void)SignalEvent(event);
    if (event->Period == 0) continue;
    event->DueTime = SaturatingAdd(event->DueTime, event->Period);
    if (now >= event->DueTime) {
      event->DueTime = now;
      (void)SignalEvent(TimerCheckEvent);
    }
    InsertTimer(*event);
  }
}

EFI_STATUS EFIAPI SetTimer(EFI_EVENT handle, EFI_TIMER_DELAY type, UINT64 triggerTime) {
  EventRecord* event = EventFromHandle(handle);
  if (event == nullptr || static_cast<UINT32>(type) > TimerRelative || (event->Type & EVT_TIMER) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A periodic timer without a period ticks with the timer interrupt. Asked
  // before TimerLock is taken: the protocol database lock lies below it.
  // Without a timer driver (or when it cannot say) the period stays 0 and
  // the event fires once, at once.
  if (type == TimerPeriodic && triggerTime == 0) {
    EFI_TIMER_ARCH_PROTOCOL* timer = TimerArch;
    UINT64 period = 0;
    if (timer != nullptr && !EFI_ERROR(timer->GetTimerPeriod(timer, &period))) triggerTime = period;
  }

  TplGuard guard(TimerLock);
  if (IsLinked(&event->TimerLink)) RemoveEntryList(&event->TimerLink, /*clear=*/true);
  event->DueTime = 0;
  event->Period = 0;
  if (type == TimerCancel) return EFI_SUCCESS;
  if (type == TimerPeriodic) event->Period = triggerTime;
  event->DueTime = SaturatingAdd(ReadSystemTime(), triggerTime);
  InsertTimer(*event);
  // Due now: fire at the next drop below level 30, not at the next tick.
  if (triggerTime == 0) (void)SignalEvent(TimerCheckEvent);
  return EFI_SUCCESS;
}

EFI_STATUS CreateTimerCheckEvent() {
  return CreateEventCommon(EVT_NOTIFY_SIGNAL, kTimerTpl, &RunDueTimers, nullptr, nullptr, &TimerCheckEvent);
}

void ResetTimers() {
  SystemTime = 0;
  SystemTimeLock = MakeTplLock(TPL_HIGH_LEVEL);
  InitializeList(&TimerList);
  TimerLock = MakeTplLock(kTimerTpl);
  TimerCheckEvent = nullptr;
}

void DumpTimerList() {
  DebugPrint(DEBUG_INFO, "timers at system time %lu:\n", SystemTime);
  for (ListEntry* link : ListRange{&TimerList}) {
    EventRecord* event = TimerOfLink(link);
    DebugPrint(DEBUG_INFO, "  event %p due %lu period %lu%a\n", event, event->DueTime, event->Period,
               event->Signalled != 0 ? " signalled" : "");
  }
}

const char* CheckTimerList() {
  UINT64 previous = 0;
  for (ListEntry* link = TimerList.Forward; link != &TimerList; link = link->Forward) {
    if (link->Forward == nullptr || link->Forward->Back != link) return "timer list links broken";
    EventRecord* event = TimerOfLink(link);
    if (event->Signature != kEventSignature) return "timer list holds a record that is not an event";
    if ((event->Type & EVT_TIMER) == 0) return "timer list holds an event without EVT_TIMER";
    if (event->DueTime < previous) return "timer list not in due-time order";
    previous = event->DueTime;
  }
  if (TimerList.Back->Forward != &TimerList) return "timer list tail does not close the list";
  if (TimerLock.State != LockState::Released) return "TimerLock held";
  if (SystemTimeLock.State != LockState::Released) return "SystemTimeLock held";
  return nullptr;
}
