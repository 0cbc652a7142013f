/*
 * Forwards PI status codes to a protocol function that is looked up once and then kept.
 * StatusCodeWithData wraps 8 bytes in a record on its stack and passes it to ReportStatus, which
 * filters by code type, fills the cache if it is empty and makes the call. ResetStatusCodeCache
 * makes the next accepted report look the protocol up again.
 */
#include "support/StatusCode.h"

#include "support/Library.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {
// Cached ReportStatusCode of the status-code runtime protocol; no lock: only
// written on the boot processor by the first successful lookup.
EFI_REPORT_STATUS_CODE CachedReport = nullptr;
}  // namespace

void ResetStatusCodeCache() { CachedReport = nullptr; }

EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* callerId,
                        EFI_STATUS_CODE_DATA* data) {
  // The mask serves only this filter; the protocol receives the full type with its other bits.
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
    // An instance without a function is as good as none; look again later.
    if (CachedReport == nullptr) return EFI_UNSUPPORTED;
  }
  return CachedReport(type, value, 0, callerId, data);
}

EFI_STATUS StatusCodeWithData(EFI_STATUS_CODE_VALUE value, const EFI_GUID* callerId, const EFI_GUID* dataType,
                              const VOID* data) {
  StatusCodeDataRecord record;
  record.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  // Size counts the 8 data bytes alone; the header has its own HeaderSize.
  record.Header.Size = sizeof(record.Data);
  record.Header.Type = dataType != nullptr ? *dataType : EFI_STATUS_CODE_SPECIFIC_DATA_GUID;
  if (data != nullptr) {
    // Always reads 8 bytes, so a non-NULL `data` must point to at least that many.
    CopyMemory(record.Data, data, sizeof(record.Data));
  } else {
    ZeroMemory(record.Data, sizeof(record.Data));
  }
  return ReportStatus(EFI_PROGRESS_CODE, value, callerId != nullptr ? callerId : &FoundationCallerId, &record.Header);
}
