// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (PI standard, volume 3): block
// access to the storage of one firmware volume.
#pragma once

#include "pi/FirmwareVolume.h"
#include "uefi/SystemTable.h"

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;
typedef EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_PHYSICAL_ADDRESS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                         EFI_PHYSICAL_ADDRESS* Address);
// NumberOfBlocks: consecutive blocks of BlockSize bytes starting at Lba.
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                                   UINTN* BlockSize, UINTN* NumberOfBlocks);
// A read or write never crosses a block end: the count is cut there and
// the result is EFI_BAD_BUFFER_SIZE.
typedef EFI_STATUS(EFIAPI* EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                         UINTN* NumBytes, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                          UINTN* NumBytes, UINT8* Buffer);
// Variable list of (Lba, count) pairs ended by EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI* EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

inline constexpr EFI_LBA EFI_LBA_LIST_TERMINATOR = 0xFFFFFFFFFFFFFFFFull;

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, Read) == 32);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56);
