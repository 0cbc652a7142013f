// CreateEvent, CreateEventEx and the common creation path.
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/memory/Memory.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

// Every other combination of type bits is rejected.
constexpr UINT32 kAcceptedTypes[] = {
    0,
    EVT_TIMER,
    EVT_NOTIFY_WAIT,
    EVT_NOTIFY_SIGNAL,
    EVT_TIMER | EVT_NOTIFY_WAIT,
    EVT_TIMER | EVT_NOTIFY_SIGNAL,
    EVT_SIGNAL_EXIT_BOOT_SERVICES,
    EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
};

// The comparison is exact, not a mask test: EVT_NOTIFY_WAIT and EVT_NOTIFY_SIGNAL together match
// no entry and are refused, and so is EVT_RUNTIME added to an otherwise accepted type.
bool IsAcceptedType(UINT32 type) {
  for (UINT32 accepted : kAcceptedTypes) {
    if (type == accepted) return true;
  }
  return false;
}

// Also true for the two special types, because their values include the EVT_NOTIFY_SIGNAL bit.
bool HasNotification(UINT32 type) {
  return (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
}

// Drivers may only ask for the three public levels.
EFI_STATUS CheckPublicNotifyTpl(UINT32 type, EFI_TPL notifyTpl) {
  if (!HasNotification(type)) return EFI_SUCCESS;
  // TPL_APPLICATION passes here, but CreateEventCommon then refuses it for an event with a
  // notification, with the same status.
  if (notifyTpl == TPL_APPLICATION || notifyTpl == TPL_CALLBACK || notifyTpl == TPL_NOTIFY) return EFI_SUCCESS;
  return EFI_INVALID_PARAMETER;
}

// The two special types belong to their groups and the two groups force
// their types; *group is NULL when the event has none.
EFI_STATUS MapGroup(UINT32& type, const EFI_GUID*& group) {
  if (group != nullptr) {
    if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      return EFI_INVALID_PARAMETER;
    }
    // The type is replaced, not merged: an event passed as type 0 with this group becomes a
    // signal-type event, so CreateEventCommon goes on to demand a notify function.
    if (GuidEqual(*group, EFI_EVENT_GROUP_EXIT_BOOT_SERVICES)) type = EVT_SIGNAL_EXIT_BOOT_SERVICES;
    if (GuidEqual(*group, EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE)) type = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    return EFI_SUCCESS;
  }
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) group = &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) group = &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  return EFI_SUCCESS;
}

void LinkRuntimeEntry(EventRecord& event) {
  EFI_RUNTIME_EVENT_ENTRY& entry = event.RuntimeEntry;
  entry.Type = event.Type;
  entry.NotifyTpl = event.NotifyTpl;
  entry.NotifyFunction = event.NotifyFunction;
  entry.NotifyContext = event.NotifyContext;
  // The field holds the record's own address, which is the event handle itself despite the
  // pointer-to-handle type; CheckRuntimeList casts it straight back to a record.
  entry.Event = reinterpret_cast<EFI_EVENT*>(&event);
  InsertTailList(&RuntimeArch->EventHead, &entry.Link);
}

}  // namespace

// Arguments are checked before anything is allocated, so a failed call leaves no record behind and
// *event unwritten. MapGroup has to run first among the later steps, since the notification check,
// the pool type and the list membership all depend on the mapped type.
EFI_STATUS CreateEventCommon(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, const VOID* notifyContext,
                             const EFI_GUID* eventGroup, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  if (!IsAcceptedType(type)) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS status = MapGroup(type, eventGroup); EFI_ERROR(status)) return status;

  if (HasNotification(type)) {
    if (notifyFunction == nullptr) return EFI_INVALID_PARAMETER;
    // Both bounds are exclusive, so foundation code may use levels between the public ones, but
    // never TPL_HIGH_LEVEL, the level of EventLock.
    if (notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  } else {
    // Without a notification the caller's level, function and context are ignored, and the record
    // holds zeros whatever was passed.
    notifyTpl = 0;
    notifyFunction = nullptr;
    notifyContext = nullptr;
  }

  // Runtime events outlive ExitBootServices: the runtime driver walks them.
  EFI_MEMORY_TYPE poolType = (type & EVT_RUNTIME) ? EfiRuntimeServicesData : EfiBootServicesData;
  VOID* buffer = nullptr;
  if (EFI_ERROR(AllocatePool(poolType, sizeof(EventRecord), &buffer)) || buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Zeroing gives every link a NULL Forward, which is how CloseEvent tells that the event is not
  // on a list.
  ZeroMemory(buffer, sizeof(EventRecord));
  auto* record = static_cast<EventRecord*>(buffer);
  record->Signature = kEventSignature;
  record->Type = type;
  record->NotifyTpl = notifyTpl;
  record->NotifyFunction = notifyFunction;
  record->NotifyContext = const_cast<VOID*>(notifyContext);
  if (eventGroup != nullptr) {
    record->EventGroup = *eventGroup;
    record->Flags |= kEventHasGroup;
  }
  *event = record;

  // The runtime list belongs to the runtime protocol, not to EventLock.
  if (type & EVT_RUNTIME) LinkRuntimeEntry(*record);

  // Events without a group go on GroupList too. Both head insertions happen under one hold of the
  // lock, which keeps a group's member list in the same order as GroupList.
  if (IsSignalType(*record)) {
    TplGuard guard(EventLock);
    InsertHeadList(&GroupList, &record->GroupLink);
    if (HasGroup(*record)) GroupIndexJoin(*record);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction, VOID* notifyContext,
                              EFI_EVENT* event) {
  if (EFI_STATUS status = CheckPublicNotifyTpl(type, notifyTpl); EFI_ERROR(status)) return status;
  return CreateEventCommon(type, notifyTpl, notifyFunction, notifyContext, nullptr, event);
}

EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                                const VOID* notifyContext, const EFI_GUID* eventGroup, EFI_EVENT* event) {
  if (EFI_STATUS status = CheckPublicNotifyTpl(type, notifyTpl); EFI_ERROR(status)) return status;
  return CreateEventCommon(type, notifyTpl, notifyFunction, notifyContext, eventGroup, event);
}
