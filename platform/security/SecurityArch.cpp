// The security and security2 architectural protocols. This platform
// verifies no signatures: every file is allowed, except the volume files a
// RefusedFilesHobGuid HOB names (SecurityArch.h), which are refused.
#include "platform/security/SecurityArch.h"

#include "pi/Security2Arch.h"
#include "pi/SecurityArch.h"
#include "platform/common/StandIn.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"

namespace {

// The HOB's array, in the published hand-off list (pool for the whole boot).
const EFI_GUID* Refused = nullptr;
UINTN RefusedCount = 0;

bool IsRefused(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr || RefusedCount == 0) return false;
  const EFI_GUID* file = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL* node = path; !IsDevicePathEnd(node);) {
    const UINT16 length = DevicePathNodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP &&
        length >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
      file = &reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName;
    }
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
  if (file == nullptr) return false;
  for (UINTN i = 0; i < RefusedCount; ++i) {
    EFI_GUID refused;
    __builtin_memcpy(&refused, &Refused[i], sizeof(refused));  // HOB data is 8-byte aligned only
    if (GuidEqual(refused, *file)) return true;
  }
  return false;
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32,
                                          const EFI_DEVICE_PATH_PROTOCOL* file) {
  return IsRefused(file) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* file, VOID*,
                                     UINTN, BOOLEAN) {
  return IsRefused(file) ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

EFI_SECURITY_ARCH_PROTOCOL Security = {&FileAuthenticationState};
EFI_SECURITY2_ARCH_PROTOCOL Security2 = {&FileAuthentication};

}  // namespace

EFI_STATUS StartSecurityArch(const EFI_GUID* refused, UINTN refusedCount) {
  Refused = refused;
  RefusedCount = refused != nullptr ? refusedCount : 0;
  EFI_HANDLE handle = nullptr;
  EFI_GUID security = EFI_SECURITY_ARCH_PROTOCOL_GUID;
  EFI_GUID security2 = EFI_SECURITY2_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallMultipleProtocolInterfaces(&handle, &security, &Security, &security2, &Security2,
                                                            nullptr);
}
