// A Block I/O device over a BlockBackend: one handle with
// EFI_BLOCK_IO_PROTOCOL and a device path.
#pragma once

#include "platform/common/StandIn.h"
#include "platform/storage/BlockBackend.h"
#include "uefi/protocol/BlockIo.h"

inline constexpr UINT32 kBlockDeviceSignature = StandInSignature('b', 'l', 'k', 'd');

struct BlockDeviceRecord {
  UINT32 Signature;
  EFI_BLOCK_IO_PROTOCOL BlockIo;
  EFI_BLOCK_IO_MEDIA Media;
  BlockBackend Backend;
  EFI_HANDLE Handle;
  EFI_DEVICE_PATH_PROTOCOL* DevicePath;  // pool
  // Test hook: once this many more bytes have been written, every write
  // fails with EFI_DEVICE_ERROR (~0 = never). Reads are unaffected.
  UINT64 WriteBudget;
  UINT64 BytesWritten;
};

// Creates the record (media from the backend's size; a trailing partial
// block is not addressable) and installs Block I/O and `path` (copied) on
// a new handle. NULL on failure.
BlockDeviceRecord* CreateBlockDevice(const BlockBackend& backend, UINT32 blockSize,
                                     const EFI_DEVICE_PATH_PROTOCOL* path);
// The record of a Block I/O instance this stand-in produced, else NULL.
BlockDeviceRecord* BlockDeviceOf(EFI_BLOCK_IO_PROTOCOL* blockIo);

// Writes `value` over the whole medium through the backend (the simulated
// drive's own erase), in large chunks.
[[nodiscard]] EFI_STATUS FillMedium(BlockDeviceRecord* device, UINT8 value, bool pseudoRandom);
