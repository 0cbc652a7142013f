// The recovery-mode refresh of the configuration token database: before the
// first dispatch, a recovery boot replaces the database handed over in a
// hand-off block by the pristine copy from flash, carrying over the values
// of the tokens both know by name.
#pragma once

#include "foundation/volumes/TokenFormat.h"
#include "uefi/SystemTable.h"

// The one built-in entry of start-up (image entry signature).
EFI_STATUS EFIAPI RefreshTokenDatabase(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// The raw section of the database file: from the volume named
// TokenVolumeName, or else from the first volume that has it. The buffer is
// pool the caller frees.
[[nodiscard]] EFI_STATUS ReadTokenDatabaseFile(VOID** buffer, UINTN* size);

// A pool copy of a name table (its section body), or NULL: from the
// hand-off block (which is then marked unused) or from flash. `size`
// receives the copy's length.
VOID* LoadTokenNameTable(bool fromHandOffBlock, UINTN* size);

// Carries the values of tokens named in both tables from the old database
// into the new one, then the selector.
void MergeTokenValues(const TokenDatabaseView& oldDb, const TokenDatabaseView& newDb);
