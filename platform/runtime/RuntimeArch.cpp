// The runtime architectural protocol: the lists of runtime images and
// events the foundation hands over, kept for SetVirtualAddressMap. This
// platform has no virtual-address switch yet, so the lists are only kept.
#include "pi/RuntimeArch.h"

#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "uefi/Guids.h"

namespace {

EFI_RUNTIME_ARCH_PROTOCOL Runtime = {};

}  // namespace

extern "C" EFI_STATUS EFIAPI RuntimeArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  InitializeList(&Runtime.ImageHead);
  InitializeList(&Runtime.EventHead);
  Runtime.MemoryDescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  Runtime.MemoryDescriptorVersion = 1;
  Runtime.MemoryMapSize = 0;
  Runtime.MemoryMapPhysical = nullptr;
  Runtime.MemoryMapVirtual = nullptr;
  Runtime.VirtualMode = FALSE;
  Runtime.AtRuntime = FALSE;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_RUNTIME_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Runtime);
}
