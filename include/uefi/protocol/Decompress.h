// EFI_DECOMPRESS_PROTOCOL (UEFI standard, "Decompress Protocol"): the
// EFI 1.1 compression format, decoded into a caller buffer with a caller
// scratch buffer.
#pragma once

#include "uefi/Base.h"

struct EFI_DECOMPRESS_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_DECOMPRESS_GET_INFO)(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                                                    UINT32* DestinationSize, UINT32* ScratchSize);
typedef EFI_STATUS(EFIAPI* EFI_DECOMPRESS_DECOMPRESS)(EFI_DECOMPRESS_PROTOCOL* This, VOID* Source, UINT32 SourceSize,
                                                      VOID* Destination, UINT32 DestinationSize, VOID* Scratch,
                                                      UINT32 ScratchSize);

struct EFI_DECOMPRESS_PROTOCOL {
  EFI_DECOMPRESS_GET_INFO GetInfo;
  EFI_DECOMPRESS_DECOMPRESS Decompress;
};
static_assert(sizeof(EFI_DECOMPRESS_PROTOCOL) == 16);
static_assert(offsetof(EFI_DECOMPRESS_PROTOCOL, Decompress) == 8);
