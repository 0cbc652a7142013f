// The security and security2 architectural protocols. This platform
// verifies no signatures: every file is allowed. (A platform with a policy
// would answer EFI_SECURITY_VIOLATION or EFI_ACCESS_DENIED here.)
#include "pi/Security2Arch.h"
#include "pi/SecurityArch.h"

#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "uefi/Guids.h"

namespace {

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN,
                                     BOOLEAN) {
  return EFI_SUCCESS;
}

EFI_SECURITY_ARCH_PROTOCOL Security = {&FileAuthenticationState};
EFI_SECURITY2_ARCH_PROTOCOL Security2 = {&FileAuthentication};

}  // namespace

extern "C" EFI_STATUS EFIAPI SecurityArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  EFI_HANDLE handle = nullptr;
  EFI_GUID security = EFI_SECURITY_ARCH_PROTOCOL_GUID;
  EFI_GUID security2 = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &security, &Security, &security2, &Security2,
                                                            nullptr);
}
