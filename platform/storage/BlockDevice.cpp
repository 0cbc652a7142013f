/*
 * Serves EFI_BLOCK_IO_PROTOCOL from a BlockBackend by turning block numbers into byte offsets.
 * CreateBlockDevice builds one pool record that holds the protocol, its media description and the
 * backend, and installs it on a new handle; each protocol call then finds that record again from
 * its This pointer. Reads and writes pass one shared check before they reach the backend.
 * FillMedium writes to the backend directly, so the write budget, the written-byte count and the
 * read-only flag apply to WriteBlocks alone.
 */
#include "platform/storage/BlockDevice.h"

#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

// Steps back from the embedded BlockIo member to the start of its record; the signature tells a
// record made here from another producer's instance.
BlockDeviceRecord* Owner(EFI_BLOCK_IO_PROTOCOL* This) {
  auto* record = reinterpret_cast<BlockDeviceRecord*>(reinterpret_cast<UINT8*>(This) -
                                                      offsetof(BlockDeviceRecord, BlockIo));
  return record->Signature == kBlockDeviceSignature ? record : nullptr;
}

// Common checks of ReadBlocks and WriteBlocks.
EFI_STATUS CheckTransfer(BlockDeviceRecord* device, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize, VOID* buffer) {
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  if (!device->Media.MediaPresent) return EFI_NO_MEDIA;
  if (mediaId != device->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // An empty transfer succeeds whatever the LBA, and both callers return before they reach the
  // backend.
  if (bufferSize == 0) return EFI_SUCCESS;
  if (bufferSize % device->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 blocks = bufferSize / device->Media.BlockSize;
  // Compares with the blocks remaining, because lba + blocks could wrap. With LastBlock 99, LBA 98
  // leaves 99 - 98 + 1 = 2 blocks: two pass, three fail.
  if (lba > device->Media.LastBlock || blocks > device->Media.LastBlock - lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Reset(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN) {
  return Owner(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize,
                             VOID* buffer) {
  BlockDeviceRecord* device = Owner(This);
  EFI_STATUS status = CheckTransfer(device, mediaId, lba, bufferSize, buffer);
  if (EFI_ERROR(status) || bufferSize == 0) return status;
  return device->Backend.Read(device->Backend.Context, lba * device->Media.BlockSize, bufferSize, buffer);
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 mediaId, EFI_LBA lba, UINTN bufferSize,
                              VOID* buffer) {
  BlockDeviceRecord* device = Owner(This);
  EFI_STATUS status = CheckTransfer(device, mediaId, lba, bufferSize, buffer);
  if (EFI_ERROR(status) || bufferSize == 0) return status;
  if (device->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  UINT64 offset = lba * device->Media.BlockSize;
  if (device->WriteBudget != ~0ull) {
    // An injected failure: the blocks within the budget reach the medium,
    // the rest of this transfer does not, as when a drive dies mid-write.
    UINT64 left = device->WriteBudget > device->BytesWritten ? device->WriteBudget - device->BytesWritten : 0;
    if (left < bufferSize) {
      // Rounds down to whole blocks. With 512-byte blocks, a budget of 1300 and nothing written
      // yet, 1300 - 276 = 1024 bytes go out; the 276 left are less than a block, so later writes
      // store nothing.
      UINTN partial = static_cast<UINTN>(left - left % device->Media.BlockSize);
      if (partial > 0) (void)device->Backend.Write(device->Backend.Context, offset, partial, buffer);
      device->BytesWritten += partial;
      return EFI_DEVICE_ERROR;
    }
  }
  status = device->Backend.Write(device->Backend.Context, offset, bufferSize, buffer);
  // A full transfer counts against the budget only once the backend has accepted it.
  if (!EFI_ERROR(status)) device->BytesWritten += bufferSize;
  return status;
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL* This) {
  BlockDeviceRecord* device = Owner(This);
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  if (!device->Media.MediaPresent) return EFI_NO_MEDIA;
  return device->Backend.Flush(device->Backend.Context);
}

}  // namespace

BlockDeviceRecord* CreateBlockDevice(const BlockBackend& backend, UINT32 blockSize,
                                     const EFI_DEVICE_PATH_PROTOCOL* path) {
  // A power of two shares no bit with the number below it: 512 & 511 is 0, while 520 & 519 is 512
  // and is refused.
  if (blockSize == 0 || (blockSize & (blockSize - 1)) != 0) return nullptr;
  UINT64 bytes = backend.Size(backend.Context);
  // Guarantees one whole block; with none, the LastBlock computation below would wrap.
  if (bytes < blockSize) return nullptr;
  auto* device = static_cast<BlockDeviceRecord*>(AllocateZeroedPool(EfiBootServicesData, sizeof(BlockDeviceRecord)));
  if (device == nullptr) return nullptr;
  // The installed interface points at this path, so it must be the record's own copy: callers pass
  // paths that live on the stack or are freed after the call.
  device->DevicePath = DuplicateDevicePath(path);
  if (device->DevicePath == nullptr) {
    FreeLibPool(device);
    return nullptr;
  }
  device->Signature = kBlockDeviceSignature;
  // The function pointers are copied, but Context stays the caller's and must outlive the device.
  // On failure it is left for the caller to release.
  device->Backend = backend;
  device->WriteBudget = ~0ull;
  device->Media.MediaId = 1;
  device->Media.MediaPresent = TRUE;
  device->Media.BlockSize = blockSize;
  device->Media.IoAlign = 0;
  device->Media.LastBlock = bytes / blockSize - 1;
  device->Media.LogicalBlocksPerPhysicalBlock = 1;
  device->Media.OptimalTransferLengthGranularity = 1;
  device->BlockIo = {EFI_BLOCK_IO_PROTOCOL_REVISION3, &device->Media, Reset, ReadBlocks, WriteBlocks, FlushBlocks};
  EFI_GUID blockIoGuid = EFI_BLOCK_IO_PROTOCOL_GUID;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EFI_STATUS status = LibBootServices->InstallMultipleProtocolInterfaces(
      &device->Handle, &blockIoGuid, &device->BlockIo, &pathGuid, device->DevicePath, nullptr);
  if (EFI_ERROR(status)) {
    device->Signature = 0;
    FreeLibPool(device->DevicePath);
    FreeLibPool(device);
    return nullptr;
  }
  return device;
}

BlockDeviceRecord* BlockDeviceOf(EFI_BLOCK_IO_PROTOCOL* blockIo) { return blockIo ? Owner(blockIo) : nullptr; }

// Writes one reusable 1 MiB buffer chunk after chunk, then flushes. The first failed write ends
// the loop, skips the flush and leaves the earlier chunks overwritten. The pseudo-random stream
// depends only on the medium's size, so media of equal size receive the same bytes.
EFI_STATUS FillMedium(BlockDeviceRecord* device, UINT8 value, bool pseudoRandom) {
  constexpr UINTN kChunk = 1u << 20;
  auto* buffer = static_cast<UINT8*>(AllocateBootData(kChunk));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT64 total = (device->Media.LastBlock + 1) * device->Media.BlockSize;
  UINT64 state = 0x9E3779B97F4A7C15ull ^ total;
  EFI_STATUS status = EFI_SUCCESS;
  for (UINT64 offset = 0; offset < total && !EFI_ERROR(status); offset += kChunk) {
    UINTN size = total - offset < kChunk ? static_cast<UINTN>(total - offset) : kChunk;
    if (pseudoRandom) {
      // A crypto erase leaves unreadable data, not zeros.
      for (UINTN i = 0; i < size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        CopyMemory(buffer + i, &state, size - i < 8 ? size - i : 8);
      }
    } else if (offset == 0) {
      // Later chunks reuse the buffer unchanged, so one fill is enough.
      FillMemory8(buffer, kChunk, value);
    }
    status = device->Backend.Write(device->Backend.Context, offset, size, buffer);
  }
  if (!EFI_ERROR(status)) status = device->Backend.Flush(device->Backend.Context);
  FreeLibPool(buffer);
  return status;
}
