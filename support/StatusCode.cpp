#include "support/StatusCode.h"

#include "support/Library.h"
#include "uefi/Guids.h"

namespace {
// Cached ReportStatusCode of the status-code runtime protocol; no lock: only
// written on the boot processor by the first successful lookup.
EFI_REPORT_STATUS_CODE CachedReport = nullptr;
}  // namespace

void ResetStatusCodeCache() { CachedReport = nullptr; }

EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* callerId,
                        EFI_STATUS_CODE_DATA* data) {
  UINT32 kind = type & EFI_STATUS_CODE_TYPE_MASK;
  if (kind != EFI_PROGRESS_CODE && kind != EFI_ERROR_CODE && kind != EFI_DEBUG_CODE) return EFI_UNSUPPORTED;
  if (CachedReport == nullptr) {
    if (LibBootServices == nullptr || LibBootServices->LocateProtocol == nullptr) return EFI_UNSUPPORTED;
    EFI_GUID guid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
    VOID* interface = nullptr;
    if (EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, &interface)) || interface == nullptr) {
      return EFI_UNSUPPORTED;
    }
    CachedReport = static_cast<EFI_STATUS_CODE_PROTOCOL*>(interface)->ReportStatusCode;
  }
  return CachedReport(type, value, 0, callerId, data);
}
