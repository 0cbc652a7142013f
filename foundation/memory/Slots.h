// Service slots of the memory subsystem.
#pragma once

#include "foundation/memory/Memory.h"

// The page, pool and memory-map slots take a function's address directly, so the function must be
// declared wherever the macro is used.
#define SLOT_AllocatePages (&AllocatePages)
#define SLOT_FreePages (&FreePages)
#define SLOT_GetMemoryMap (&GetMemoryMap)
#define SLOT_AllocatePool (&AllocatePool)
#define SLOT_FreePool (&FreePool)
// The remaining slots go through PENDING_DXE. A macro body is expanded only where the slot is
// used, so PENDING_DXE has to be defined by that point, not necessarily before this header.
#define SLOT_AddMemorySpace PENDING_DXE(AddMemorySpace)
#define SLOT_AllocateMemorySpace PENDING_DXE(AllocateMemorySpace)
#define SLOT_FreeMemorySpace PENDING_DXE(FreeMemorySpace)
#define SLOT_RemoveMemorySpace PENDING_DXE(RemoveMemorySpace)
#define SLOT_GetMemorySpaceDescriptor PENDING_DXE(GetMemorySpaceDescriptor)
#define SLOT_SetMemorySpaceAttributes PENDING_DXE(SetMemorySpaceAttributes)
#define SLOT_GetMemorySpaceMap PENDING_DXE(GetMemorySpaceMap)
#define SLOT_AddIoSpace PENDING_DXE(AddIoSpace)
#define SLOT_AllocateIoSpace PENDING_DXE(AllocateIoSpace)
#define SLOT_FreeIoSpace PENDING_DXE(FreeIoSpace)
#define SLOT_RemoveIoSpace PENDING_DXE(RemoveIoSpace)
#define SLOT_GetIoSpaceDescriptor PENDING_DXE(GetIoSpaceDescriptor)
#define SLOT_GetIoSpaceMap PENDING_DXE(GetIoSpaceMap)
#define SLOT_SetMemorySpaceCapabilities PENDING_DXE(SetMemorySpaceCapabilities)
