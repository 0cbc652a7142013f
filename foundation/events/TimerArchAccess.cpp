// Until the architectural-protocol table keeps these pointers, each use
// asks the protocol database for the first installed instance.
#include "foundation/events/TimerArchAccess.h"

#include "foundation/handles/Handles.h"
#include "uefi/Guids.h"

namespace {
template <typename Protocol>
Protocol* Located(const EFI_GUID& guid) {
  VOID* interface = nullptr;
  if (EFI_ERROR(LocateProtocol(const_cast<EFI_GUID*>(&guid), nullptr, &interface))) return nullptr;
  return static_cast<Protocol*>(interface);
}
}  // namespace

EFI_TIMER_ARCH_PROTOCOL* TimerArchProtocol() {
  return Located<EFI_TIMER_ARCH_PROTOCOL>(EFI_TIMER_ARCH_PROTOCOL_GUID);
}
EFI_METRONOME_ARCH_PROTOCOL* MetronomeArchProtocol() {
  return Located<EFI_METRONOME_ARCH_PROTOCOL>(EFI_METRONOME_ARCH_PROTOCOL_GUID);
}
EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* WatchdogArchProtocol() {
  return Located<EFI_WATCHDOG_TIMER_ARCH_PROTOCOL>(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID);
}
