/*
 * Follows a runtime driver across its two transitions with a pair of event callbacks that share a
 * flag and a hook. TrackRuntimeTransitions sets both, then registers the callbacks. AtRuntime
 * reports the flag.
 */
#include "platform/common/RuntimeDriver.h"

#include "support/Library.h"

namespace {

// Set by the two notify functions; read at any level.
bool Exited = false;
VirtualAddressHook Hook = nullptr;

VOID EFIAPI OnExitBootServices(EFI_EVENT, VOID*) {
  Exited = true;
  LibBootServices = nullptr;
}

VOID EFIAPI OnVirtualAddressChange(EFI_EVENT, VOID*) {
  // A local copy, because converting LibRuntimeServices below changes the global while the table
  // must still be reached at its old address.
  EFI_RUNTIME_SERVICES* rt = LibRuntimeServices;
  if (Hook != nullptr) Hook(rt);
  ConvertRuntimePointer(rt, &LibSystemTable);
  ConvertRuntimePointer(rt, &LibRuntimeServices);
}

}  // namespace

EFI_STATUS TrackRuntimeTransitions(VirtualAddressHook hook) {
  Exited = false;
  Hook = hook;
  EFI_EVENT exit = nullptr, virtualChange = nullptr;
  EFI_STATUS status =
      LibBootServices->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &OnExitBootServices, nullptr, &exit);
  if (EFI_ERROR(status)) return status;
  status = LibBootServices->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &OnVirtualAddressChange, nullptr,
                                        &virtualChange);
  if (EFI_ERROR(status)) (void)LibBootServices->CloseEvent(exit);
  return status;
}

bool AtRuntime() { return Exited; }
