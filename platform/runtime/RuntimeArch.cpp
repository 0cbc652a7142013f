// The emulator's runtime architectural protocol: the stand-in's start-up,
// then the machine-independent record and runtime switch (VirtualMap.h).
#include "platform/common/HostLink.h"
#include "platform/runtime/VirtualMap.h"

extern "C" EFI_STATUS EFIAPI RuntimeArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  return StartRuntimeArch(systemTable);
}
