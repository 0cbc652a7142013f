// The globals of the event database and their start-of-boot state.
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/events/Timers.h"
#include "uefi/Guids.h"

// All guarded by EventLock. The queue heads are made empty by start-up
// (ResetEventServices, then step 13) before any event exists.
ListEntry NotifyQueues[kTplLevelCount] = {};
ListEntry GroupList = {&GroupList, &GroupList};
TplLock EventLock = MakeTplLock(TPL_HIGH_LEVEL);
EFI_EVENT IdleEvent = nullptr;
UINT32 DispatchingLevels = 0;

namespace {
// Idling needs no work of its own; the group members do it.
VOID EFIAPI IdleNotify(EFI_EVENT, VOID*) {}
}  // namespace

void InitializeNotifyQueues() {
  for (ListEntry& queue : NotifyQueues) InitializeList(&queue);
}

EFI_STATUS CreateIdleEvent() {
  return CreateEventCommon(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &IdleNotify, nullptr, &IdleEventGroup, &IdleEvent);
}

void ResetEventServices() {
  InitializeNotifyQueues();
  InitializeList(&GroupList);
  ResetGroupIndex();
  EventLock = MakeTplLock(TPL_HIGH_LEVEL);
  IdleEvent = nullptr;
  DispatchingLevels = 0;
  ResetArchProtocolPointers();
  ResetTimers();
}
