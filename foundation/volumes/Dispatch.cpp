// Dispatch, Schedule and Trust: the ready queue is drained through
// LoadImage and StartImage, then the waiting drivers' expressions are
// evaluated again, until a pass schedules nothing.
#include "foundation/events/Event.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/BootProfile.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/Dispatcher.h"
#include "support/Debug.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

namespace {

constexpr EFI_STATUS_CODE_VALUE kLoadImageBegin = 0x03040002;  // EFI_SW_PC_INIT_BEGIN for the DXE core
constexpr EFI_STATUS_CODE_VALUE kLoadImageEnd = 0x03040003;    // EFI_SW_PC_INIT_END

DriverRecord* DriverOfLink(ListEntry* link) {
  return LIST_RECORD(link, DriverRecord, DiscoveredLink);
}

// Members of the DXE-dispatch group do their work in their own notify
// functions; the dispatcher's member has none.
VOID EFIAPI DispatchGroupNotify(EFI_EVENT, VOID*) {}

// Drivers that must run just before (or after) `driver`: matched by file
// name in any volume.
void ScheduleIfAnchoredTo(DriverRecord& other, const DriverRecord& driver, bool before) {
  if (&other == &driver || other.Dependent == 0) return;
  if ((before ? other.RunsBefore : other.RunsAfter) == 0) return;
  if (!GuidEqual(other.AnchorGuid, driver.FileGuid)) return;
  ScheduleWithBeforeAfter(other);
}

void ScheduleAnchoredTo(const DriverRecord& driver, bool before) {
  if (!AnchoredComplete) {
    for (ListEntry* link : ListRange{&DriverList}) ScheduleIfAnchoredTo(*DriverOfLink(link), driver, before);
    return;
  }
  // Indexed: the array does not change while drivers are scheduled.
  for (UINTN i = 0; i < AnchoredCount; ++i) ScheduleIfAnchoredTo(*AnchoredDrivers[i], driver, before);
}

// Takes the head of the ready queue through loading and starting.
// true when something was started (or a volume image opened).
bool RunQueueHead() {
  DriverRecord* driver = LIST_RECORD(ReadyQueue.Forward, DriverRecord, ScheduledLink);
  if (driver->ImageHandle == nullptr && driver->VolumeImage == 0) {
    EFI_HANDLE image = nullptr;
    EFI_STATUS status = BootServices->LoadImage(FALSE, FoundationImageHandle, driver->FilePath, nullptr, 0, &image);
    if (EFI_ERROR(status)) {
      DebugPrint(DEBUG_ERROR, "dispatcher: driver %g not loaded: %r\n", &driver->FileGuid, status);
      // An untrusted image may come back loaded; Trust loads it afresh, so
      // this copy is not kept.
      if (image != nullptr) (void)BootServices->UnloadImage(image);
      TplGuard guard(DriverListLock);
      if (status == EFI_SECURITY_VIOLATION) {
        driver->Untrusted = 1;
      } else {
        driver->Initialized = 1;
      }
      driver->Scheduled = 0;
      RemoveEntryList(&driver->ScheduledLink, /*clear=*/true);
      return false;
    }
    driver->ImageHandle = image;
    ProfileNameImage(image, driver->FileGuid, driver->VolumeHandle);
  }
  {
    TplGuard guard(DriverListLock);
    driver->Scheduled = 0;
    driver->Initialized = 1;
    RemoveEntryList(&driver->ScheduledLink, /*clear=*/true);
  }
  if (driver->VolumeImage != 0) {
    const EFI_STATUS status = OpenNestedVolume(driver->Volume, driver->VolumeHandle, driver->FileGuid);
    if (EFI_ERROR(status)) DebugPrint(DEBUG_ERROR, "dispatcher: volume image %g not opened: %r\n", &driver->FileGuid, status);
  } else {
    (void)StatusCodeWithData(kLoadImageBegin, nullptr, nullptr, &driver->ImageHandle);
    const EFI_STATUS status = BootServices->StartImage(driver->ImageHandle, nullptr, nullptr);
    if (EFI_ERROR(status)) DebugPrint(DEBUG_ERROR, "dispatcher: driver %g returned %r\n", &driver->FileGuid, status);
    (void)StatusCodeWithData(kLoadImageEnd, nullptr, nullptr, &driver->ImageHandle);
  }
  return true;
}

// One pass over every driver: re-read pending expressions, schedule the
// drivers whose expressions now hold. true when anything was scheduled.
bool ScheduleReadyDrivers() {
  bool scheduled = false;
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = DriverOfLink(link);
    if (driver->DepexRetry != 0) {
      LoadDepex(*driver);
      if (driver->RunsBefore != 0 || driver->RunsAfter != 0) NoteAnchoredDriver(*driver, /*newest=*/false);
    }
    if (driver->Dependent == 0 || !EvaluateDepex(*driver)) continue;
    ScheduleWithBeforeAfter(*driver);
    scheduled = true;
  }
  return scheduled;
}

}  // namespace

void ScheduleWithBeforeAfter(DriverRecord& driver) {
  // Taken out of Dependent first: two anchored drivers of the same name
  // would otherwise schedule each other for ever.
  {
    TplGuard guard(DriverListLock);
    driver.Dependent = 0;
  }
  ScheduleAnchoredTo(driver, /*before=*/true);
  {
    TplGuard guard(DriverListLock);
    driver.Scheduled = 1;
    InsertTailList(&ReadyQueue, &driver.ScheduledLink);
  }
  ScheduleAnchoredTo(driver, /*before=*/false);
}

EFI_STATUS EFIAPI Dispatch() {
  if (DispatchActive != 0) return EFI_ALREADY_STARTED;
  DispatchActive = 1;
  EFI_EVENT dispatchEvent = nullptr;
  EFI_STATUS status = CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &DispatchGroupNotify, nullptr,
                                    &EFI_EVENT_GROUP_DXE_DISPATCH, &dispatchEvent);
  if (EFI_ERROR(status)) {
    DispatchActive = 0;
    return status;
  }
  EFI_STATUS result = EFI_NOT_FOUND;
  do {
    while (!IsListEmpty(&ReadyQueue)) {
      if (RunQueueHead()) result = EFI_SUCCESS;
    }
    // Every drained queue tells the group, once something has started.
    if (result == EFI_SUCCESS) (void)SignalEvent(dispatchEvent);
  } while (ScheduleReadyDrivers());
  (void)CloseEvent(dispatchEvent);
  DispatchActive = 0;
  return result;
}

EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* DriverName) {
  if (DriverName == nullptr) return EFI_NOT_FOUND;
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = DriverOfLink(link);
    if (driver->VolumeHandle != FirmwareVolumeHandle || driver->Unrequested == 0 ||
        !GuidEqual(driver->FileGuid, *DriverName)) {
      continue;
    }
    TplGuard guard(DriverListLock);
    driver->Dependent = 1;
    driver->Unrequested = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* DriverName) {
  if (DriverName == nullptr) return EFI_NOT_FOUND;
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = DriverOfLink(link);
    if (driver->VolumeHandle != FirmwareVolumeHandle || driver->Untrusted == 0 ||
        !GuidEqual(driver->FileGuid, *DriverName)) {
      continue;
    }
    TplGuard guard(DriverListLock);
    driver->Scheduled = 1;
    driver->Untrusted = 0;
    InsertTailList(&ReadyQueue, &driver->ScheduledLink);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
