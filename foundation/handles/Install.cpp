// Installing, replacing and removing protocol interfaces.
#include "foundation/events/Event.h"
#include "foundation/handles/Handles.h"
#include "foundation/start/Globals.h"
#include "support/Debug.h"

namespace {

void SignalRegistrations(ProtocolGuidRecord* entry) {
  for (ListEntry* link : ListRange{&entry->NotifyList}) (void)SignalEvent(NotifyOfLink(link)->Event);
}

// Lock held. Body of UninstallProtocolInterface after the GUID check.
EFI_STATUS UninstallLocked(EFI_HANDLE userHandle, const EFI_GUID& protocol, VOID* interface) {
  if (EFI_ERROR(CheckHandle(userHandle))) return EFI_INVALID_PARAMETER;
  auto* handle = static_cast<HandleRecord*>(userHandle);
  ProtocolInterfaceRecord* record = LookupInterfaceRecord(handle, protocol, interface);
  if (record == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = DisconnectUsers(handle, record);
  if (EFI_ERROR(status)) return status;
  // Driver code ran while the lock was dropped; it may have removed the
  // interface or the whole handle.
  if (EFI_ERROR(CheckHandle(handle))) return EFI_NOT_FOUND;
  record = UnlinkFromProtocol(handle, protocol, interface);
  if (record != nullptr) {
    TouchHandle(handle);
    RemoveEntryList(&record->OnHandleLink);
    record->Signature = 0;
    FreeHandlePool(record);
    status = EFI_SUCCESS;
  } else {
    status = EFI_NOT_FOUND;
  }
  FreeHandleIfUnused(handle);
  return status;
}

// Lock held. Body of ReinstallProtocolInterface up to the reconnect.
EFI_STATUS ReplaceLocked(EFI_HANDLE userHandle, const EFI_GUID& protocol, VOID* oldInterface, VOID* newInterface,
                         ProtocolGuidRecord** entry) {
  if (EFI_ERROR(CheckHandle(userHandle))) return EFI_INVALID_PARAMETER;
  auto* handle = static_cast<HandleRecord*>(userHandle);
  ProtocolInterfaceRecord* record = LookupInterfaceRecord(handle, protocol, oldInterface);
  if (record == nullptr) return EFI_NOT_FOUND;
  EFI_STATUS status = DisconnectUsers(handle, record);
  if (EFI_ERROR(status)) return status;
  if (EFI_ERROR(CheckHandle(handle))) return EFI_NOT_FOUND;
  record = UnlinkFromProtocol(handle, protocol, oldInterface);
  if (record == nullptr) return EFI_NOT_FOUND;
  // The record keeps its place on the handle; on the protocol list it
  // becomes the newest, so registrations hand it out again.
  record->Interface = newInterface;
  InsertTailList(&record->Entry->InterfaceList, &record->OnProtocolLink);
  TouchHandle(handle);
  *entry = record->Entry;
  return EFI_SUCCESS;
}

}  // namespace

void FreeHandleIfUnused(HandleRecord* handle) {
  if (!IsListEmpty(&handle->InterfaceList) || handle->Pins != 0) return;
  handle->Signature = 0;
  RemoveEntryList(&handle->HandleLink);
  RemoveEntryList(&handle->ChangeLink);
  FreeHandlePool(handle);
}

EFI_STATUS InstallInterfaceCommon(EFI_HANDLE* userHandle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                  VOID* interface, bool notify) {
  if (userHandle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (*userHandle != nullptr) {
    // The open record this test leaves on an existing interface stays, as
    // for any HandleProtocol.
    VOID* existing = nullptr;
    if (!EFI_ERROR(OpenProtocol(*userHandle, const_cast<EFI_GUID*>(protocol), &existing, FoundationImageHandle, nullptr,
                                EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL))) {
      return EFI_INVALID_PARAMETER;
    }
  }

  LockAcquire(ProtocolLock);
  EFI_STATUS status = EFI_SUCCESS;
  HandleRecord* handle = static_cast<HandleRecord*>(*userHandle);
  ProtocolInterfaceRecord* record = nullptr;
  ProtocolGuidRecord* entry = LookupGuidRecord(*protocol, true);
  if (entry == nullptr) {
    // Pool exhaustion is reported as such; only a bad handle is a parameter
    // fault.
    status = (handle != nullptr && EFI_ERROR(CheckHandle(handle))) ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  } else if ((record = static_cast<ProtocolInterfaceRecord*>(
                  AllocateZeroHandlePool(sizeof(ProtocolInterfaceRecord)))) == nullptr) {
    status = EFI_OUT_OF_RESOURCES;
  } else if (handle == nullptr) {
    handle = static_cast<HandleRecord*>(AllocateZeroHandlePool(sizeof(HandleRecord)));
    if (handle == nullptr) {
      status = EFI_OUT_OF_RESOURCES;
    } else {
      handle->Signature = kHandleSignature;
      InitializeList(&handle->InterfaceList);
      TouchHandle(handle);
      handle->CreationKey = handle->ChangeKey;
      InsertTailList(&Handles, &handle->HandleLink);
    }
  } else if (EFI_ERROR(CheckHandle(handle))) {
    status = EFI_INVALID_PARAMETER;
  }

  if (!EFI_ERROR(status)) {
    record->Signature = kInterfaceSignature;
    record->Handle = handle;
    record->Entry = entry;
    record->Interface = interface;
    InitializeList(&record->OpenRecords);
    record->OpenRecordCount = 0;
    InsertHeadList(&handle->InterfaceList, &record->OnHandleLink);
    InsertTailList(&entry->InterfaceList, &record->OnProtocolLink);
    // Signalled under the lock; the notify functions run once it is released.
    if (notify) SignalRegistrations(entry);
  }
  LockRelease(ProtocolLock);

  if (EFI_ERROR(status)) {
    FreeHandlePool(record);
    return status;
  }
  *userHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                           VOID* interface) {
  return InstallInterfaceCommon(handle, protocol, type, interface, true);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  LockAcquire(ProtocolLock);
  EFI_STATUS status = UninstallLocked(handle, *protocol, interface);
  LockRelease(ProtocolLock);
  return status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* oldInterface,
                                             VOID* newInterface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  LockAcquire(ProtocolLock);
  ProtocolGuidRecord* entry = nullptr;
  EFI_STATUS status = ReplaceLocked(handle, *protocol, oldInterface, newInterface, &entry);
  if (EFI_ERROR(status)) {
    LockRelease(ProtocolLock);
    return status;
  }
  LockRelease(ProtocolLock);
  (void)ConnectController(handle, nullptr, nullptr, TRUE);
  LockAcquire(ProtocolLock);
  SignalRegistrations(entry);
  LockRelease(ProtocolLock);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  return OpenProtocol(handle, protocol, interface, FoundationImageHandle, nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS DisconnectUsers(HandleRecord* handle, ProtocolInterfaceRecord* record) {
  const EFI_GUID protocol = record->Entry->ProtocolGuid;
  VOID* const interface = record->Interface;
  EFI_STATUS status = EFI_SUCCESS;
  EFI_HANDLE stoppedAgent = nullptr;
  for (OpenProtocolRecord* open; (open = FirstOpenWith(record, EFI_OPEN_PROTOCOL_BY_DRIVER)) != nullptr;) {
    EFI_HANDLE agent = open->AgentHandle;
    // A driver that reported a successful stop but still holds the
    // interface would make this loop endless: it counts as a refusal.
    if (agent == stoppedAgent) {
      status = EFI_ACCESS_DENIED;
      break;
    }
    LockRelease(ProtocolLock);
    status = DisconnectController(handle, agent, nullptr);
    LockAcquire(ProtocolLock);
    // The driver's Stop ran without the lock; find the interface again.
    if (EFI_ERROR(CheckHandle(handle))) return EFI_ERROR(status) ? status : EFI_SUCCESS;
    record = LookupInterfaceRecord(handle, protocol, interface);
    if (record == nullptr) return EFI_ERROR(status) ? status : EFI_SUCCESS;
    if (EFI_ERROR(status)) break;
    stoppedAgent = agent;
  }

  if (!EFI_ERROR(status)) {
    constexpr UINT32 kNonDriverUses =
        EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
    ForEachLinkSafe(&record->OpenRecords, [&](ListEntry* link) {
      OpenProtocolRecord* open = OpenOfLink(link);
      if ((open->Attributes & kNonDriverUses) == 0) return;
      RemoveEntryList(&open->OpenLink);
      open->Signature = 0;
      FreeHandlePool(open);
      --record->OpenRecordCount;
    });
    if (record->OpenRecordCount == 0) return EFI_SUCCESS;
  }

  // Children or exclusive users remain, or a driver refused to stop: put
  // back what was disconnected.
  LockRelease(ProtocolLock);
  (void)ConnectController(handle, nullptr, nullptr, TRUE);
  LockAcquire(ProtocolLock);
  return EFI_ACCESS_DENIED;
}

namespace {
HandleRecord* ChangedOfLink(ListEntry* link) {
  return LIST_RECORD(link, HandleRecord, ChangeLink);
}

// Creation order (the order of Handles), by a shell sort: the set is the
// handles one driver touched, usually a handful.
void SortByCreation(EFI_HANDLE* handles, UINTN count) {
  for (UINTN gap = count / 2; gap > 0; gap /= 2) {
    for (UINTN i = gap; i < count; ++i) {
      EFI_HANDLE moving = handles[i];
      UINT64 key = static_cast<HandleRecord*>(moving)->CreationKey;
      UINTN j = i;
      for (; j >= gap && static_cast<HandleRecord*>(handles[j - gap])->CreationKey > key; j -= gap) {
        handles[j] = handles[j - gap];
      }
      handles[j] = moving;
    }
  }
}
}  // namespace

void ConnectChangedHandles(UINT64 key) {
  LockAcquire(ProtocolLock);
  // The changed handles are the tail of HandleChanges above `key`.
  UINTN count = 0;
  ListEntry* first = &HandleChanges;
  while (first->Back != &HandleChanges && ChangedOfLink(first->Back)->ChangeKey > key) {
    first = first->Back;
    ++count;
  }
  auto* changed = count == 0 ? nullptr : static_cast<EFI_HANDLE*>(AllocateHandlePool(count * sizeof(EFI_HANDLE)));
  if (changed == nullptr) {
    LockRelease(ProtocolLock);
    return;
  }
  UINTN filled = 0;
  for (ListEntry* link = first; link != &HandleChanges; link = link->Forward) changed[filled++] = ChangedOfLink(link);
  SortByCreation(changed, filled);
  LockRelease(ProtocolLock);
  for (UINTN i = 0; i < filled; ++i) (void)ConnectController(changed[i], nullptr, nullptr, TRUE);
  FreeHandlePool(changed);
}
