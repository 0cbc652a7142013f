// The platform's verdict on an image before it is placed: security2 judges
// every file, security the authentication state of volume files.
#include "foundation/image/ImageSecurity.h"

#include "foundation/events/ArchProtocols.h"

EFI_STATUS AuthenticateImage(const EFI_DEVICE_PATH_PROTOCOL* path, VOID* file, UINTN size, BOOLEAN bootPolicy,
                             bool fromVolume, UINT32 authenticationStatus) {
  // The architectural protocol tracking stores both as they arrive.
  EFI_SECURITY_ARCH_PROTOCOL* security = SecurityArch;
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = Security2Arch;
  EFI_STATUS status = EFI_SUCCESS;
  if (security2 != nullptr) {
    status = security2->FileAuthentication(security2, path, file, size, bootPolicy);
    if (!EFI_ERROR(status) && fromVolume && security != nullptr) {
      status = security->FileAuthenticationState(security, authenticationStatus, path);
    }
  } else if (security != nullptr && path != nullptr) {
    status = security->FileAuthenticationState(security, authenticationStatus, path);
  }
  return status;
}
