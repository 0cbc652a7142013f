// Events are not built yet: no event can be created, no notify queue is
// ever filled, signalling a group reaches nobody, and no CPU architectural
// protocol can have arrived to switch interrupts.
#include "foundation/events/Event.h"
#include "foundation/events/Tpl.h"

void DispatchEventNotifies(EFI_TPL tpl) { PendingTplMask &= ~(1ull << tpl); }
void SetInterrupts(bool enable) {}

EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT* event) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) {
  return EFI_NOT_AVAILABLE_YET;
}
EFI_STATUS EFIAPI SignalEvent(EFI_EVENT) { return EFI_NOT_AVAILABLE_YET; }
EFI_STATUS EFIAPI CheckEvent(EFI_EVENT) { return EFI_NOT_AVAILABLE_YET; }
EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT*, UINTN*) { return EFI_NOT_AVAILABLE_YET; }
EFI_STATUS EFIAPI CloseEvent(EFI_EVENT) { return EFI_NOT_AVAILABLE_YET; }
EFI_STATUS CreateEventCommon(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*) {
  return EFI_NOT_AVAILABLE_YET;
}
void SignalGroup(const EFI_GUID&) {}
