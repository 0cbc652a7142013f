// Queueing and dispatch of notify functions.
#include "foundation/events/Event.h"

void QueueNotify(EventRecord& event) {
  if (IsLinked(&event.QueueLink)) RemoveEntryList(&event.QueueLink);
  InsertTailList(&NotifyQueues[event.NotifyTpl], &event.QueueLink);
  PendingTplMask |= 1ull << event.NotifyTpl;
}

void SignalGroup(const EFI_GUID& group) {
  TplGuard guard(EventLock);
  for (ListEntry* link : ListRange{&GroupList}) {
    EventRecord* event = LIST_RECORD(link, EventRecord, GroupLink);
    if (HasGroup(*event) && GuidEqual(event->EventGroup, group)) QueueNotify(*event);
  }
}

// Runs with ActiveTpl at `tpl`. The lock is dropped around each notify
// function, so work it queues at a higher level runs as soon as it
// releases the lock (LockRelease restores to `tpl`), before the next
// function of this level.
void DispatchEventNotifies(EFI_TPL tpl) {
  ListEntry& queue = NotifyQueues[tpl];
  LockAcquire(EventLock);
  DispatchingLevels |= 1u << tpl;
  while (!IsListEmpty(&queue)) {
    EventRecord* event = LIST_RECORD(queue.Forward, EventRecord, QueueLink);
    RemoveEntryList(&event->QueueLink, /*clear=*/true);
    // Wait events keep their signalled state; only CheckEvent consumes it.
    if (IsSignalType(*event)) event->Signalled = 0;
    LockRelease(EventLock);
    event->NotifyFunction(event, event->NotifyContext);
    LockAcquire(EventLock);
  }
  PendingTplMask &= ~(1ull << tpl);
  DispatchingLevels &= ~(1u << tpl);
  LockRelease(EventLock);
}
