// HII stand-in: database, string and configuration-routing protocols over
// package lists held in boot-services pool. Built into the hii-services
// driver image and, for host tests, linked as a library.
#pragma once

#include "uefi/protocol/HiiConfigRouting.h"
#include "uefi/protocol/HiiDatabase.h"
#include "uefi/protocol/HiiString.h"

extern EFI_HII_DATABASE_PROTOCOL HiiDatabaseInstance;
extern EFI_HII_STRING_PROTOCOL HiiStringInstance;
extern EFI_HII_CONFIG_ROUTING_PROTOCOL HiiConfigRoutingInstance;

// Empties the database (a fresh boot) and installs the three protocols on a
// new handle, returned in *handle.
[[nodiscard]] EFI_STATUS StartHiiServices(EFI_HANDLE* handle);

// Entry point of the driver image.
extern "C" EFI_STATUS EFIAPI HiiServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Debugging and tests: the package lists with their packages, and a check
// that every record and package list is well formed (NULL when it holds,
// else what is wrong).
typedef void (*HiiDumpSink)(const CHAR8* line, VOID* context);
void DumpHiiDatabase(HiiDumpSink sink, VOID* context);
const CHAR8* CheckHiiDatabaseInvariants();

// The stored package list of a handle (for the form browser stand-in,
// which reads forms in place); NULL for an unknown handle.
const EFI_HII_PACKAGE_LIST_HEADER* HiiPackageListOf(EFI_HII_HANDLE handle);
