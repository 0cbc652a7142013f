// The emulator's capsule driver: the stand-in's start-up, then the services.
#include "platform/capsule/CapsuleArch.h"
#include "platform/common/HostLink.h"

extern "C" EFI_STATUS EFIAPI CapsuleArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  return StartCapsuleServices(systemTable);
}
