// Configuration-table lookup and protocol-arrival notification through the
// image's library globals.
#pragma once

#include "uefi/SystemTable.h"

// The table of the first system-table entry named `guid`: EFI_SUCCESS, or
// EFI_NOT_FOUND (also without a system table or entries),
// EFI_INVALID_PARAMETER for NULL arguments.
EFI_STATUS GetConfigurationTable(const EFI_GUID* guid, VOID** table);

// An EVT_NOTIFY_SIGNAL event at `notifyTpl` registered for installations of
// `protocol` and signalled once at once, so that instances installed before
// the call are handled too. NULL when the event cannot be created or
// registered (a created event is closed again).
EFI_EVENT ArmProtocolNotify(const EFI_GUID* protocol, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notifyFunction,
                            VOID* notifyContext, VOID** registration);
