// The capsule architectural protocol: this platform takes no capsules, so
// both services answer EFI_UNSUPPORTED, as the UEFI standard allows.
#include "platform/capsule/CapsuleArch.h"
#include "platform/common/StandIn.h"
#include "platform/common/TableCrc.h"
#include "uefi/Guids.h"

namespace {

EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS StartCapsuleServices(EFI_SYSTEM_TABLE* systemTable) {
  systemTable->RuntimeServices->UpdateCapsule = &UpdateCapsule;
  systemTable->RuntimeServices->QueryCapsuleCapabilities = &QueryCapsuleCapabilities;
  RefreshTableCrc(&systemTable->RuntimeServices->Hdr);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_CAPSULE_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, nullptr);
}
