// Start-up of a platform stand-in driver and its link to the machine it
// runs on: the library globals, debug output configured from the hand-off
// list, and the emulator's host services when the hand-off list carries
// them (NULL on a real or virtual machine, where the hardware is used).
#pragma once

#include "platform/HostServices.h"
#include "uefi/SystemTable.h"

// Call first in a stand-in's entry point.
void StandInStartup(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// The host services, or NULL when this machine has none.
HOST_SERVICES_PROTOCOL* HostServices();

// The data of the first GUID HOB named `guid` in the published hand-off
// list, or NULL (size in *size when not NULL).
const VOID* FindPublishedGuidHob(const EFI_GUID& guid, UINTN* size);

// A configuration table by GUID, or NULL.
VOID* FindConfigurationTable(const EFI_GUID& guid);

