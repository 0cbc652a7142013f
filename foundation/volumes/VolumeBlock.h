// Read-only block protocol instances over firmware volumes that lie in
// memory: the record behind each instance, its creation and its members.
#pragma once

#include "pi/FirmwareVolumeBlock.h"
#include "uefi/DevicePath.h"

inline constexpr UINT64 kBufferVolumeBlockSignature = SignatureOf32("_FVB");

// Offset and length of one logical block; entry n is block n, blocks follow
// each other without gaps in block-map order.
struct BlockTableEntry {
  UINT64 Base;  // byte offset from BaseAddress
  UINT64 Length;
};
static_assert(sizeof(BlockTableEntry) == 16);

// One per volume, EfiBootServicesData pool, never freed once installed. The
// volume image belongs to whoever supplied it and must stay in place: Read
// copies straight out of it.
struct BufferVolumeBlock {
  UINT64 Signature;  // kBufferVolumeBlockSignature; cleared before the record is freed
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL FvbInstance;
  UINT64 NumBlocks;
  BlockTableEntry* BlockTable;  // NumBlocks entries
  EFI_FVB_ATTRIBUTES_2 FvbAttributes;
  UINT8* BaseAddress;  // the volume header; FvLength bytes from here
  UINT32 AuthenticationStatus;
};
static_assert(offsetof(BufferVolumeBlock, FvbInstance) == 24);
static_assert(offsetof(BufferVolumeBlock, NumBlocks) == 88);

// Device paths that name a volume: its FvName when it has an extended
// header, otherwise the memory range it occupies.
#pragma pack(push, 1)
struct FvNameDevicePath {
  MEDIA_FW_VOL_DEVICE_PATH Volume;
  EFI_DEVICE_PATH_PROTOCOL End;
};
struct FvRangeDevicePath {
  MEMMAP_DEVICE_PATH Range;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(FvNameDevicePath) == 24);
static_assert(sizeof(FvRangeDevicePath) == 28);

// A block instance over the volume image at `header` (its extent is the
// header's FvLength), installed with its device path on a new handle. The
// handle goes to `handleOut` (when given) whatever the result.
[[nodiscard]] EFI_STATUS CreateFvbOnBuffer(const VOID* header, EFI_HANDLE parentHandle, UINT32 authenticationStatus,
                                           EFI_HANDLE* handleOut);

// DXE service: a block instance with no parent and status 0; success only
// when the file system also accepted the volume.
EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID* FirmwareVolumeHeader, UINTN Size, EFI_HANDLE* FirmwareVolumeHandle);

// The record around a block interface, or NULL when `fvb` is not the
// instance of a BufferVolumeBlock. Reads the signature only when it lies in
// system memory, so foreign interfaces anywhere are safe to test.
BufferVolumeBlock* BufferVolumeBlockOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb);

// Members of the instance.
EFI_STATUS EFIAPI BufferFvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                         EFI_FVB_ATTRIBUTES_2* Attributes);
EFI_STATUS EFIAPI BufferFvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* Address);
EFI_STATUS EFIAPI BufferFvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                        UINTN* NumberOfBlocks);
EFI_STATUS EFIAPI BufferFvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                UINTN* NumBytes, UINT8* Buffer);

// The one routine behind every member a read-only volume does not offer
// (block and file-system protocols alike): EFI_UNSUPPORTED, nothing else.
extern "C" EFI_STATUS EFIAPI UnsupportedVolumeService();
template <typename Slot>
struct UnsupportedSlot;
template <typename R, typename... A>
struct UnsupportedSlot<R(EFIAPI*)(A...)> {
  static R EFIAPI Call(A...) { return UnsupportedVolumeService(); }
};
template <typename R, typename... A>
struct UnsupportedSlot<R(EFIAPI*)(A..., ...)> {
  static R EFIAPI Call(A..., ...) { return UnsupportedVolumeService(); }
};
#define UNSUPPORTED_MEMBER(Type, member) (&UnsupportedSlot<decltype(Type::member)>::Call)
