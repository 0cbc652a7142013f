// Foundation globals set by start-up and read everywhere.
#pragma once

#include "pi/DxeServices.h"
#include "pi/Hob.h"
#include "uefi/SystemTable.h"

// The live tables. Boot and DXE services are static and never copied; the
// system table and runtime services are pool copies made at step 3 (the
// runtime pointer designates the template until then).
extern EFI_BOOT_SERVICES BootServicesTable;
extern EFI_DXE_SERVICES DxeServicesTable;
extern EFI_SYSTEM_TABLE SystemTableTemplate;
extern EFI_RUNTIME_SERVICES RuntimeServicesTemplate;

extern EFI_SYSTEM_TABLE* SystemTableCopy;
extern EFI_RUNTIME_SERVICES* RuntimeServicesCopy;
extern EFI_BOOT_SERVICES* BootServices;
extern EFI_HANDLE FoundationImageHandle;
extern UINT64 TscFrequency;
extern UINT32 TraceHubBase;
extern UINT8 TraceSettings;

// The static memory-type bin sizes, published as a configuration table.
inline constexpr UINTN kTypeBinCount = 17;
extern EFI_MEMORY_TYPE_INFORMATION TypeBinSizes[kTypeBinCount];

// Image entry functions run by start-up before the first dispatch;
// NULL-terminated.
extern EFI_IMAGE_ENTRY_POINT const BuiltInEntryTable[];

// Restores every table and global of this directory to its build-time
// contents, so that each boot starts from the same state.
void ResetStartupGlobals();

// Placeholder of services that later drivers provide.
extern "C" EFI_STATUS EFIAPI NotAvailableYet();
// ResetSystem until a reset driver arrives: reports and fails.
VOID EFIAPI ResetNotReady(EFI_RESET_TYPE type, EFI_STATUS status, UINTN dataSize, VOID* data);

// The page of step 11 (NULL when it could not be allocated) and the static
// debug image information table header it publishes.
extern EFI_SYSTEM_TABLE_POINTER* SystemTablePointerPage;
struct EFI_DEBUG_IMAGE_INFO_TABLE_HEADER;
extern EFI_DEBUG_IMAGE_INFO_TABLE_HEADER DebugImageInfoTableHeader;

// Module name of the foundation's own file (from its module HOB); the
// dispatcher fills the loaded image's file path when it meets that file.
extern const EFI_GUID* FoundationOwnFileName;
