// EFI_RUNTIME_ARCH_PROTOCOL (PI standard, volume 2): the lists of
// runtime images and runtime events that the runtime driver walks at
// SetVirtualAddressMap, and its view of the memory map.
#pragma once

#include "support/List.h"
#include "uefi/Base.h"

// The PI list link is the project's intrusive list link: same two pointers,
// same order, so the foundation's list operations work on these heads.
typedef ListEntry EFI_LIST_ENTRY;
static_assert(sizeof(EFI_LIST_ENTRY) == 16);

struct EFI_RUNTIME_IMAGE_ENTRY {
  VOID* ImageBase;
  UINT64 ImageSize;
  VOID* RelocationData;
  EFI_HANDLE Handle;
  EFI_LIST_ENTRY Link;
};
static_assert(offsetof(EFI_RUNTIME_IMAGE_ENTRY, Link) == 32);
static_assert(sizeof(EFI_RUNTIME_IMAGE_ENTRY) == 48);

struct EFI_RUNTIME_EVENT_ENTRY {
  UINT32 Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY NotifyFunction;
  VOID* NotifyContext;
  // Declared as a pointer to EFI_EVENT by the PI standard; it holds
  // the event itself, which the runtime driver passes to NotifyFunction.
  EFI_EVENT* Event;
  EFI_LIST_ENTRY Link;
};
static_assert(offsetof(EFI_RUNTIME_EVENT_ENTRY, NotifyTpl) == 8);
static_assert(offsetof(EFI_RUNTIME_EVENT_ENTRY, Event) == 32);
static_assert(offsetof(EFI_RUNTIME_EVENT_ENTRY, Link) == 40);
static_assert(sizeof(EFI_RUNTIME_EVENT_ENTRY) == 56);

struct EFI_RUNTIME_ARCH_PROTOCOL {
  EFI_LIST_ENTRY ImageHead;  // EFI_RUNTIME_IMAGE_ENTRY records
  EFI_LIST_ENTRY EventHead;  // EFI_RUNTIME_EVENT_ENTRY records
  UINTN MemoryDescriptorSize;
  UINT32 MemoryDescriptorVersion;
  UINTN MemoryMapSize;
  EFI_MEMORY_DESCRIPTOR* MemoryMapPhysical;
  EFI_MEMORY_DESCRIPTOR* MemoryMapVirtual;
  BOOLEAN VirtualMode;
  BOOLEAN AtRuntime;
};
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, EventHead) == 16);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, MemoryDescriptorVersion) == 40);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, MemoryMapSize) == 48);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, VirtualMode) == 72);
static_assert(offsetof(EFI_RUNTIME_ARCH_PROTOCOL, AtRuntime) == 73);
static_assert(sizeof(EFI_RUNTIME_ARCH_PROTOCOL) == 80);
