/*
 * Finds configuration tables by GUID and arms events for protocol installations, checking the
 * library globals it depends on before using them.
 */
#include "support/ProtocolLib.h"

#include "support/Library.h"

EFI_STATUS GetConfigurationTable(const EFI_GUID* guid, VOID** table) {
  if (guid == nullptr || table == nullptr) return EFI_INVALID_PARAMETER;
  *table = nullptr;
  if (LibSystemTable == nullptr || LibSystemTable->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < LibSystemTable->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = LibSystemTable->ConfigurationTable[i];
    if (GuidEqual(entry.VendorGuid, *guid)) {
      *table = entry.VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_EVENT ArmProtocolNotify(const EFI_GUID* protocol, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                            VOID* notifyContext, VOID** registration) {
  if (protocol == nullptr || registration == nullptr || LibBootServices == nullptr) return nullptr;
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, notifyTpl, notifyFunction, notifyContext, &event))) {
    return nullptr;
  }
  // RegisterProtocolNotify takes a non-const GUID pointer, hence the local copy.
  EFI_GUID guid = *protocol;
  if (EFI_ERROR(LibBootServices->RegisterProtocolNotify(&guid, event, registration))) {
    (void)LibBootServices->CloseEvent(event);
    return nullptr;
  }
  (void)LibBootServices->SignalEvent(event);
  // Signalled only after registration, so no installation falls between the two. The notify
  // function may therefore run before the caller has received the event, and must cope with
  // finding no instance yet.
  return event;
}
