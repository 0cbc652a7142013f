// The built-in entry of start-up: the recovery-mode refresh of the
// configuration token database. It is not built yet, so it leaves the
// hand-off list in force and reports that.
#include "foundation/start/Globals.h"
#include "support/Debug.h"

namespace {
EFI_STATUS EFIAPI RefreshTokenDatabase(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  DebugPrint(DEBUG_INIT, "token database refresh: not built yet\n");
  return EFI_NOT_AVAILABLE_YET;
}
}  // namespace

EFI_IMAGE_ENTRY_POINT const BuiltInEntryTable[] = {&RefreshTokenDatabase, nullptr};
