// Variable and time stand-in: EFI variables kept in boot-services pool with
// the GetVariable / GetNextVariableName / SetVariable / QueryVariableInfo
// rules of the UEFI standard, and a real-time clock that a periodic
// timer moves on once a second. Start-up fills the runtime-services slots
// and installs the variable, variable-write and real-time-clock
// architectural protocols.
#pragma once

#include "uefi/SystemTable.h"

[[nodiscard]] EFI_STATUS StartVariableServices(const EFI_TIME& startTime);
extern "C" EFI_STATUS EFIAPI VariableServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

EFI_STATUS EFIAPI StandInGetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data);
EFI_STATUS EFIAPI StandInGetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
EFI_STATUS EFIAPI StandInSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);
EFI_STATUS EFIAPI StandInQueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                           UINT64* maximumVariableSize);
EFI_STATUS EFIAPI StandInGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
EFI_STATUS EFIAPI StandInSetTime(EFI_TIME* time);

// Test hooks: the clock moved on by `seconds` (dates roll over months and
// years); every later SetVariable answers `status` (EFI_SUCCESS: normal).
void AdvanceStandInClock(UINT64 seconds);
void InjectSetVariableStatus(EFI_STATUS status);

// Largest variable (name and data) the store accepts, and its total room.
inline constexpr UINTN kMaxVariableBytes = 64 * 1024;
inline constexpr UINTN kVariableStoreBytes = 4 * 1024 * 1024;

// On the emulator with a variable file: loads its non-volatile variables
// and keeps the file current from then on (VariableStore.cpp).
void KeepVariablesInHostFile();

// Empties the store (a fresh boot); records, names and data are then
// allocated from `pool`.
void ResetVariableStore(EFI_MEMORY_TYPE pool = EfiBootServicesData);

// The machine-independent variable services: an empty store in `pool`, the
// four runtime-services slots filled, the variable and variable-write
// architectural protocols installed. After ExitBootServices (a runtime
// driver's LibBootServices is NULL) only variables with runtime access are
// seen and SetVariable answers EFI_UNSUPPORTED: there is no pool to keep
// changes in.
[[nodiscard]] EFI_STATUS InstallVariableServices(EFI_MEMORY_TYPE pool);

// At SetVirtualAddressMap: every pointer of the store through
// rt->ConvertPointer (a runtime driver's virtual-address hook).
void ConvertVariableStore(EFI_RUNTIME_SERVICES* rt);

typedef void (*VariableDumpSink)(const CHAR8* line, VOID* context);
void DumpVariables(VariableDumpSink sink, VOID* context);
const CHAR8* CheckVariableInvariants();
// The date and time checks of SetTime (also used for the clock).
bool TimeIsValid(const EFI_TIME& time);
