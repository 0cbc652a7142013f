// The emulator's security driver: the files a RefusedFilesHobGuid HOB of
// the published hand-off list names are refused.
#include "platform/common/HostLink.h"
#include "platform/security/SecurityArch.h"

extern "C" EFI_STATUS EFIAPI SecurityArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  UINTN bytes = 0;
  const auto* refused = static_cast<const EFI_GUID*>(FindPublishedGuidHob(RefusedFilesHobGuid, &bytes));
  return StartSecurityArch(refused, refused != nullptr ? bytes / sizeof(EFI_GUID) : 0);
}
