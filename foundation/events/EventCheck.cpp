// Dump and consistency check of the event database, for debugging and for
// tests that check it after every step.
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "support/Debug.h"

namespace {

// Far more events than any boot creates: a longer walk means a cycle that
// does not pass through the head.
constexpr UINTN kWalkLimit = 1u << 20;

// NULL when every link of the list points back at its neighbour and the
// walk returns to the head.
const char* CheckLinks(ListEntry* head) {
  // Every link is checked before it is followed. An empty list passes on the first step, because
  // the head's Forward is the head itself.
  UINTN steps = 0;
  for (ListEntry* link = head;; link = link->Forward) {
    if (link->Forward == nullptr || link->Back == nullptr) return "a list link is NULL";
    if (link->Forward->Back != link) return "a forward link's back pointer does not point back";
    if (++steps > kWalkLimit) return "a list does not return to its head";
    if (link->Forward == head) return nullptr;
  }
}

const char* CheckQueues() {
  for (UINTN level = 0; level < kTplLevelCount; ++level) {
    ListEntry* queue = &NotifyQueues[level];
    if (const char* fault = CheckLinks(queue)) return fault;
    // The mask bit number is the level: an event queued at level 8 needs bit 8, mask value 0x100.
    bool pending = (PendingTplMask >> level) & 1;
    bool draining = (DispatchingLevels >> level) & 1;
    if (!IsListEmpty(queue) && !pending) return "a notify queue holds events but its PendingTplMask bit is clear";
    // RestoreTPL leaves the bit set until the queue has run empty, so an empty queue with its bit
    // set is legal while that level is being drained.
    if (IsListEmpty(queue) && pending && !draining) return "a PendingTplMask bit is set for an empty notify queue";
    for (ListEntry* link : ListRange{queue}) {
      EventRecord* event = LIST_RECORD(link, EventRecord, QueueLink);
      if (event->Signature != kEventSignature) return "a queued event has a bad signature";
      // CloseEvent uses NotifyTpl to pick the queue and mask bit it updates, so an event queued
      // elsewhere would make it clear the bit of the wrong level.
      if (event->NotifyTpl != level) return "an event is queued at a level other than its NotifyTpl";
      if (!IsSignalType(*event) && !IsWaitType(*event)) return "an event without notification is queued";
    }
  }
  if (PendingTplMask >> kTplLevelCount) return "PendingTplMask has a bit above level 31";
  return nullptr;
}

const char* CheckGroupList() {
  if (const char* fault = CheckLinks(&GroupList)) return fault;
  for (ListEntry* link : ListRange{&GroupList}) {
    EventRecord* event = LIST_RECORD(link, EventRecord, GroupLink);
    if (event->Signature != kEventSignature) return "an event on GroupList has a bad signature";
    if (!IsSignalType(*event)) return "an event on GroupList is not a signal-type event";
  }
  return nullptr;
}

// Every member list holds exactly its group's events of GroupList, in the
// same order; an event of a group without a slot only when every slot is
// taken.
const char* CheckGroupIndex() {
  for (GroupIndexSlot& slot : GroupIndexSlots) {
    if (!slot.InUse) continue;
    if (const char* fault = CheckLinks(&slot.Members)) return fault;
    // This cursor moves through the member list in step with the walk over GroupList. If the walk
    // finds two events and the member list holds one, the second visit meets the head and reports
    // a difference; if the member list is longer, the cursor has not reached the head when the
    // walk ends.
    ListEntry* member = slot.Members.Forward;
    const char* fault = nullptr;
    ForEachGroupMemberByWalk(slot.Group, [&](EventRecord& event) {
      // The walk cannot be stopped from inside the visitor, so visits after the first fault do
      // nothing and the cursor stays put.
      if (fault != nullptr) return;
      if (member == &slot.Members || member != &event.MemberLink) fault = "a group's member list differs from GroupList";
      member = member->Forward;
    });
    if (fault != nullptr) return fault;
    if (member != &slot.Members) return "a group's member list holds an event not on GroupList";
  }
  // The first loop sees only groups that have a slot; this one starts from the events and finds
  // those that the index missed. GroupIndexMembers may also update the remembered last lookup, so
  // the check is not purely a read.
  for (ListEntry* link : ListRange{&GroupList}) {
    EventRecord* event = LIST_RECORD(link, EventRecord, GroupLink);
    if (!HasGroup(*event)) {
      if (IsLinked(&event->MemberLink)) return "an event without a group is on a member list";
    } else if (GroupIndexMembers(event->EventGroup) == nullptr && !GroupIndexOverflowed) {
      return "a group with members has no slot in the group index";
    }
  }
  return nullptr;
}

const char* CheckRuntimeList() {
  // Follows RuntimeArch, so the list checked is that of the protocol in use, built-in or not.
  ListEntry* head = &RuntimeArch->EventHead;
  if (const char* fault = CheckLinks(head)) return fault;
  for (ListEntry* link : ListRange{head}) {
    auto* entry = LIST_RECORD(link, EFI_RUNTIME_EVENT_ENTRY, Link);
    auto* event = reinterpret_cast<EventRecord*>(entry->Event);
    // The entry is embedded in its record, so the event it names must contain this very entry. The
    // signature test after it relies on the pointer not being NULL.
    if (event == nullptr || &event->RuntimeEntry != entry) return "a runtime event entry does not point at its event";
    if (event->Signature != kEventSignature) return "a runtime event entry belongs to a closed event";
    if ((event->Type & EVT_RUNTIME) == 0) return "a non-runtime event is on the runtime event list";
  }
  return nullptr;
}

}  // namespace

// The order matters: CheckGroupIndex walks GroupList without testing its links, so CheckGroupList
// has to pass first. No lock is taken here, so the caller must keep the database from changing
// during the check.
const char* CheckEventDatabase() {
  if (const char* fault = CheckQueues()) return fault;
  if (const char* fault = CheckGroupList()) return fault;
  if (const char* fault = CheckGroupIndex()) return fault;
  return CheckRuntimeList();
}

// Walks the queues and GroupList without checking links, so it suits a database whose lists are
// intact. The group index and the runtime list are not printed.
void DumpEventDatabase() {
  DebugPrint(DEBUG_INFO, "events: ActiveTpl %u, PendingTplMask 0x%lx, EventLock state %u\n",
             static_cast<UINT32>(ActiveTpl), PendingTplMask, static_cast<UINT32>(EventLock.State));
  for (UINTN level = 0; level < kTplLevelCount; ++level) {
    if (IsListEmpty(&NotifyQueues[level])) continue;
    DebugPrint(DEBUG_INFO, "  queue %u:", static_cast<UINT32>(level));
    for (ListEntry* link : ListRange{&NotifyQueues[level]}) {
      DebugPrint(DEBUG_INFO, " %p", LIST_RECORD(link, EventRecord, QueueLink));
    }
    DebugPrint(DEBUG_INFO, "\n");
  }
  DebugPrint(DEBUG_INFO, "  group list (newest first):\n");
  for (ListEntry* link : ListRange{&GroupList}) {
    EventRecord* event = LIST_RECORD(link, EventRecord, GroupLink);
    DebugPrint(DEBUG_INFO, "    %p type 0x%x tpl %u signalled %u%a\n", event, event->Type,
               static_cast<UINT32>(event->NotifyTpl), event->Signalled, HasGroup(*event) ? " grouped" : "");
  }
}
