// Protocol-notify registrations and the handle searches: RegisterProtocolNotify,
// LocateHandle, LocateHandleBuffer, LocateProtocol.
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/handles/NotifyEvent.h"

namespace {

// State of one search (lock held throughout).
struct SearchState {
  EFI_LOCATE_SEARCH_TYPE Type;
  ProtocolNotifyRecord* Registration;  // ByRegisterNotify; cleared after the first step
  ProtocolGuidRecord* Entry;           // ByProtocol
  // Last link visited, starting at the list head. AllHandles and ByProtocol move it along; a
  // ByRegisterNotify search leaves it null, because its place is kept in the registration's own
  // Cursor and so outlives the search.
  ListEntry* Position;
};

// A registration key is trusted only when it is one of the live
// registrations: a stale or foreign key is refused instead of followed.
ProtocolNotifyRecord* LiveRegistration(VOID* key) {
  if (key == nullptr) return nullptr;
  for (ListEntry* entryLink : ListRange{&ProtocolGuidRecords}) {
    for (ListEntry* link : ListRange{&EntryOfLink(entryLink)->NotifyList}) {
      // The key is only compared as an address here. Nothing is read through it until it has
      // matched a record that is still on a notify list.
      if (NotifyOfLink(link) == key) return NotifyOfLink(link);
    }
  }
  return nullptr;
}

HandleRecord* StepAllHandles(SearchState& search, VOID** interface) {
  search.Position = search.Position->Forward;
  // The lists are circular, so coming back to the head means the end. The head is a bare ListEntry
  // and must not be turned into a record.
  if (search.Position == &Handles) return nullptr;
  *interface = nullptr;
  return HandleOfLink(search.Position);
}

// Looks one interface past the registration's cursor but does not move it. The caller calls
// AdvanceCursor once the result is really delivered, so a search that only measured the size can
// be repeated with the same answer.
HandleRecord* StepByRegisterNotify(SearchState& search, VOID** interface) {
  ProtocolNotifyRecord* registration = search.Registration;
  if (registration == nullptr) return nullptr;
  search.Registration = nullptr;  // at most one result per search
  ListEntry* next = registration->Cursor->Forward;
  // The cursor already stands on the newest interface, so there is nothing new to hand out. An
  // interface installed later is appended at the tail and becomes the cursor's Forward.
  if (next == &registration->Entry->InterfaceList) return nullptr;
  ProtocolInterfaceRecord* record = InterfaceOnProtocol(next);
  *interface = record->Interface;
  return record->Handle;
}

HandleRecord* StepByProtocol(SearchState& search, VOID** interface) {
  for (;;) {
    search.Position = search.Position->Forward;
    if (search.Position == &search.Entry->InterfaceList) return nullptr;
    ProtocolInterfaceRecord* record = InterfaceOnProtocol(search.Position);
    // A handle carrying the current stamp was already returned in this search. If two records on
    // this list belong to one handle, it is reported once, with the interface of the earlier
    // record.
    if (record->Handle->LocateStamp == LocateStampCounter) continue;
    record->Handle->LocateStamp = LocateStampCounter;
    *interface = record->Interface;
    return record->Handle;
  }
}

HandleRecord* Step(SearchState& search, VOID** interface) {
  switch (search.Type) {
    case AllHandles:
      return StepAllHandles(search, interface);
    case ByRegisterNotify:
      return StepByRegisterNotify(search, interface);
    case ByProtocol:
      return StepByProtocol(search, interface);
  }
  // Reached only for a type outside the three cases, which SearchHandles refuses before it starts
  // stepping.
  return nullptr;
}

// Moves the cursor onto the interface just delivered. With interfaces A and B and the cursor at
// the head, two deliveries leave it on A and then on B. It stays on the last entry at the end,
// since stepping onto the head would hand out A again.
void AdvanceCursor(ProtocolNotifyRecord* registration) {
  if (registration->Cursor->Forward != &registration->Entry->InterfaceList) {
    registration->Cursor = registration->Cursor->Forward;
  }
}

// The search of LocateHandle; lock held.
EFI_STATUS SearchHandles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key, UINTN* bufferSize,
                         EFI_HANDLE* buffer) {
  // A null buffer is accepted only with a size of zero, which makes the call a pure size query.
  if (bufferSize != nullptr && *bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  SearchState search{type, nullptr, nullptr, nullptr};
  switch (type) {
    case AllHandles:
      search.Position = &Handles;
      break;
    case ByRegisterNotify:
      search.Registration = LiveRegistration(key);
      if (search.Registration == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      search.Entry = LookupGuidRecord(*protocol, false);
      // No record for this GUID means nothing can be on its interface list, so the search ends
      // without a walk.
      if (search.Entry == nullptr) return EFI_NOT_FOUND;
      search.Position = &search.Entry->InterfaceList;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (bufferSize == nullptr) return EFI_INVALID_PARAMETER;

  // Kept aside because the first step clears search.Registration, while the cursor still has to be
  // advanced after success.
  ProtocolNotifyRecord* registration = search.Registration;
  // A new stamp value makes every handle count as unvisited, with no need to reset the handles one
  // by one.
  ++LocateStampCounter;
  UINTN resultSize = 0;
  VOID* interface = nullptr;
  for (HandleRecord* handle; (handle = Step(search, &interface)) != nullptr;) {
    resultSize += sizeof(EFI_HANDLE);
    // Counting goes on after the buffer is full, so the caller learns the whole size needed. With
    // 8-byte handles, a 16-byte buffer and three matches, indexes 0 and 1 are filled, the third is
    // only counted, and 24 is reported. With size zero the buffer is not touched.
    if (resultSize <= *bufferSize) buffer[resultSize / sizeof(EFI_HANDLE) - 1] = handle;
  }
  if (resultSize == 0) return EFI_NOT_FOUND;
  bool tooSmall = resultSize > *bufferSize;
  *bufferSize = resultSize;
  // Returns before the cursor moves, so a retry with a larger buffer still finds the same
  // interface.
  if (tooSmall) return EFI_BUFFER_TOO_SMALL;
  if (type == ByRegisterNotify) AdvanceCursor(registration);
  return EFI_SUCCESS;
}

bool IsRegistrationOf(ProtocolNotifyRecord* record, EFI_EVENT event) {
  return record->Event == event;
}

}  // namespace

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard guard(ProtocolLock);
  // The GUID record is created if needed, so a caller can register for a protocol that nobody has
  // installed yet.
  ProtocolGuidRecord* entry = LookupGuidRecord(*protocol, true);
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  auto* record = static_cast<ProtocolNotifyRecord*>(AllocateZeroHandlePool(sizeof(ProtocolNotifyRecord)));
  if (record == nullptr) return EFI_OUT_OF_RESOURCES;
  // Marked only after both allocations succeeded, so a failed registration leaves the event as it
  // was.
  MarkProtocolNotifyEvent(event);
  record->Signature = kNotifySignature;
  record->Entry = entry;
  record->Event = event;
  // Starting at the list head puts interfaces that are already installed ahead of the cursor, so
  // the registration hands those out too.
  record->Cursor = &entry->InterfaceList;
  InsertTailList(&entry->NotifyList, &record->NotifyLink);
  *registration = record;
  return EFI_SUCCESS;
}

// Removes one registration per pass and then searches again from the start. Both list walks are
// left before the record is freed, so neither follows a freed link, and the lock is released
// between passes. An event without registrations costs one full search.
void DropEventNotifications(EFI_EVENT event) {
  for (;;) {
    LockAcquire(ProtocolLock);
    ProtocolNotifyRecord* found = nullptr;
    for (ListEntry* entryLink : ListRange{&ProtocolGuidRecords}) {
      for (ListEntry* link : ListRange{&EntryOfLink(entryLink)->NotifyList}) {
        if (IsRegistrationOf(NotifyOfLink(link), event)) {
          found = NotifyOfLink(link);
          break;
        }
      }
      if (found != nullptr) break;
    }
    if (found == nullptr) {
      LockRelease(ProtocolLock);
      return;
    }
    RemoveEntryList(&found->NotifyLink);
    found->Signature = 0;
    FreeHandlePool(found);
    LockRelease(ProtocolLock);
  }
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID* protocol, VOID* searchKey,
                               UINTN* bufferSize, EFI_HANDLE* buffer) {
  TplGuard guard(ProtocolLock);
  return SearchHandles(searchType, protocol, searchKey, bufferSize, buffer);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID* protocol, VOID* searchKey,
                                     UINTN* noHandles, EFI_HANDLE** buffer) {
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *noHandles = 0;
  *buffer = nullptr;
  // The lock is held over both searches, so the list cannot change between measuring and filling,
  // and the measured size still fits.
  TplGuard guard(ProtocolLock);
  UINTN size = 0;
  // A size query: any match gives EFI_BUFFER_TOO_SMALL with the size in bytes, and a
  // registration's cursor stays where it is until the second search.
  EFI_STATUS status = SearchHandles(searchType, protocol, searchKey, &size, nullptr);
  if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
    return status == EFI_INVALID_PARAMETER ? EFI_INVALID_PARAMETER : EFI_NOT_FOUND;
  }
  *buffer = static_cast<EFI_HANDLE*>(AllocateHandlePool(size));
  if (*buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  status = SearchHandles(searchType, protocol, searchKey, &size, *buffer);
  if (EFI_ERROR(status)) {
    // A failed second search hands back no buffer, so none is left to leak.
    FreeHandlePool(*buffer);
    *buffer = nullptr;
    return status;
  }
  *noHandles = size / sizeof(EFI_HANDLE);
  return status;
}

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  // The GUID is required even with a registration, although the search then follows the
  // registration alone.
  if (interface == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // Callable from code that interrupted a holder of the lock: the database
  // is then mid-change and nothing is reported.
  if (EFI_ERROR(LockTryAcquire(ProtocolLock))) return EFI_NOT_FOUND;
  // StepByProtocol skips handles bearing the current stamp, so without a new value the handles
  // returned by the previous search would be passed over.
  ++LocateStampCounter;
  SearchState search{ByProtocol, nullptr, nullptr, nullptr};
  ProtocolNotifyRecord* key = nullptr;
  if (registration != nullptr) {
    key = LiveRegistration(registration);
    search.Type = ByRegisterNotify;
    search.Registration = key;
  } else {
    search.Entry = LookupGuidRecord(*protocol, false);
    if (search.Entry != nullptr) search.Position = &search.Entry->InterfaceList;
  }
  VOID* found = nullptr;
  HandleRecord* handle = nullptr;
  // An unknown GUID leaves Position null, and stepping from it would dereference null. A key that
  // is not live ends here as well and is answered with EFI_NOT_FOUND.
  if (search.Registration != nullptr || search.Entry != nullptr) handle = Step(search, &found);
  if (handle == nullptr) {
    LockRelease(ProtocolLock);
    return EFI_NOT_FOUND;
  }
  *interface = found;
  // Each successful call with the same registration therefore delivers the next interface, until
  // the list is used up.
  if (key != nullptr) AdvanceCursor(key);
  LockRelease(ProtocolLock);
  return EFI_SUCCESS;
}
