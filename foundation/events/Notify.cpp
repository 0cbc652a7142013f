// Queueing and dispatch of notify functions.
#include "foundation/events/Event.h"

void QueueNotify(EventRecord& event) {
  if (IsLinked(&event.QueueLink)) RemoveEntryList(&event.QueueLink);
  InsertTailList(&NotifyQueues[event.NotifyTpl], &event.QueueLink);
  PendingTplMask |= 1ull << event.NotifyTpl;
}

// The group's own member list holds exactly the events the walk of
// GroupList would pick, in the same order (GroupIndex.cpp); no notify
// function runs before the lock is released, so neither can change.
void SignalGroup(const EFI_GUID& group) {
  TplGuard guard(EventLock);
  if (ListEntry* members = GroupIndexMembers(group)) {
    for (ListEntry* link : ListRange{members}) QueueNotify(*LIST_RECORD(link, EventRecord, MemberLink));
    return;
  }
  if (GroupIndexOverflowed) ForEachGroupMemberByWalk(group, [](EventRecord& event) { QueueNotify(event); });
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
    // Read under the lock: the release enables interrupts, and a notify
    // they run may close this event and free its record before the call.
    EFI_EVENT_NOTIFY function = event->NotifyFunction;
    VOID* context = event->NotifyContext;
    LockRelease(EventLock);
    function(event, context);
    LockAcquire(EventLock);
  }
  PendingTplMask &= ~(1ull << tpl);
  DispatchingLevels &= ~(1u << tpl);
  LockRelease(EventLock);
}
