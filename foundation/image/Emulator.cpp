/*
 * Collects image emulators as they are installed. The notify function drains the handles waiting
 * under EmulatorRegistration and appends one pool-allocated entry for each usable emulator to
 * EmulatorList.
 */
#include "foundation/image/Emulator.h"

#include "foundation/start/Globals.h"
#include "uefi/Guids.h"

ListEntry EmulatorList = {&EmulatorList, &EmulatorList};
VOID* EmulatorRegistration = nullptr;

void ResetEmulatorList() {
  InitializeList(&EmulatorList);
  EmulatorRegistration = nullptr;
}

VOID EFIAPI OnEmulatorArrival(EFI_EVENT, VOID*) {
  // One notification may stand for several new instances, so the loop runs until LocateHandle
  // reports an error, normally that no new handle is left.
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(BootServices->LocateHandle(ByRegisterNotify, nullptr, EmulatorRegistration, &size, &handle))) return;
    VOID* interface = nullptr;
    if (EFI_ERROR(
            BootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&ImageEmulatorProtocolGuid), &interface))) {
      // The next ByRegisterNotify search moves past this handle.
      continue;
    }
    VOID* record = nullptr;
    // A failed allocation skips this instance only.
    if (EFI_ERROR(BootServices->AllocatePool(EfiBootServicesData, sizeof(EmulatorEntry), &record))) continue;
    auto* entry = static_cast<EmulatorEntry*>(record);
    entry->Emulator = static_cast<ImageEmulatorProtocol*>(interface);
    entry->Machine = entry->Emulator->Machine;
    InsertTailList(&EmulatorList, &entry->Link);
  }
}
