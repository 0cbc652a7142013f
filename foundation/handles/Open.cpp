// Open bookkeeping: OpenProtocol, CloseProtocol, OpenProtocolInformation and
// ProtocolsPerHandle.
#include "foundation/handles/Handles.h"

namespace {

// The attribute switches compare the whole value, so the combination needs a case of its own. A
// record stored with it has both bits set, and the scan in OpenLocked counts it as driver-held and
// exclusive at once.
constexpr UINT32 kByDriverExclusive = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE;

// The handles an attribute value requires, or EFI_INVALID_PARAMETER for a
// value that is not accepted.
EFI_STATUS CheckAttributes(EFI_HANDLE handle, EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      // These three uses are accepted without looking at the agent or controller, which may be
      // null.
      return EFI_SUCCESS;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (EFI_ERROR(CheckHandle(agent)) || EFI_ERROR(CheckHandle(controller))) return EFI_INVALID_PARAMETER;
      // A controller cannot be recorded as its own child.
      return handle == controller ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case kByDriverExclusive:
      if (EFI_ERROR(CheckHandle(agent)) || EFI_ERROR(CheckHandle(controller))) return EFI_INVALID_PARAMETER;
      return EFI_SUCCESS;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // An exclusive open needs a valid agent only; the controller is recorded unchecked.
      return CheckHandle(agent);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Lock held. Forces every driver off the interface for an exclusive open;
// the lock is dropped around each DisconnectController. The record is looked
// up again afterwards since driver code may have changed the handle.
EFI_STATUS ForceDriversOff(EFI_HANDLE handle, const EFI_GUID& protocol, ProtocolInterfaceRecord** record) {
  // Remembers the agent of the previous round. Agents A and then B are both stopped, but A turning
  // up twice in a row means its stop did not close the record.
  EFI_HANDLE stoppedAgent = nullptr;
  for (OpenProtocolRecord* open; (open = FirstOpenWith(*record, EFI_OPEN_PROTOCOL_BY_DRIVER)) != nullptr;) {
    EFI_HANDLE agent = open->AgentHandle;
    // A driver that reports a successful stop but keeps the interface open
    // would make this loop endless.
    if (agent == stoppedAgent) return EFI_ACCESS_DENIED;
    LockRelease(ProtocolLock);
    EFI_STATUS status = DisconnectController(handle, agent, nullptr);
    LockAcquire(ProtocolLock);
    // Whatever the driver's reason for refusing, the opener sees only that access is denied.
    // Drivers stopped in earlier rounds are not reconnected here.
    if (EFI_ERROR(status)) return EFI_ACCESS_DENIED;
    *record = FirstInterfaceRecord(handle, protocol);
    // The interface vanished while the lock was dropped. OpenProtocol turns this status into a
    // null interface for the caller.
    if (*record == nullptr) return EFI_UNSUPPORTED;
    stoppedAgent = agent;
  }
  return EFI_SUCCESS;
}

// Lock held. Steps 2 to 8 of OpenProtocol; `found` receives the interface
// when there is one.
EFI_STATUS OpenLocked(EFI_HANDLE handle, const EFI_GUID& protocol, VOID** found, EFI_HANDLE agent,
                      EFI_HANDLE controller, UINT32 attributes) {
  if (EFI_ERROR(CheckHandle(handle))) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = CheckAttributes(handle, agent, controller, attributes);
  if (EFI_ERROR(status)) return status;
  ProtocolInterfaceRecord* record = FirstInterfaceRecord(handle, protocol);
  if (record == nullptr) return EFI_UNSUPPORTED;
  *found = record->Interface;

  bool driverHeld = false;
  bool exclusiveHeld = false;
  // One pass looks for an identical open and also collects who holds the interface. An exact match
  // can return at once, before the conflict rules below are applied.
  for (ListEntry* link : ListRange{&record->OpenRecords}) {
    OpenProtocolRecord* open = OpenOfLink(link);
    bool exact = open->AgentHandle == agent && open->Attributes == attributes && open->ControllerHandle == controller;
    if ((open->Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      driverHeld = true;
      // A repeated driver open is reported, not counted, and the caller still gets the interface
      // because it was stored before the scan.
      if (exact) return EFI_ALREADY_STARTED;
    }
    if ((open->Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      exclusiveHeld = true;
      // Skips the counting below, so repeating a plain exclusive open is not merged into the old
      // record. It reaches the switch and is denied there.
      continue;
    }
    if (exact) {
      // The same agent, controller and attributes share one record. Opening twice with
      // GET_PROTOCOL gives one record with OpenCount 2, and OpenRecordCount rises only once.
      ++open->OpenCount;
      return EFI_SUCCESS;
    }
  }

  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      // A driver open gives way to any driver or exclusive holder; nobody is disconnected for it.
      if (exclusiveHeld || driverHeld) return EFI_ACCESS_DENIED;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case kByDriverExclusive:
      // Tested before any driver is disconnected, so a request that is bound to fail leaves the
      // drivers running.
      if (exclusiveHeld) return EFI_ACCESS_DENIED;
      if (driverHeld) {
        // The record may be a different one afterwards, so both it and the interface already
        // stored for the caller are refreshed.
        status = ForceDriversOff(handle, protocol, &record);
        if (EFI_ERROR(status)) return status;
        *found = record->Interface;
      }
      break;
    // The remaining uses are granted even while a driver or an exclusive user holds the interface.
    default:
      break;
  }

  // Without an agent there is nobody to attribute the open to, so it succeeds but leaves no record
  // to close later.
  if (agent == nullptr) return EFI_SUCCESS;
  auto* open = static_cast<OpenProtocolRecord*>(AllocateZeroHandlePool(sizeof(OpenProtocolRecord)));
  if (open == nullptr) return EFI_OUT_OF_RESOURCES;
  open->Signature = kOpenSignature;
  open->AgentHandle = agent;
  open->ControllerHandle = controller;
  open->Attributes = attributes;
  open->OpenCount = 1;
  InsertTailList(&record->OpenRecords, &open->OpenLink);
  // Must stay in step with the list: DisconnectUsers takes a count of zero as proof that the
  // interface can be removed.
  ++record->OpenRecordCount;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface, EFI_HANDLE agentHandle,
                               EFI_HANDLE controllerHandle, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A test only asks whether the protocol is there, so it alone may omit the output pointer, and
  // nothing is written through it.
  if (interface == nullptr && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_INVALID_PARAMETER;
  // OpenLocked may drop the lock while drivers are stopped, but every path through it returns with
  // the lock held again, which the single release below relies on.
  LockAcquire(ProtocolLock);
  VOID* found = nullptr;
  EFI_STATUS status = OpenLocked(handle, *protocol, &found, agentHandle, controllerHandle, attributes);
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    // Other failures, such as a denied access or an exhausted pool, leave the caller's variable
    // unchanged.
    if (status == EFI_SUCCESS || status == EFI_ALREADY_STARTED) *interface = found;
    if (status == EFI_UNSUPPORTED) *interface = nullptr;
  }
  LockRelease(ProtocolLock);
  return status;
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, EFI_GUID* protocol, EFI_HANDLE agentHandle,
                                EFI_HANDLE controllerHandle) {
  TplGuard guard(ProtocolLock);
  if (EFI_ERROR(CheckHandle(handle)) || EFI_ERROR(CheckHandle(agentHandle))) return EFI_INVALID_PARAMETER;
  if (controllerHandle != nullptr && EFI_ERROR(CheckHandle(controllerHandle))) return EFI_INVALID_PARAMETER;
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolInterfaceRecord* record = FirstInterfaceRecord(handle, *protocol);
  if (record == nullptr) return EFI_NOT_FOUND;
  bool removed = false;
  ForEachLinkSafe(&record->OpenRecords, [&](ListEntry* link) {
    OpenProtocolRecord* open = OpenOfLink(link);
    // Attributes and OpenCount play no part. One call removes every record of this agent and
    // controller pair, even one that was opened several times.
    if (open->AgentHandle != agentHandle || open->ControllerHandle != controllerHandle) return;
    // The record holding the link is freed inside the walk, which is why ForEachLinkSafe is used
    // in place of a plain ListRange.
    RemoveEntryList(&open->OpenLink);
    open->Signature = 0;
    FreeHandlePool(open);
    --record->OpenRecordCount;
    removed = true;
  });
  return removed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Does for every interface in the database what CloseProtocol does for one, with whatever
// controller each record names. Only open records are removed, so the two outer walks over handles
// and interfaces can use plain ranges.
void CloseOpensOfAgent(EFI_HANDLE agent) {
  TplGuard guard(ProtocolLock);
  // CloseProtocol refuses every call for an agent that is not a handle.
  if (EFI_ERROR(CheckHandle(agent))) return;
  for (ListEntry* handleLink : ListRange{&Handles}) {
    for (ListEntry* link : ListRange{&HandleOfLink(handleLink)->InterfaceList}) {
      ProtocolInterfaceRecord* record = InterfaceOnHandle(link);
      ForEachLinkSafe(&record->OpenRecords, [&](ListEntry* openLink) {
        OpenProtocolRecord* open = OpenOfLink(openLink);
        if (open->AgentHandle != agent) return;
        // CloseProtocol refuses a controller that is no longer a handle and
        // leaves such a record in place.
        if (open->ControllerHandle != nullptr && EFI_ERROR(CheckHandle(open->ControllerHandle))) return;
        RemoveEntryList(&open->OpenLink);
        open->Signature = 0;
        FreeHandlePool(open);
        --record->OpenRecordCount;
      });
    }
  }
}

EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID* protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer, UINTN* entryCount) {
  // Both outputs are required; without them there is nowhere to answer.
  if (entryBuffer == nullptr || entryCount == nullptr) return EFI_INVALID_PARAMETER;
  *entryBuffer = nullptr;
  *entryCount = 0;
  TplGuard guard(ProtocolLock);
  // A missing GUID is answered like a protocol that is not installed, with the outputs already
  // cleared.
  if (protocol == nullptr) return EFI_NOT_FOUND;
  ProtocolInterfaceRecord* record = FirstInterfaceRecord(handle, *protocol);
  if (record == nullptr) return EFI_NOT_FOUND;
  UINTN count = ListLength(&record->OpenRecords);
  // An interface that nobody has open still yields a real buffer of one unused slot, with a count
  // of zero, so success always comes with a non-null pointer.
  UINTN slots = count == 0 ? 1 : count;
  auto* buffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(
      AllocateHandlePool(slots * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN at = 0;
  for (ListEntry* link : ListRange{&record->OpenRecords}) {
    OpenProtocolRecord* open = OpenOfLink(link);
    // The entries are copies taken under the lock. Later opens and closes do not show up in the
    // caller's buffer.
    buffer[at++] = {open->AgentHandle, open->ControllerHandle, open->Attributes, open->OpenCount};
  }
  *entryBuffer = buffer;
  *entryCount = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocolBuffer, UINTN* protocolBufferCount) {
  if (protocolBuffer == nullptr || protocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  *protocolBufferCount = 0;
  TplGuard guard(ProtocolLock);
  if (EFI_ERROR(CheckHandle(handle))) return EFI_INVALID_PARAMETER;
  auto* record = static_cast<HandleRecord*>(handle);
  UINTN count = ListLength(&record->InterfaceList);
  // A handle pinned by UninstallMultipleProtocolInterfaces can be valid and yet empty for a while.
  // It is refused like a bad handle, with the count at zero and the buffer pointer not written.
  if (count == 0) return EFI_INVALID_PARAMETER;
  auto* buffer = static_cast<EFI_GUID**>(AllocateHandlePool(count * sizeof(EFI_GUID*)));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  *protocolBuffer = buffer;
  *protocolBufferCount = count;
  UINTN at = 0;
  // The array holds pointers to the GUIDs inside the database's own records, not copies. The array
  // is a pool allocation handed to the caller; the GUIDs it points to are not the caller's to free
  // or change.
  for (ListEntry* link : ListRange{&record->InterfaceList})
    buffer[at++] = &InterfaceOnHandle(link)->Entry->ProtocolGuid;
  return EFI_SUCCESS;
}
