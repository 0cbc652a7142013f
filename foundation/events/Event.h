// Event services of the foundation (boot-service names), the internal
// operations other subsystems use, and the event database.
#pragma once

#include "foundation/events/EventRecord.h"
#include "foundation/events/Tpl.h"
#include "uefi/SystemTable.h"

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, VOID* notifyContext,
                              EFI_EVENT* event);
EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event);
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event);
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event);
EFI_STATUS EFIAPI WaitForEvent(UINTN numberOfEvents, EFI_EVENT* events, UINTN* index);
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event);

// The common creation path used by foundation code (no check that the
// level is one of the three public ones).
[[nodiscard]] EFI_STATUS CreateEventCommon(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                           const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event);
// Queues one event's notify function at its level (moving it to the tail
// when it is queued already). Caller holds EventLock.
void QueueNotify(EventRecord& event);
// Queues the notify function of every signal-type member of the group;
// takes EventLock itself.
void SignalGroup(const EFI_GUID& group);

// --- The event database ---------------------------------------------------
inline constexpr UINTN kTplLevelCount = 32;

// Guarded by EventLock: the notify queues (one per level, first queued
// first), GroupList (every signal-type event, newest first) and
// PendingTplMask (Tpl.h).
extern ListEntry NotifyQueues[kTplLevelCount];
extern ListEntry GroupList;
extern TplLock EventLock;
// Signalled by WaitForEvent on every idle pass; drivers join its group.
extern EFI_EVENT IdleEvent;

// GroupIndex (GroupIndex.cpp), guarded by EventLock: for every group that
// has had a signal-type member, the list of its members on GroupList in
// GroupList's order, linked through MemberLink. A group without a slot has
// no member, unless GroupIndexOverflowed: then every slot was taken and the
// members of groups without one are found by walking GroupList.
inline constexpr UINTN kGroupIndexSlots = 128;
struct GroupIndexSlot {
  EFI_GUID Group;
  ListEntry Members;  // EventRecord::MemberLink, newest first
  bool InUse;
};
extern GroupIndexSlot GroupIndexSlots[kGroupIndexSlots];
extern bool GroupIndexOverflowed;
void ResetGroupIndex();
// A signal-type event with a group joins its group's list (at the head);
// called where it joins GroupList.
void GroupIndexJoin(EventRecord& event);
void GroupIndexLeave(EventRecord& event);
// The member list of `group`, or NULL when the group has no slot.
ListEntry* GroupIndexMembers(const EFI_GUID& group);
// The walk the index replaced: every member of `group` in GroupList order
// (the answer for groups without a slot, and the tests' oracle).
template <typename Visitor>
void ForEachGroupMemberByWalk(const EFI_GUID& group, Visitor&& visit) {
  for (ListEntry* link : ListRange{&GroupList}) {
    EventRecord* event = LIST_RECORD(link, EventRecord, GroupLink);
    if (HasGroup(*event) && GuidEqual(event->EventGroup, group)) visit(*event);
  }
}

// Start-up: makes the 32 notify queues empty.
void InitializeNotifyQueues();
// Start-up: creates IdleEvent in IdleEventGroup.
[[nodiscard]] EFI_STATUS CreateIdleEvent();
// Start-up: every event global to its build-time state for a fresh boot
// (records of an earlier boot are forgotten, not freed).
void ResetEventServices();

// Provided by the protocol database: drops every protocol-notify
// registration of an event that is being closed.
void DropEventNotifications(EFI_EVENT event);

// Bit n set while RestoreTPL drains the queue of level n: its mask bit
// stays set until the queue has run empty. Guarded by EventLock.
extern UINT32 DispatchingLevels;

// Debugging and tests: the queues, the mask and the group list on the debug
// output; and a consistency check that returns NULL when the database is
// sound, or a description of the first fault found.
void DumpEventDatabase();
const char* CheckEventDatabase();
