// EFI_LOADED_IMAGE_PROTOCOL (UEFI standard).
#pragma once

#include "uefi/SystemTable.h"

// Describes a loaded image to itself and to others: who loaded it, from where, with which options,
// and where it lies in memory. The debug table below lists such records, so that a debugger can
// find loaded images.
inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD_FN)(EFI_HANDLE ImageHandle);

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  // Length of LoadOptions in bytes; the options are binary data and need not end in a NUL.
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD_FN Unload;
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64);

// PE subsystems of UEFI images.
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr UINT16 EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER = 13;

// Debug image information table (UEFI standard, "Debug Support").
inline constexpr UINT32 EFI_DEBUG_IMAGE_INFO_UPDATE_IN_PROGRESS = 0x01;
inline constexpr UINT32 EFI_DEBUG_IMAGE_INFO_TABLE_MODIFIED = 0x02;
inline constexpr UINT32 EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL = 0x01;

struct EFI_DEBUG_IMAGE_INFO_NORMAL {
  UINT32 ImageInfoType;
  EFI_LOADED_IMAGE_PROTOCOL* LoadedImageProtocolInstance;
  EFI_HANDLE ImageHandle;
};

// Both members share one pointer: read the type through ImageInfoType before using NormalImage.
union EFI_DEBUG_IMAGE_INFO {
  UINT32* ImageInfoType;
  EFI_DEBUG_IMAGE_INFO_NORMAL* NormalImage;
};

struct EFI_DEBUG_IMAGE_INFO_TABLE_HEADER {
  // Volatile because a debugger may inspect it from outside the program's normal flow.
  volatile UINT32 UpdateStatus;
  // Counts table entries, not bytes.
  UINT32 TableSize;
  EFI_DEBUG_IMAGE_INFO* EfiDebugImageInfoTable;
};
static_assert(sizeof(EFI_DEBUG_IMAGE_INFO_TABLE_HEADER) == 16);
