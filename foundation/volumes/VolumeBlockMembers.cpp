// Members of the read-only block protocol over an in-memory volume.
#include "foundation/memory/Gcd.h"
#include "foundation/volumes/VolumeBlock.h"
#include "support/MemoryOps.h"

BufferVolumeBlock* BufferVolumeBlockOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb) {
  if (fvb == nullptr) return nullptr;
  auto address = reinterpret_cast<UINT64>(fvb);
  if (address < offsetof(BufferVolumeBlock, FvbInstance)) return nullptr;
  UINT64 record = address - offsetof(BufferVolumeBlock, FvbInstance);
  // Both ends of the record must be RAM before the signature is read.
  if (GcdMemoryTypeAt(record) != EfiGcdMemoryTypeSystemMemory ||
      GcdMemoryTypeAt(record + sizeof(BufferVolumeBlock) - 1) != EfiGcdMemoryTypeSystemMemory) {
    return nullptr;
  }
  auto* device = reinterpret_cast<BufferVolumeBlock*>(record);
  return device->Signature == kBufferVolumeBlockSignature ? device : nullptr;
}

namespace {

// Members are only reached through an installed instance, so the record
// is found by offset without the memory-type test; a wrong signature
// still refuses the call instead of reading a stranger's fields.
BufferVolumeBlock* DeviceOf(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb) {
  if (fvb == nullptr) return nullptr;
  auto* device =
      reinterpret_cast<BufferVolumeBlock*>(reinterpret_cast<UINT64>(fvb) - offsetof(BufferVolumeBlock, FvbInstance));
  return device->Signature == kBufferVolumeBlockSignature ? device : nullptr;
}

}  // namespace

EFI_STATUS EFIAPI BufferFvbGetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                         EFI_FVB_ATTRIBUTES_2* Attributes) {
  BufferVolumeBlock* device = DeviceOf(This);
  if (device == nullptr || Attributes == nullptr) return EFI_INVALID_PARAMETER;
  // The image is never written through this instance.
  *Attributes = device->FvbAttributes & ~EFI_FVB2_WRITE_STATUS;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BufferFvbGetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* Address) {
  BufferVolumeBlock* device = DeviceOf(This);
  if (device == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  if ((device->FvbAttributes & EFI_FVB2_MEMORY_MAPPED) == 0) return EFI_UNSUPPORTED;
  *Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(device->BaseAddress);
  return EFI_SUCCESS;
}

// Walks the block map in the volume header: NumberOfBlocks counts the
// blocks of Lba's run from Lba on, which the per-block cache cannot tell.
EFI_STATUS EFIAPI BufferFvbGetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN* BlockSize,
                                        UINTN* NumberOfBlocks) {
  BufferVolumeBlock* device = DeviceOf(This);
  if (device == nullptr || BlockSize == nullptr || NumberOfBlocks == nullptr) return EFI_INVALID_PARAMETER;
  if (Lba >= device->NumBlocks) return EFI_INVALID_PARAMETER;
  EFI_FIRMWARE_VOLUME_HEADER header;
  CopyMemory(&header, device->BaseAddress, sizeof(header));
  UINT64 total = 0;
  // The walk stays inside the header even if the image changed since the
  // instance was made; running off it reads as the {0, 0} end.
  for (UINTN offset = kFvHeaderFixedSize; offset + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= header.HeaderLength;
       offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY entry;
    CopyMemory(&entry, device->BaseAddress + offset, sizeof(entry));
    if (entry.NumBlocks == 0 && entry.Length == 0) break;
    total += entry.NumBlocks;
    if (total > Lba) {
      *BlockSize = entry.Length;
      *NumberOfBlocks = static_cast<UINTN>(total - Lba);
      return EFI_SUCCESS;
    }
  }
  *BlockSize = 0;
  *NumberOfBlocks = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BufferFvbRead(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                UINTN* NumBytes, UINT8* Buffer) {
  BufferVolumeBlock* device = DeviceOf(This);
  if (device == nullptr || NumBytes == nullptr) return EFI_INVALID_PARAMETER;
  if ((device->FvbAttributes & EFI_FVB2_READ_STATUS) == 0) return EFI_ACCESS_DENIED;
  if (Lba >= device->NumBlocks || Offset > device->BlockTable[Lba].Length) {
    *NumBytes = 0;
    return EFI_BAD_BUFFER_SIZE;
  }
  const BlockTableEntry& block = device->BlockTable[Lba];
  UINT64 room = block.Length - Offset;
  UINTN count = *NumBytes <= room ? *NumBytes : static_cast<UINTN>(room);
  if (count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* source = device->BaseAddress + block.Base + Offset;
  if (count != 0 && source != Buffer) CopyMemory(Buffer, source, count);
  if (count == *NumBytes) return EFI_SUCCESS;
  *NumBytes = count;
  return EFI_BAD_BUFFER_SIZE;
}
