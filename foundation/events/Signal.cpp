// SignalEvent, CheckEvent and WaitForEvent.
#include "foundation/events/Event.h"

EFI_STATUS EFIAPI SignalEvent(EFI_EVENT handle) {
  EventRecord* event = EventFromHandle(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;

  LockAcquire(EventLock);
  if (event->Signalled == 0) {
    event->Signalled = 1;
    if (IsSignalType(*event)) {
      if (HasGroup(*event)) {
        // SignalGroup takes the lock itself.
        LockRelease(EventLock);
        SignalGroup(event->EventGroup);
        LockAcquire(EventLock);
      } else {
        QueueNotify(*event);
      }
    }
  }
  // Releasing runs whatever the caller's level now permits.
  LockRelease(EventLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CheckEvent(EFI_EVENT handle) {
  EventRecord* event = EventFromHandle(handle);
  if (event == nullptr || IsSignalType(*event)) return EFI_INVALID_PARAMETER;

  EFI_STATUS result = EFI_NOT_READY;
  if (event->Signalled == 0 && IsWaitType(*event)) {
    // The release runs the notify function at once when its level is above
    // the caller's; that function normally signals the event.
    TplGuard guard(EventLock);
    if (event->Signalled == 0) QueueNotify(*event);
  }
  if (event->Signalled != 0) {
    TplGuard guard(EventLock);
    if (event->Signalled != 0) {
      event->Signalled = 0;
      result = EFI_SUCCESS;
    }
  }
  return result;
}

EFI_STATUS EFIAPI WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index) {
  if (ActiveTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (numberOfEvents == 0 || events == nullptr) return EFI_INVALID_PARAMETER;
  for (;;) {
    for (UINTN i = 0; i < numberOfEvents; ++i) {
      EFI_STATUS status = CheckEvent(events[i]);
      if (status == EFI_NOT_READY) continue;
      if (index != nullptr) *index = i;
      return status;
    }
    (void)SignalEvent(IdleEvent);
  }
}
