// PI status-code reporting through the platform's status-code protocol.
#pragma once

#include "pi/StatusCode.h"

// Passes progress, error and debug codes to the status-code runtime
// protocol (looked up on first use, retried while absent). Callers ignore
// the result: reporting never fails its caller.
EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* callerId,
                        EFI_STATUS_CODE_DATA* data);

// Reports a progress code carrying 8 bytes of data (the dispatcher passes
// an image handle) in an EFI_STATUS_CODE_DATA record typed `dataType`
// (EFI_STATUS_CODE_SPECIFIC_DATA_GUID when NULL). A NULL caller is the
// foundation itself; NULL data reports 8 zero bytes.
EFI_STATUS StatusCodeWithData(EFI_STATUS_CODE_VALUE value, const EFI_GUID* callerId, const EFI_GUID* dataType,
                              const VOID* data);

// The record StatusCodeWithData passes: the header, then the data at once.
struct StatusCodeDataRecord {
  EFI_STATUS_CODE_DATA Header;
  UINT8 Data[8];
};
static_assert(sizeof(StatusCodeDataRecord) == 28);
static_assert(offsetof(StatusCodeDataRecord, Data) == 20);

// Forgets the cached protocol (a new boot, or the protocol went away).
void ResetStatusCodeCache();
