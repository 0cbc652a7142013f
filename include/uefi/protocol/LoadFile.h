// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL (UEFI standard,
// "Load File Protocol"): both share one function type; LoadFile2 is only
// used for non-boot files, so its BootPolicy is always FALSE.
#pragma once

#include "uefi/SystemTable.h"

struct EFI_LOAD_FILE_PROTOCOL;

// A NULL Buffer (or one smaller than the file) gives EFI_BUFFER_TOO_SMALL
// and the needed size in *BufferSize.
typedef EFI_STATUS(EFIAPI* EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                          BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);

typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
typedef EFI_LOAD_FILE EFI_LOAD_FILE2;
