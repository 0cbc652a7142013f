// The System Table's configuration-table array: InstallConfigurationTable
// and the state behind it.
#pragma once

#include "uefi/SystemTable.h"

// Size in bytes of the array ConfigurationTable points to (0 before the
// first entry). No lock: the service runs at TPL_APPLICATION or
// TPL_CALLBACK only, on the boot processor.
extern UINT64 ConfigTableCapacity;

// Bytes the array grows by when full: 16 entries.
inline constexpr UINT64 kConfigTableGrowth = 16 * sizeof(EFI_CONFIGURATION_TABLE);
static_assert(kConfigTableGrowth == 384);

// Adds, replaces (non-NULL table) or removes (NULL table) the entry of
// `guid`, then signals the event group named by `guid`.
EFI_STATUS EFIAPI InstallConfigurationTable(EFI_GUID* guid, VOID* table);

// The system table the service maintains: the pool copy once start-up made
// it, the template before (the copy starts as the template's image).
EFI_SYSTEM_TABLE* ConfigTableSystemTable();

// Start-up: forgets the array of a previous boot.
void ResetConfigTables();

// Debug output: the capacity, then one line per entry in order.
void DumpConfigTables();
// Consistency of the array and the system-table fields; nullptr when every
// invariant holds, else a description of the first broken one.
const char* CheckConfigTableInvariants();
