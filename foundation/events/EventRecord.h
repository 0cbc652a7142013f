// The record behind every EFI_EVENT. Allocated zero-filled from pool by
// CreateEventCommon (runtime-services data for runtime events, which the
// runtime driver keeps walking after ExitBootServices) and freed by
// CloseEvent.
#pragma once

#include "pi/RuntimeArch.h"
#include "support/List.h"

// "evnt" in little-endian ASCII; compared as a whole 64-bit word.
inline constexpr UINT64 kEventSignature = SignatureOf32("evnt");
static_assert(kEventSignature == 0x746E7665);

inline constexpr UINT8 kEventHasGroup = 0x01;
// Set by RegisterProtocolNotify: CloseEvent must drop the registrations.
inline constexpr UINT8 kEventProtocolNotify = 0x02;

// Links and Signalled are guarded by EventLock; the other fields are fixed
// after creation except where the timer services say otherwise.
struct EventRecord {
  UINT64 Signature;
  UINT32 Type;          // after group mapping
  UINT32 Signalled;     // 0 or 1
  ListEntry GroupLink;  // in GroupList (signal-type events); Forward NULL when not linked
  EFI_TPL NotifyTpl;    // 0 without notification
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID* NotifyContext;
  EFI_GUID EventGroup;  // valid only with kEventHasGroup
  ListEntry QueueLink;  // in NotifyQueues[NotifyTpl]; Forward NULL when not queued
  UINT8 Flags;
  EFI_RUNTIME_EVENT_ENTRY RuntimeEntry;  // filled and linked only for EVT_RUNTIME
  ListEntry TimerLink;                   // timer list (guarded by the timer lock)
  UINT64 DueTime;                        // 100 ns units, absolute
  UINT64 Period;                         // 100 ns units, 0 for one-shot
  // In the member list of its group (GroupIndex.cpp), newest first, for
  // signal-type events with a group; Forward NULL when not linked.
  ListEntry MemberLink;
};
static_assert(offsetof(EventRecord, Type) == 8);
static_assert(offsetof(EventRecord, Signalled) == 12);
static_assert(offsetof(EventRecord, GroupLink) == 16);
static_assert(offsetof(EventRecord, NotifyTpl) == 32);
static_assert(offsetof(EventRecord, NotifyFunction) == 40);
static_assert(offsetof(EventRecord, NotifyContext) == 48);
static_assert(offsetof(EventRecord, EventGroup) == 56);
static_assert(offsetof(EventRecord, QueueLink) == 72);
static_assert(offsetof(EventRecord, Flags) == 88);
static_assert(offsetof(EventRecord, RuntimeEntry) == 96);
static_assert(offsetof(EventRecord, TimerLink) == 152);
static_assert(offsetof(EventRecord, DueTime) == 168);
static_assert(offsetof(EventRecord, Period) == 176);
static_assert(offsetof(EventRecord, MemberLink) == 184);
// The block stays in the same pool class as without the member link.
static_assert(sizeof(EventRecord) == 200);

// The record of a handle, or NULL when the handle is NULL or its signature
// is wrong (a closed or foreign pointer).
inline EventRecord* EventFromHandle(EFI_EVENT event) {
  auto* record = static_cast<EventRecord*>(event);
  if (record == nullptr || record->Signature != kEventSignature) return nullptr;
  return record;
}

inline bool IsSignalType(const EventRecord& event) {
  return (event.Type & EVT_NOTIFY_SIGNAL) != 0;
}
inline bool IsWaitType(const EventRecord& event) {
  return (event.Type & EVT_NOTIFY_WAIT) != 0;
}
inline bool HasGroup(const EventRecord& event) {
  return (event.Flags & kEventHasGroup) != 0;
}
