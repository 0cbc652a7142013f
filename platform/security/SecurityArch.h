// The security stand-in's one setting: a GUID HOB of this name whose data
// is an array of EFI_GUID file names. Images loaded from volume files of
// those names are refused (EFI_SECURITY_VIOLATION); every other file is
// allowed. Tests use it to exercise the foundation's untrusted-driver path.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID RefusedFilesHobGuid = {
    0x7c2e9a14, 0x5b3f, 0x4e81, {0x9d, 0x06, 0xa4, 0x5f, 0x21, 0xc8, 0x3b, 0x7e}};

// Installs the security and security2 protocols (machine-independent):
// files named in `refused` (`refusedCount` GUIDs; NULL: none) are refused.
// The array must stay for the whole boot.
[[nodiscard]] EFI_STATUS StartSecurityArch(const EFI_GUID* refused, UINTN refusedCount);
