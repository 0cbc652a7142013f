// PI status-code reporting through the platform's status-code protocol.
#pragma once

#include "pi/StatusCode.h"

// Passes progress, error and debug codes to the status-code runtime
// protocol (looked up on first use, retried while absent). Callers ignore
// the result: reporting never fails its caller.
EFI_STATUS ReportStatus(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, const EFI_GUID* callerId,
                        EFI_STATUS_CODE_DATA* data);

// Forgets the cached protocol (a new boot, or the protocol went away).
void ResetStatusCodeCache();
