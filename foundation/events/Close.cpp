// CloseEvent: the end of an event's life.
#include "foundation/events/Event.h"
#include "foundation/events/TimerHook.h"
#include "foundation/memory/Memory.h"

EFI_STATUS EFIAPI CloseEvent(EFI_EVENT handle) {
  EventRecord* event = EventFromHandle(handle);
  if (event == nullptr) return EFI_INVALID_PARAMETER;

  // An armed timer must leave the timer list before the record goes.
  if (event->Type & EVT_TIMER) (void)SetTimer(event, TimerCancel, 0);

  {
    TplGuard guard(EventLock);
    if (IsLinked(&event->RuntimeEntry.Link)) RemoveEntryList(&event->RuntimeEntry.Link, /*clear=*/true);
    if (IsLinked(&event->QueueLink)) {
      RemoveEntryList(&event->QueueLink, /*clear=*/true);
      // Keeps the mask meaning "this queue holds work".
      if (IsListEmpty(&NotifyQueues[event->NotifyTpl])) PendingTplMask &= ~(1ull << event->NotifyTpl);
    }
    if (IsLinked(&event->GroupLink)) RemoveEntryList(&event->GroupLink, /*clear=*/true);
    GroupIndexLeave(*event);
  }

  if (event->Flags & kEventProtocolNotify) DropEventNotifications(event);

  // A stale handle fails the signature check for as long as the memory is
  // not reused.
  event->Signature = 0;
  return FreePool(event);
}
