// The dispatcher's fixture driver (see DispatchFixture.h). Built twice: as
// a plain driver, and with DISPATCH_ARCH as the one that also provides the
// architectural protocols.
#include "tests/firmware/images/DispatchFixture.h"

#include "pi/BdsArch.h"
#include "pi/CpuArch.h"
#include "pi/MetronomeArch.h"
#include "pi/RuntimeArch.h"
#include "pi/SecurityArch.h"
#include "pi/TimerArch.h"
#include "pi/WatchdogArch.h"
#include "uefi/DevicePath.h"
#include "uefi/Guids.h"
#include "uefi/SystemTable.h"
#include "uefi/protocol/LoadedImage.h"

namespace {

// On entry the driver finds its own file name, fills a pool record and publishes that record under
// two GUIDs on one new handle. The DISPATCH_ARCH build then installs static protocol tables whose
// functions return fixed answers without touching hardware. FixtureEntry must set this pointer
// first, because OwnFileName, InstallArchProtocols and the later BdsEntry call all go through it.
EFI_BOOT_SERVICES* Services = nullptr;
EFI_GUID StartedGuid = kFixtureStartedGuid;
EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;

// The name in the last firmware-file node of the loaded image's path.
EFI_GUID OwnFileName(EFI_HANDLE image) {
  // Stays all zero when the protocol lookup fails or no file node turns up.
  EFI_GUID name = {};
  VOID* interface = nullptr;
  if (EFI_ERROR(Services->HandleProtocol(image, &LoadedImageGuid, &interface))) return name;
  const EFI_DEVICE_PATH_PROTOCOL* node = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface)->FilePath;
  // The cap of 64 nodes ends the walk even if the path has no end node.
  for (unsigned guard = 0; node != nullptr && guard < 64 && !IsDevicePathEnd(node); ++guard) {
    UINT16 length = DevicePathNodeLength(node);
    // A length shorter than the node header, zero above all, would keep the walk in place or land
    // it inside the same node.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    // 20 bytes are the 4-byte header plus the 16-byte GUID. There is no break after a match, so a
    // later file node overwrites an earlier one.
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_PIWG_FW_FILE_DP && length >= 20) {
      name = reinterpret_cast<const MEDIA_FW_VOL_FILEPATH_DEVICE_PATH*>(node)->FvFileName;
    }
    node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(node) + length);
  }
  return name;
}

#ifdef DISPATCH_ARCH
EFI_STATUS EFIAPI CpuSwitch(EFI_CPU_ARCH_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI CpuFlush(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, EFI_CPU_FLUSH_TYPE) {
  return EFI_SUCCESS;
}
// Reports interrupts as disabled, whatever CpuSwitch was asked to do before.
EFI_STATUS EFIAPI CpuState(EFI_CPU_ARCH_PROTOCOL*, BOOLEAN* state) {
  *state = FALSE;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI CpuInit(EFI_CPU_ARCH_PROTOCOL*, EFI_CPU_INIT_TYPE) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CpuHandler(EFI_CPU_ARCH_PROTOCOL*, EFI_EXCEPTION_TYPE, EFI_CPU_INTERRUPT_HANDLER) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI CpuTimer(EFI_CPU_ARCH_PROTOCOL*, UINT32, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CpuAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) { return EFI_SUCCESS; }
// CpuSwitch fills both the enable and the disable slot.
EFI_CPU_ARCH_PROTOCOL Cpu = {&CpuFlush, &CpuSwitch, &CpuSwitch, &CpuState, &CpuInit, &CpuHandler,
                             &CpuTimer, &CpuAttributes, 0, 4};

EFI_TIMER_NOTIFY TickHandler = nullptr;
EFI_STATUS EFIAPI TimerRegister(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY notify) {
  TickHandler = notify;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TimerSetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
// The answer is fixed at 100000 units of 100 ns, which is 10 ms, even after TimerSetPeriod was
// given another value.
EFI_STATUS EFIAPI TimerGetPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  *period = 100000;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI TimerSoft(EFI_TIMER_ARCH_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_TIMER_ARCH_PROTOCOL Timer = {&TimerRegister, &TimerSetPeriod, &TimerGetPeriod, &TimerSoft};

EFI_STATUS EFIAPI MetronomeWait(EFI_METRONOME_ARCH_PROTOCOL*, UINT32) { return EFI_SUCCESS; }
EFI_METRONOME_ARCH_PROTOCOL Metronome = {&MetronomeWait, 10};

EFI_STATUS EFIAPI WatchdogRegister(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, EFI_WATCHDOG_TIMER_NOTIFY) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI WatchdogSet(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64) { return EFI_SUCCESS; }
// A period of 0 tells the caller that the watchdog is disabled.
EFI_STATUS EFIAPI WatchdogGet(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  *period = 0;
  return EFI_SUCCESS;
}
EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Watchdog = {&WatchdogRegister, &WatchdogSet, &WatchdogGet};

EFI_STATUS EFIAPI SecurityPass(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_SUCCESS;
}
EFI_SECURITY_ARCH_PROTOCOL Security = {&SecurityPass};

// Each list head points to itself in both directions, which is how an empty circular list looks;
// null links would break the first insertion.
EFI_RUNTIME_ARCH_PROTOCOL Runtime = {
    {&Runtime.ImageHead, &Runtime.ImageHead}, {&Runtime.EventHead, &Runtime.EventHead}, 48, 1, 0, nullptr, nullptr,
    FALSE, FALSE};

UINT32 BdsEntries = 0;
// Each entry adds a new handle carrying the address of the same counter, so after two entries both
// handles lead to the value 2. Unlike a real boot device selection, this one returns.
VOID EFIAPI BdsEntry(EFI_BDS_ARCH_PROTOCOL*) {
  ++BdsEntries;
  EFI_HANDLE handle = nullptr;
  EFI_GUID reached = kFixtureBdsReachedGuid;
  (void)Services->InstallProtocolInterface(&handle, &reached, EFI_NATIVE_INTERFACE, &BdsEntries);
}
EFI_BDS_ARCH_PROTOCOL Bds = {&BdsEntry};

// Gives each of six protocols a distinct non-null interface address; InstallArchProtocols uses
// indices 0 to 5.
UINT64 PresenceOnly[6] = {};

void InstallArchProtocols() {
  struct Entry {
    EFI_GUID Guid;
    VOID* Interface;
  } entries[] = {
      {EFI_SECURITY_ARCH_PROTOCOL_GUID, &Security},
      {EFI_CPU_ARCH_PROTOCOL_GUID, &Cpu},
      {EFI_METRONOME_ARCH_PROTOCOL_GUID, &Metronome},
      {EFI_TIMER_ARCH_PROTOCOL_GUID, &Timer},
      {EFI_BDS_ARCH_PROTOCOL_GUID, &Bds},
      {EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &Watchdog},
      {EFI_RUNTIME_ARCH_PROTOCOL_GUID, &Runtime},
      {EFI_VARIABLE_ARCH_PROTOCOL_GUID, &PresenceOnly[0]},
      {EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID, &PresenceOnly[1]},
      {EFI_CAPSULE_ARCH_PROTOCOL_GUID, &PresenceOnly[2]},
      {EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID, &PresenceOnly[3]},
      {EFI_RESET_ARCH_PROTOCOL_GUID, &PresenceOnly[4]},
      {EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID, &PresenceOnly[5]},
  };
  for (Entry& entry : entries) {
    // Reset to null on each pass so that every protocol gets a handle of its own.
    EFI_HANDLE handle = nullptr;
    (void)Services->InstallProtocolInterface(&handle, &entry.Guid, EFI_NATIVE_INTERFACE, entry.Interface);
  }
}
#endif

}  // namespace

extern "C" EFI_STATUS EFIAPI FixtureEntry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  Services = system->BootServices;
  FixtureStartRecord* record = nullptr;
  // Pool memory rather than a local, since the published record must outlive this call.
  if (EFI_ERROR(Services->AllocatePool(EfiBootServicesData, sizeof(*record), reinterpret_cast<VOID**>(&record)))) {
    return EFI_OUT_OF_RESOURCES;
  }
  record->Signature = kFixtureRecordSignature;
  record->FileName = OwnFileName(image);
  record->Image = image;
  // Only Data4[0] changes, so files whose names differ in that byte alone would share a product
  // GUID.
  EFI_GUID product = FixtureProductOf(record->FileName);
  EFI_HANDLE handle = nullptr;
  // One call installs both GUIDs or neither, so the failure path has only the record to free.
  EFI_STATUS status = Services->InstallMultipleProtocolInterfaces(&handle, &StartedGuid, record, &product, record,
                                                                  nullptr);
  // A driver that fails leaves nothing behind: its image is unloaded, and
  // protocols installed from it would point into freed memory.
  if (EFI_ERROR(status)) {
    (void)Services->FreePool(record);
    return status;
  }
#ifdef DISPATCH_ARCH
  // Comes after the last failure return, because the tables live inside this image and must stay
  // loaded.
  InstallArchProtocols();
#endif
  return EFI_SUCCESS;
}
