// The protocol handler database: boot services and the internal operations
// the rest of the foundation uses.
#pragma once

#include "foundation/handles/HandleRecords.h"
#include "uefi/SystemTable.h"

// --- Boot services ------------------------------------------------------------
EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                           VOID* interface);
EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* oldInterface,
                                             VOID* newInterface);
EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface);
EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface);
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...);
EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...);

EFI_STATUS EFIAPI RegisterProtocolNotify(EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID* protocol, VOID* searchKey,
                               UINTN* bufferSize, EFI_HANDLE* buffer);
EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, EFI_GUID* protocol, VOID* searchKey,
                                     UINTN* noHandles, EFI_HANDLE** buffer);
EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface);
EFI_STATUS EFIAPI LocateDevicePath(EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** devicePath, EFI_HANDLE* device);

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface, EFI_HANDLE agentHandle,
                               EFI_HANDLE controllerHandle, UINT32 attributes);
EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, EFI_GUID* protocol, EFI_HANDLE agentHandle,
                                EFI_HANDLE controllerHandle);
EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE handle, EFI_GUID* protocol,
                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entryBuffer, UINTN* entryCount);
EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** protocolBuffer, UINTN* protocolBufferCount);

EFI_STATUS EFIAPI ConnectController(EFI_HANDLE controllerHandle, EFI_HANDLE* driverImageHandle,
                                    EFI_DEVICE_PATH_PROTOCOL* remainingDevicePath, BOOLEAN recursive);
EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controllerHandle, EFI_HANDLE driverImageHandle,
                                       EFI_HANDLE childHandle);

// --- Internal operations -------------------------------------------------------
// EFI_INVALID_PARAMETER for anything that is not a live handle; never reads
// memory outside GCD system memory.
[[nodiscard]] EFI_STATUS CheckHandle(EFI_HANDLE handle);
// Lock held by the caller for the lookups below.
ProtocolGuidRecord* LookupGuidRecord(const EFI_GUID& protocol, bool create);
ProtocolInterfaceRecord* LookupInterfaceRecord(HandleRecord* handle, const EFI_GUID& protocol, VOID* interface);
// Validates the handle first; NULL when invalid or without the GUID.
ProtocolInterfaceRecord* FirstInterfaceRecord(EFI_HANDLE handle, const EFI_GUID& protocol);
// The common install path; `notify` signals the GUID's registrations.
[[nodiscard]] EFI_STATUS InstallInterfaceCommon(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                                VOID* interface, bool notify);
// Lock held. Frees a handle left without interfaces, unless it is pinned.
void FreeHandleIfUnused(HandleRecord* handle);
ProtocolInterfaceRecord* UnlinkFromProtocol(HandleRecord* handle, const EFI_GUID& protocol, VOID* interface);
// Lock held; may drop it around driver code. Forces drivers off the
// interface; EFI_ACCESS_DENIED (drivers reconnected) when users remain.
[[nodiscard]] EFI_STATUS DisconnectUsers(HandleRecord* handle, ProtocolInterfaceRecord* record);
// Closes every open record whose agent is `agent`, on every interface of
// every handle, as CloseProtocol would one (agent, controller) pair at a
// time: records whose controller is no longer a handle stay (lock not held).
void CloseOpensOfAgent(EFI_HANDLE agent);
// Connects every handle whose ChangeKey is above `key` (lock not held).
void ConnectChangedHandles(UINT64 key);
// Removes every registration that uses the event (CloseEvent).
void DropEventNotifications(EFI_EVENT event);

// Start-up: the database back to empty for a fresh boot (records of an
// earlier boot are forgotten, not freed).
void ResetProtocolDatabase();

// Debugging and tests: every handle with its interfaces and opens on the
// debug output; and a consistency check that returns NULL when every
// invariant holds, or a description of the first fault found.
void DumpHandleDatabase();
const char* CheckHandleDatabase();
