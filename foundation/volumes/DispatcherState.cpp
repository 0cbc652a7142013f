// The dispatcher's globals, its start-up, the architectural protocols it
// asks about, and its dump and consistency check.
#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/Dispatcher.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "support/ProtocolLib.h"
#include "uefi/Guids.h"

// Guarded by DriverListLock (changes only; reading walks take no lock).
ListEntry DriverList = {&DriverList, &DriverList};
// A head linked to itself is an empty list, so a walk before start-up ends at once.
ListEntry ReadyQueue = {&ReadyQueue, &ReadyQueue};
ListEntry KnownVolumeList = {&KnownVolumeList, &KnownVolumeList};
TplLock DriverListLock = MakeTplLock(TPL_HIGH_LEVEL);
UINT8 DispatchActive = 0;
DriverRecord** AnchoredDrivers = nullptr;
UINTN AnchoredCount = 0;
// True from the start, because an empty array already matches an empty DriverList.
bool AnchoredComplete = true;

namespace {
UINTN AnchoredCapacity = 0;

// Grows by doubling: 16 slots, then 32, then 64. When pool runs out it returns false with the old
// array and count untouched.
bool AppendAnchored(DriverRecord& driver) {
  if (AnchoredCount == AnchoredCapacity) {
    UINTN capacity = AnchoredCapacity == 0 ? 16 : 2 * AnchoredCapacity;
    auto* grown = static_cast<DriverRecord**>(AllocateBootServicesPool(capacity * sizeof(DriverRecord*)));
    if (grown == nullptr) return false;
    if (AnchoredCount != 0) CopyMemory(grown, AnchoredDrivers, AnchoredCount * sizeof(DriverRecord*));
    // Freed only after the copy, so the pointers carry over; the 17th driver moves 16 of them into
    // 32 slots.
    if (AnchoredDrivers != nullptr) (void)FreePool(AnchoredDrivers);
    AnchoredDrivers = grown;
    AnchoredCapacity = capacity;
  }
  AnchoredDrivers[AnchoredCount++] = &driver;
  return true;
}
}  // namespace

void NoteAnchoredDriver(DriverRecord& driver, bool newest) {
  // Once an append has failed the array lacks a driver, so it stays out of use until
  // ResetDispatcher.
  if (!AnchoredComplete) return;
  if (newest) {
    // AddDriver has just put the record at the tail of DriverList, so appending keeps list order.
    AnchoredComplete = AppendAnchored(driver);
    return;
  }
  // A depex read again later: rare, so the array is simply rebuilt in
  // list order.
  AnchoredCount = 0;
  // The re-read driver is already in DriverList with its flag set, so the walk picks it up in
  // place. With A and C in the array and B between them in the list, the result is A, B, C;
  // appending would give A, C, B and change the order in which drivers sharing an anchor are
  // queued.
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* other = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    if (other->RunsBefore == 0 && other->RunsAfter == 0) continue;
    if (!AppendAnchored(*other)) {
      AnchoredComplete = false;
      return;
    }
  }
}
VOID* FvArrivalRegistration = nullptr;

namespace {

// Each flag is 0 or 1, so the sum counts the states. DepexRetry is left out: it marks a driver
// that has no state yet.
UINTN StatesSet(const DriverRecord& driver) {
  return driver.Dependent + driver.Unrequested + driver.Scheduled + driver.Untrusted + driver.Initialized;
}

}  // namespace

bool ArmDispatcher() {
  return ArmProtocolNotify(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, TPL_CALLBACK, &OnFvArrival, nullptr,
                           &FvArrivalRegistration) != nullptr;
}

// Must come before ArmDispatcher, since it clears the registration OnFvArrival passes to
// LocateHandle.
void ResetDispatcher() {
  InitializeList(&DriverList);
  InitializeList(&ReadyQueue);
  InitializeList(&KnownVolumeList);
  DriverListLock = MakeTplLock(TPL_HIGH_LEVEL);
  DispatchActive = 0;
  FvArrivalRegistration = nullptr;
  // Records of an earlier boot are forgotten, not freed.
  AnchoredDrivers = nullptr;
  AnchoredCount = 0;
  // Cleared together with the count: 0 == 0 makes the next append allocate instead of writing
  // through the null array.
  AnchoredCapacity = 0;
  AnchoredComplete = true;
  ResetDepexStack();
}

void DumpDriverList() {
  DebugPrint(DEBUG_INFO, "dispatcher: %a\n", DispatchActive != 0 ? "dispatching" : "idle");
  for (ListEntry* link : ListRange{&DriverList}) {
    DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    // With no state set, the driver is still waiting for LoadDepex to succeed.
    const char* state = driver->Initialized  ? "initialized"
                        : driver->Scheduled   ? "scheduled"
                        : driver->Untrusted   ? "untrusted"
                        : driver->Unrequested ? "unrequested"
                        : driver->Dependent   ? "dependent"
                                              : "depex pending";
    DebugPrint(DEBUG_INFO, "  %g %a%a%a image %p volume %p\n", &driver->FileGuid, state,
               driver->RunsBefore ? " before" : driver->RunsAfter ? " after" : "", driver->VolumeImage ? " fv" : "",
               driver->ImageHandle, driver->VolumeHandle);
  }
}

// Takes no lock. ScheduleWithBeforeAfter leaves a driver stateless while it queues the BEFORE
// drivers, so a call at that point reports "driver in no state".
const char* CheckDriverList() {
  for (ListEntry* link = DriverList.Forward; link != &DriverList; link = link->Forward) {
    if (link->Forward->Back != link) return "driver list links broken";
    DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
    if (driver->Signature != kDriverRecordSignature) return "driver list holds a record that is not a driver";
    if (StatesSet(*driver) > 1) return "driver in more than one state";
    if (StatesSet(*driver) == 0 && driver->DepexRetry == 0) return "driver in no state";
    if (driver->DepexRetry != 0 && StatesSet(*driver) != 0) return "driver with a pending depex already has a state";
    // Holds because both change under one guard, and removal clears the link.
    if ((driver->Scheduled != 0) != IsLinked(&driver->ScheduledLink)) return "Scheduled differs from queue membership";
    if (driver->RunsBefore != 0 && driver->RunsAfter != 0) return "driver both before and after";
  }
  // The reverse direction: whatever is linked here must be a driver marked Scheduled.
  for (ListEntry* link = ReadyQueue.Forward; link != &ReadyQueue; link = link->Forward) {
    if (link->Forward->Back != link) return "ready queue links broken";
    DriverRecord* driver = LIST_RECORD(link, DriverRecord, ScheduledLink);
    if (driver->Signature != kDriverRecordSignature || driver->Scheduled == 0) return "ready queue holds a driver not scheduled";
  }
  for (ListEntry* link = KnownVolumeList.Forward; link != &KnownVolumeList; link = link->Forward) {
    if (link->Forward->Back != link) return "known volume list links broken";
    if (LIST_RECORD(link, KnownVolume, Link)->Signature != kKnownVolumeSignature) return "known volume without signature";
  }
  // An incomplete array is not used for scheduling, so it is not compared.
  if (AnchoredComplete) {
    UINTN at = 0;
    for (ListEntry* link : ListRange{&DriverList}) {
      DriverRecord* driver = LIST_RECORD(link, DriverRecord, DiscoveredLink);
      if (driver->RunsBefore == 0 && driver->RunsAfter == 0) continue;
      // The bound is tested first, so no slot past the count is read.
      if (at >= AnchoredCount || AnchoredDrivers[at] != driver) return "anchored drivers not listed in list order";
      ++at;
    }
    // Entries left over after the walk belong to no anchored driver in the list.
    if (at != AnchoredCount) return "anchored drivers list a driver that is not anchored";
  }
  if (DriverListLock.State != LockState::Released) return "DriverListLock held";
  return nullptr;
}
