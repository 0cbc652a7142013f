// ExitBootServices, in the order the foundation performs it.
#include "foundation/start/ExitBootServices.h"

#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Event.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/PageMap.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/start/Globals.h"
#include "support/Library.h"
#include "support/MemoryOps.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

UINT8 FirstExitCall = 1;
UINT8 KeyMatched = 0;

namespace {

constexpr UINT32 kFirstNonStandardType = 16;

bool PageAligned(UINT64 address) { return (address & EFI_PAGE_MASK) == 0; }

// Step 3, PageLock held: a runtime-type entry that does not start and end
// on page boundaries cannot be mapped by the operating system.
bool RuntimeEntriesAligned() {
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry& entry = *EntryOf(link);
    if (entry.Type >= kFirstNonStandardType || !TypeBinTable[entry.Type].RuntimeType) continue;
    if (!PageAligned(entry.Start) || !PageAligned(entry.End + 1)) return false;
  }
  return true;
}

// The key is compared again here: a notification that changed the map
// leaves the caller's copy stale, and the caller must get the map again.
EFI_STATUS CheckMapKey(UINTN mapKey) {
  TplGuard guard(PageLock);
  if (!KeyMatched || mapKey != MapKeyCounter || mapKey < RuntimeChangeKey || !RuntimeEntriesAligned()) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Step 7: runtime images lose the protection of boot time, so that the
// operating system can map them as it likes.
void UnprotectRuntimeImages() {
  if (ImageProtectionPolicy == 0 || CpuArch == nullptr) return;
  for (ListEntry* link : ListRange{&RuntimeArch->ImageHead}) {
    const auto* image = LIST_RECORD(link, EFI_RUNTIME_IMAGE_ENTRY, Link);
    const UINT64 base = reinterpret_cast<UINT64>(image->ImageBase);
    ApplyImageAttributes(base, (image->ImageSize + EFI_PAGE_MASK) & ~static_cast<UINT64>(EFI_PAGE_MASK), 0);
  }
}

}  // namespace

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN mapKey) {
  // Compared before any notification: one that changes the map fails the call.
  KeyMatched = mapKey == MapKeyCounter ? 1 : 0;
  if (FirstExitCall) {
    SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES);
    SignalGroup(EFI_EVENT_GROUP_BEFORE_EXIT_BOOT_SERVICES);
    if (TimerArch != nullptr) (void)TimerArch->SetTimerPeriod(TimerArch, 0);
    SignalGroup(EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
    FirstExitCall = 0;
  }
  EFI_STATUS status = CheckMapKey(mapKey);
  if (EFI_ERROR(status)) {
    SignalGroup(ExitBootServicesFailedGroup);
    return status;
  }

  ExitBootServicesDone = TRUE;
  ReportStatus(EFI_PROGRESS_CODE, EFI_SOFTWARE_EFI_BOOT_SERVICE | EFI_SW_BS_PC_EXIT_BOOT_SERVICES, &FoundationCallerId,
               nullptr);
  UnprotectRuntimeImages();
  if (CpuArch != nullptr) (void)CpuArch->DisableInterrupt(CpuArch);

  // Nothing of boot services stays reachable from the system table.
  if (SystemTableCopy != nullptr) {
    SystemTableCopy->ConsoleInHandle = nullptr;
    SystemTableCopy->ConIn = nullptr;
    SystemTableCopy->ConsoleOutHandle = nullptr;
    SystemTableCopy->ConOut = nullptr;
    SystemTableCopy->StandardErrorHandle = nullptr;
    SystemTableCopy->StdErr = nullptr;
    SystemTableCopy->BootServices = nullptr;
    UpdateTableCrc(&SystemTableCopy->Hdr);
  }
  ZeroMemory(&BootServicesTable, sizeof(BootServicesTable));
  BootServices = nullptr;
  LibBootServices = nullptr;
  RuntimeArch->AtRuntime = TRUE;
  return EFI_SUCCESS;
}

void ResetExitBootServices() {
  FirstExitCall = 1;
  KeyMatched = 0;
}
