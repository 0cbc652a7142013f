// The driver dispatcher: every driver of every firmware volume, its
// dependency expression, and the order drivers are loaded and started in.
#pragma once

#include "foundation/events/Tpl.h"
#include "support/List.h"
#include "uefi/DevicePath.h"
#include "uefi/protocol/FirmwareVolume2.h"

inline constexpr UINT64 kDriverRecordSignature = SignatureOf32("drvr");
inline constexpr UINT64 kKnownVolumeSignature = SignatureOf32("know");

// One per driver or volume-image file; zero-filled boot-services pool,
// never freed. The state flags and both links change only under
// DriverListLock. Dependent, Unrequested, Scheduled, Untrusted and
// Initialized are the dispatcher states; at most one of them is set.
struct DriverRecord {
  UINT64 Signature;
  ListEntry DiscoveredLink;  // DriverList
  ListEntry ScheduledLink;   // ReadyQueue while Scheduled
  EFI_HANDLE VolumeHandle;
  EFI_GUID FileGuid;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;  // volume path + file node; NULL without a volume path
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume;
  UINT8* Depex;  // DXE depex section body, pool; NULL when the file has none
  UINT64 DepexSize;
  UINT8 RunsBefore;  // first opcode BEFORE
  UINT8 RunsAfter;   // first opcode AFTER
  EFI_GUID AnchorGuid;
  UINT8 Dependent;    // waiting for its expression
  UINT8 Unrequested;  // SOR: waiting for Schedule
  UINT8 Scheduled;    // on ReadyQueue
  UINT8 Untrusted;    // LoadImage said EFI_SECURITY_VIOLATION: waiting for Trust
  UINT8 Initialized;  // started, or given up
  UINT8 DepexRetry;   // depex not extractable yet: read again next pass
  EFI_HANDLE ImageHandle;
  UINT8 VolumeImage;  // EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE
};
static_assert(offsetof(DriverRecord, DiscoveredLink) == 8);
static_assert(offsetof(DriverRecord, ScheduledLink) == 24);
static_assert(offsetof(DriverRecord, VolumeHandle) == 40);
static_assert(offsetof(DriverRecord, FileGuid) == 48);
static_assert(offsetof(DriverRecord, FilePath) == 64);
static_assert(offsetof(DriverRecord, Depex) == 80);
static_assert(offsetof(DriverRecord, RunsBefore) == 96);
static_assert(offsetof(DriverRecord, AnchorGuid) == 100);
static_assert(offsetof(DriverRecord, Dependent) == 116);
static_assert(offsetof(DriverRecord, DepexRetry) == 121);
static_assert(offsetof(DriverRecord, ImageHandle) == 128);
static_assert(offsetof(DriverRecord, VolumeImage) == 136);

// One per volume handle the dispatcher has looked at; lives for the rest
// of boot services.
struct KnownVolume {
  UINT64 Signature;
  ListEntry Link;  // KnownVolumeList
  EFI_HANDLE VolumeHandle;
  EFI_GUID FvName;  // all zero without an extended header, or when unreadable
};

// Every DriverRecord in discovery order; the FIFO of scheduled ones; every
// KnownVolume. Changes under DriverListLock (TPL_HIGH_LEVEL); reading walks
// take no lock.
extern ListEntry DriverList;
extern ListEntry ReadyQueue;
extern ListEntry KnownVolumeList;
extern TplLock DriverListLock;
// The BEFORE and AFTER drivers of DriverList, in its order, so scheduling
// a driver looks only at the drivers anchored somewhere instead of walking
// every driver. AnchoredComplete is false when the array could not grow:
// the walks then take the whole DriverList. Changed with DriverList.
extern DriverRecord** AnchoredDrivers;
extern UINTN AnchoredCount;
extern bool AnchoredComplete;
// After a driver became anchored: adds it (a new driver at the end of the
// list) or, for one re-read later, rebuilds the array in list order.
void NoteAnchoredDriver(DriverRecord& driver, bool newest);

// Set while Dispatch runs: it is not re-entrant.
extern UINT8 DispatchActive;
extern VOID* FvArrivalRegistration;

// DXE services.
EFI_STATUS EFIAPI Dispatch();
EFI_STATUS EFIAPI Schedule(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* DriverName);
EFI_STATUS EFIAPI Trust(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID* DriverName);

// Notify function of the volume notification: every new volume's drivers
// into DriverList.
VOID EFIAPI OnFvArrival(EFI_EVENT event, VOID* context);

// Internal operations.
KnownVolume* RecordNewVolume(EFI_HANDLE handle);
[[nodiscard]] EFI_STATUS AddDriver(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_HANDLE handle, const EFI_GUID& name,
                                   EFI_FV_FILETYPE type);
// The handle's device path followed by a PI firmware-file node for `name`
// and the end node, in new pool; NULL without a device path or pool.
EFI_DEVICE_PATH_PROTOCOL* BuildFileDevicePath(EFI_HANDLE handle, const EFI_GUID& name);
void LoadDepex(DriverRecord& driver);
[[nodiscard]] bool EvaluateDepex(DriverRecord& driver);
void ScheduleWithBeforeAfter(DriverRecord& driver);
[[nodiscard]] EFI_STATUS OpenNestedVolume(EFI_FIRMWARE_VOLUME2_PROTOCOL* volume, EFI_HANDLE handle,
                                          const EFI_GUID& name);

// Start-up: the volume notification (step 21); false when it could not be
// armed.
bool ArmDispatcher();
// Start-up: no drivers, volumes or depex stack of an earlier boot.
void ResetDispatcher();
void ResetDepexStack();
// Bytes the depex stack holds room for (tests).
UINTN DepexStackCapacity();

// Debugging and tests: every driver with its state on the debug output;
// and a consistency check that returns NULL when the lists and flags are
// sound, or a description of the first fault found.
void DumpDriverList();
const char* CheckDriverList();
