// The four service tables, the placeholders that stand in their slots until
// a subsystem or a later driver provides the service, and the other static
// records of start-up.
#include "foundation/events/Event.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/image/ImageRecord.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Hob.h"
#include "foundation/volumes/ConfigTable.h"
#include "foundation/volumes/VolumeStartup.h"
#include "support/MemoryOps.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

// Slot contents, one header per subsystem (after the pending macros).
#include "foundation/start/ServiceSlots.h"

// The pending placeholders in the tables cast this result to their slot's return type. Arguments
// are ignored and output parameters stay as the caller left them, so a caller must test the status
// before using any output; RecomputeHeaderCrc does so with CalculateCrc32.
extern "C" EFI_STATUS EFIAPI NotAvailableYet() { return EFI_NOT_AVAILABLE_YET; }

// LibraryStartup puts this in the ResetSystem slot in place of the silent placeholder. It reports
// an error status code and then returns, so code that calls ResetSystem this early keeps running.
VOID EFIAPI ResetNotReady(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
  ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_EFI_RUNTIME_SERVICE | EFI_SUBCLASS_SPECIFIC,
               &FoundationCallerId, nullptr);
}

namespace {


// The initialisers are positional: each must stand in the place of its EFI_BOOT_SERVICES member.
// The null reserved entry holds its place too; without it every later service would move up one
// slot. The header's CRC32 starts as 0.
const EFI_BOOT_SERVICES kBootServicesInitial = {
    {EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0},
    SLOT_RaiseTPL,
    SLOT_RestoreTPL,
    SLOT_AllocatePages,
    SLOT_FreePages,
    SLOT_GetMemoryMap,
    SLOT_AllocatePool,
    SLOT_FreePool,
    SLOT_CreateEvent,
    SLOT_SetTimer,
    SLOT_WaitForEvent,
    SLOT_SignalEvent,
    SLOT_CloseEvent,
    SLOT_CheckEvent,
    SLOT_InstallProtocolInterface,
    SLOT_ReinstallProtocolInterface,
    SLOT_UninstallProtocolInterface,
    SLOT_HandleProtocol,
    nullptr,  // reserved
    SLOT_RegisterProtocolNotify,
    SLOT_LocateHandle,
    SLOT_LocateDevicePath,
    SLOT_InstallConfigurationTable,
    SLOT_LoadImage,
    SLOT_StartImage,
    SLOT_Exit,
    SLOT_UnloadImage,
    SLOT_ExitBootServices,
    PENDING(GetNextMonotonicCount),  // provided by a monotonic-counter driver
    SLOT_Stall,
    SLOT_SetWatchdogTimer,
    SLOT_ConnectController,
    SLOT_DisconnectController,
    SLOT_OpenProtocol,
    SLOT_CloseProtocol,
    SLOT_OpenProtocolInformation,
    SLOT_ProtocolsPerHandle,
    SLOT_LocateHandleBuffer,
    SLOT_LocateProtocol,
    SLOT_InstallMultipleProtocolInterfaces,
    SLOT_UninstallMultipleProtocolInterfaces,
    PENDING(CalculateCrc32),  // provided by a runtime driver
    &CopyMemService,
    &SetMemService,
    SLOT_CreateEventEx,
};

// Also positional. Whether a slot starts as a real function or a placeholder is decided by the
// SLOT_ macro in the owning subsystem's Slots.h, not here.
const EFI_DXE_SERVICES kDxeServicesInitial = {
    {DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(EFI_DXE_SERVICES), 0, 0},
    SLOT_AddMemorySpace,
    SLOT_AllocateMemorySpace,
    SLOT_FreeMemorySpace,
    SLOT_RemoveMemorySpace,
    SLOT_GetMemorySpaceDescriptor,
    SLOT_SetMemorySpaceAttributes,
    SLOT_GetMemorySpaceMap,
    SLOT_AddIoSpace,
    SLOT_AllocateIoSpace,
    SLOT_FreeIoSpace,
    SLOT_RemoveIoSpace,
    SLOT_GetIoSpaceDescriptor,
    SLOT_GetIoSpaceMap,
    SLOT_Dispatch,
    SLOT_Schedule,
    SLOT_Trust,
    SLOT_ProcessFirmwareVolume,
    SLOT_SetMemorySpaceCapabilities,
};

// Every slot starts as a placeholder. LibraryStartup replaces ResetSystem through
// RuntimeServicesCopy, which changes the template itself when no pool copy could be made; this
// constant is never written, so a reset can restore the slot.
const EFI_RUNTIME_SERVICES kRuntimeServicesInitial = {
    {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0},
    PENDING_RT(GetTime),
    PENDING_RT(SetTime),
    PENDING_RT(GetWakeupTime),
    PENDING_RT(SetWakeupTime),
    PENDING_RT(SetVirtualAddressMap),
    PENDING_RT(ConvertPointer),
    PENDING_RT(GetVariable),
    PENDING_RT(GetNextVariableName),
    PENDING_RT(SetVariable),
    PENDING_RT(GetNextHighMonotonicCount),
    PENDING_RT(ResetSystem),
    PENDING_RT(UpdateCapsule),
    PENDING_RT(QueryCapsuleCapabilities),
    PENDING_RT(QueryVariableInfo),
};

// The last two values, no entries and no array, must agree with a ConfigTableCapacity of 0.
// BootServices points at the writable table, so a slot replaced there is seen through the system
// table.
const EFI_SYSTEM_TABLE kSystemTableInitial = {
    {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0},
    nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,             // RuntimeServices: the copy, set at step 3
    &BootServicesTable,  // BootServices
    0, nullptr,
};

// Built-in: types 0 to 14, EfiRuntimeServicesData again, then the terminator.
const EFI_MEMORY_TYPE_INFORMATION kTypeBinSizesInitial[kTypeBinCount] = {
    {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
    {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {6, 0}, {16, 0},
};

// Gives only the fields known before the hand-off list is read; the rest are zero. Started is TRUE
// because the foundation is already running and never passes through StartImage. Step 4 adds base,
// size, entry point and handle from the module HOB.
ImageRecord FoundationImageInitial() {
  ImageRecord record{};
  record.Signature = kImageRecordSignature;
  record.ImageType = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  record.Started = TRUE;
  record.LoadedImage.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  record.LoadedImage.ImageCodeType = EfiBootServicesCode;
  record.LoadedImage.ImageDataType = EfiBootServicesData;
  return record;
}

}  // namespace

// The writable tables are separate from the constants above so that slots can change during a boot
// and still be put back by ResetStartupGlobals.
EFI_BOOT_SERVICES BootServicesTable = kBootServicesInitial;
EFI_DXE_SERVICES DxeServicesTable = kDxeServicesInitial;
EFI_RUNTIME_SERVICES RuntimeServicesTemplate = kRuntimeServicesInitial;
EFI_SYSTEM_TABLE SystemTableTemplate = kSystemTableInitial;

// Null until step 3. ConfigTableSystemTable falls back to the template while it is null.
EFI_SYSTEM_TABLE* SystemTableCopy = nullptr;
// Never null: it designates the template until step 3 has a pool copy, and stays there if that
// allocation fails.
EFI_RUNTIME_SERVICES* RuntimeServicesCopy = &RuntimeServicesTemplate;
EFI_BOOT_SERVICES* BootServices = &BootServicesTable;
// Stays null when step 4 is skipped; step 12 tests it before adding the debug image entry.
EFI_HANDLE FoundationImageHandle = nullptr;
UINT64 TscFrequency = 0;
UINT32 TraceHubBase = 0;
UINT8 TraceSettings = 0;
// Repeats kTypeBinSizesInitial, so the two lists must be changed together. Step 9 publishes the
// address of this array, not a copy.
EFI_MEMORY_TYPE_INFORMATION TypeBinSizes[kTypeBinCount] = {
    {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0},
    {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {6, 0}, {16, 0},
};

ImageRecord FoundationImage = {};
ImageRecord* RunningImage = nullptr;

// FoundationMain runs this before anything else, so state from an earlier run in the same process
// or memory cannot leak into the new boot. Anything set before the call is lost, which is why
// FoundationMain assigns HobList again afterwards.
void ResetStartupGlobals() {
  CopyMemory(&BootServicesTable, &kBootServicesInitial, sizeof(BootServicesTable));
  CopyMemory(&DxeServicesTable, &kDxeServicesInitial, sizeof(DxeServicesTable));
  CopyMemory(&RuntimeServicesTemplate, &kRuntimeServicesInitial, sizeof(RuntimeServicesTemplate));
  CopyMemory(&SystemTableTemplate, &kSystemTableInitial, sizeof(SystemTableTemplate));
  CopyMemory(TypeBinSizes, kTypeBinSizesInitial, sizeof(TypeBinSizes));
  SystemTableCopy = nullptr;
  RuntimeServicesCopy = &RuntimeServicesTemplate;
  BootServices = &BootServicesTable;
  FoundationImageHandle = nullptr;
  TscFrequency = 0;
  TraceHubBase = 0;
  TraceSettings = 0;
  FoundationImage = FoundationImageInitial();
  RunningImage = nullptr;
  HobList = nullptr;
  ResetStatusCodeCache();
  ResetTaskPriority();
  ResetEventServices();
  ResetMemoryServices();
  ResetProtocolDatabase();
  ResetArchProtocolTables();
  ResetExitBootServices();
  // Pairs with the SystemTableTemplate copy above, which clears the array pointer and entry count.
  // A capacity left over from before would make AppendEntry skip growing and write through a null
  // array.
  ResetConfigTables();
  ResetVolumeServices();
  ResetImageServices();
}
