// Service slots of the memory subsystem.
#pragma once

#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"

#define SLOT_AllocatePages (&AllocatePages)
#define SLOT_FreePages (&FreePages)
#define SLOT_GetMemoryMap (&GetMemoryMap)
#define SLOT_AllocatePool (&AllocatePool)
#define SLOT_FreePool (&FreePool)
#define SLOT_AddMemorySpace (&AddMemorySpace)
#define SLOT_AllocateMemorySpace (&AllocateMemorySpace)
#define SLOT_FreeMemorySpace (&FreeMemorySpace)
#define SLOT_RemoveMemorySpace (&RemoveMemorySpace)
#define SLOT_GetMemorySpaceDescriptor (&GetMemorySpaceDescriptor)
#define SLOT_SetMemorySpaceAttributes (&SetMemorySpaceAttributes)
#define SLOT_GetMemorySpaceMap (&GetMemorySpaceMap)
#define SLOT_AddIoSpace (&AddIoSpace)
#define SLOT_AllocateIoSpace (&AllocateIoSpace)
#define SLOT_FreeIoSpace (&FreeIoSpace)
#define SLOT_RemoveIoSpace (&RemoveIoSpace)
#define SLOT_GetIoSpaceDescriptor (&GetIoSpaceDescriptor)
#define SLOT_GetIoSpaceMap (&GetIoSpaceMap)
#define SLOT_SetMemorySpaceCapabilities (&SetMemorySpaceCapabilities)
