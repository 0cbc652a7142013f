// The platform's verdict on an image before it is placed: security2 judges
// every file, security the authentication state of volume files.
#include "foundation/image/ImageSecurity.h"

#include "foundation/handles/Handles.h"
#include "uefi/Guids.h"

namespace {

// The protocols are looked up at each load: the platform may install them
// at any point of the boot.
template <typename Protocol>
Protocol* Find(const EFI_GUID& guid) {
  EFI_GUID name = guid;
  VOID* interface = nullptr;
  if (EFI_ERROR(LocateProtocol(&name, nullptr, &interface))) return nullptr;
  return static_cast<Protocol*>(interface);
}

}  // namespace

EFI_STATUS AuthenticateImage(const EFI_DEVICE_PATH_PROTOCOL* path, VOID* file, UINTN size, BOOLEAN bootPolicy,
                             bool fromVolume, UINT32 authenticationStatus) {
  auto* security = Find<EFI_SECURITY_ARCH_PROTOCOL>(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  auto* security2 = Find<EFI_SECURITY2_ARCH_PROTOCOL>(EFI_SECURITY2_ARCH_PROTOCOL_GUID);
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
