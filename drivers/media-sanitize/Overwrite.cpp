// Clear and Purge by the driver itself: every block of the medium is
// overwritten through EFI_BLOCK_IO_PROTOCOL in 64 MiB chunks, or LUN by LUN
// for devices behind SCSI pass-through.
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ProgressState.h"
#include "support/DevicePathLib.h"
#include "support/MemoryLib.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"
#include "uefi/protocol/BlockIo.h"
#include "uefi/protocol/ExtScsiPassThru.h"

namespace sanitize {
namespace {

// Overwrites a medium through its Block I/O, either that of the device itself or that of each LUN
// found behind SCSI pass-through. The entry points set the title, the kind and the stage text;
// OverwriteMedium then sets the totals, opens the window, runs the timer around WriteAllBlocks and
// closes the window. Both sides meet in the global Progress: the write loop advances CurrentCount
// and the timer callback reads it, so the totals must be in place before the timer starts.
constexpr UINTN kChunkPages = 0x4000;
constexpr UINT32 kChunkBytes = kChunkPages * EFI_PAGE_SIZE;  // 64 MiB
constexpr UINT8 kLunSkipped = 0xC1;

// Owns kChunkPages pages but has no destructor, so whoever allocates must call Free on the way
// out.
struct ChunkBuffer {
  UINT8* Data = nullptr;
  [[nodiscard]] EFI_STATUS Allocate() {
    EFI_PHYSICAL_ADDRESS address = 0;
    EFI_STATUS status = Driver.BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData, kChunkPages, &address);
    if (!EFI_ERROR(status)) Data = reinterpret_cast<UINT8*>(address);
    return status;
  }
  void Free() {
    if (Data != nullptr) (void)Driver.BootServices->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Data), kChunkPages);
    // Cleared so that a second Free does nothing.
    Data = nullptr;
  }
};

// The medium of `io`, or NULL when it cannot be overwritten chunk by chunk.
EFI_BLOCK_IO_MEDIA* UsableMedia(EFI_BLOCK_IO_PROTOCOL* io) {
  // OverwriteMedium and WriteAllBlocks dereference io->Media and divide by its BlockSize without
  // looking again, so this check must come before them.
  if (io == nullptr || io->Media == nullptr || !io->Media->MediaPresent) return nullptr;
  // A block size of 0 or above 64 MiB would give chunks of no block.
  if (io->Media->BlockSize == 0 || io->Media->BlockSize > kChunkBytes) return nullptr;
  return io->Media;
}

EFI_BLOCK_IO_PROTOCOL* BlockIoOf(EFI_HANDLE handle) {
  VOID* io = nullptr;
  if (EFI_ERROR(Driver.BootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &io))) {
    return nullptr;
  }
  return static_cast<EFI_BLOCK_IO_PROTOCOL*>(io);
}

// Gives the nanosecond field of the current time as the lower and upper half of the Purge pattern.
// Without runtime services it is 0, which makes the first pass zeros and the second all ones.
UINT32 PatternHalf() {
  EFI_TIME now{};
  if (Driver.RuntimeServices != nullptr) (void)Driver.RuntimeServices->GetTime(&now, nullptr);
  return now.Nanosecond;
}

// Writes every block of the medium; Purge writes each chunk three times
// (pattern, its complement, zeros). Stops at the first failing write.
EFI_STATUS WriteAllBlocks(EFI_BLOCK_IO_PROTOCOL* io, UINT8* buffer, bool purge) {
  EFI_BLOCK_IO_MEDIA* media = io->Media;
  UINT32 blockSize = media->BlockSize;
  // Rounded down to whole blocks: 512-byte blocks give 131072 per chunk.
  UINT64 chunkBlocks = kChunkBytes / blockSize;
  UINT64 total = Progress.TotalBlocks;
  for (UINT64 lba = 0; lba < total; lba += chunkBlocks) {
    // The last chunk may be shorter. With 300000 blocks of 512 bytes the chunks hold 131072,
    // 131072 and 37856 blocks.
    UINT64 blocks = total - lba < chunkBlocks ? total - lba : chunkBlocks;
    UINTN bytes = blocks * blockSize;
    EFI_STATUS status;
    if (purge) {
      // Held in 64 bits because shifting a 32-bit value by 32 is undefined; 0x12345678 becomes the
      // pattern 0x1234567812345678.
      UINT64 half = PatternHalf();
      FillMemory64(buffer, bytes / sizeof(UINT64), half << 32 | half);
      status = io->WriteBlocks(io, media->MediaId, lba, bytes, buffer);
      if (EFI_ERROR(status)) return status;
      // Inverts the pattern in place, so the second pass needs neither another buffer nor the
      // clock, which would give a different value by now.
      auto* words = reinterpret_cast<UINT64*>(buffer);
      for (UINTN i = 0; i < bytes / sizeof(UINT64); ++i) words[i] = ~words[i];
      status = io->WriteBlocks(io, media->MediaId, lba, bytes, buffer);
      if (EFI_ERROR(status)) return status;
      ZeroMemory(buffer, bytes);
    }
    // This write is shared by both modes. Purge has just zeroed the buffer; Clear relies on the
    // zeros OverwriteMedium put there once, as nothing changes them between chunks.
    status = io->WriteBlocks(io, media->MediaId, lba, bytes, buffer);
    if (EFI_ERROR(status)) return status;
    // Counted only after the chunk's last pass, so during Purge the percentage moves once per
    // chunk and not three times.
    Progress.CurrentCount = lba + blocks;
  }
  return EFI_SUCCESS;
}

// Overwrites the medium of `io` with the window open; shows the error or
// completion message when `showResult`.
EFI_STATUS OverwriteMedium(EFI_BLOCK_IO_PROTOCOL* io, bool purge, bool showResult) {
  // LastBlock is an address, not a count: a last block of 1023 means 1024 blocks.
  SetTotalBlocks(io->Media->LastBlock + 1);
  Progress.CurrentCount = 0;
  ComposeWindowMessage();
  OpenProgressWindow();
  ChunkBuffer buffer;
  EFI_STATUS status = buffer.Allocate();
  if (EFI_ERROR(status)) {
    SetProgressTimer(TimerCancel, 0);
    CloseProgressWindow();
    if (showResult && !purge) ShowErrorMessage(status);
    return status;
  }
  // Clear never fills the buffer itself, so these zeros are the data it writes to the medium.
  ZeroMemory(buffer.Data, kChunkBytes);
  ReadStartTime();
  UpdateProgressWindow();
  SetProgressTimer(TimerPeriodic, kOneSecondTimer);
  status = WriteAllBlocks(io, buffer.Data, purge);
  // The timer stops before the window closes; an expiry in between would send an update for a
  // window that is gone.
  SetProgressTimer(TimerCancel, 0);
  CloseProgressWindow();
  if (showResult) ShowResult(status);
  buffer.Free();
  return status;
}

EFI_STATUS OverwriteByBlockIo(SanitizeDeviceRecord* record, bool purge) {
  if (EFI_ERROR(SetupProgressTitle(record->Handle, nullptr))) return EFI_NOT_FOUND;
  // No overwrite starts when there is no way to show its progress or its result.
  if (Driver.Popup == nullptr) return EFI_DEVICE_ERROR;
  EFI_BLOCK_IO_PROTOCOL* io = BlockIoOf(record->Handle);
  if (UsableMedia(io) == nullptr) return EFI_DEVICE_ERROR;
  Progress.Kind = purge ? kOperationPurge : kOperationClear;
  BeginStageText();
  AppendStageString(purge ? kStrStagePurge : kStrStageClear);
  if (purge) AppendStageString(kStrStageCommandNone);
  AppendStageFormat(kStrStageOf, 1, 1);
  return OverwriteMedium(io, purge, true);
}

// `controller` followed by the single node `node`.
EFI_DEVICE_PATH_PROTOCOL* AppendNode(const EFI_DEVICE_PATH_PROTOCOL* controller, const EFI_DEVICE_PATH_PROTOCOL* node) {
  UINT16 nodeLength = DevicePathNodeLength(node);
  // A node shorter than its own four-byte header is malformed, and its length could not be used
  // for the copy below.
  if (nodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return nullptr;
  // Room for the node and one end node: an 8-byte node takes 12 bytes. BuildDevicePath returns a
  // bare node, while AppendDevicePath needs a terminated path.
  auto* single = static_cast<UINT8*>(AllocateBootData(nodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (single == nullptr) return nullptr;
  CopyMemory(single, node, nodeLength);
  auto* end = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(single + nodeLength);
  end->Type = END_DEVICE_PATH_TYPE;
  end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(end, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  EFI_DEVICE_PATH_PROTOCOL* path = AppendDevicePath(controller, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(single));
  FreeLibPool(single);
  return path;
}

// The Block I/O of the LUN, found through its device path.
EFI_STATUS OpenLun(const SANITIZE_PASS_THRU_CONTEXT* context, UINT8* target, UINT64 lun, EFI_BLOCK_IO_PROTOCOL** io,
                   bool* skip) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* passThru = context->PassThru;
  EFI_DEVICE_PATH_PROTOCOL* node = nullptr;
  EFI_STATUS status = passThru->BuildDevicePath(passThru, target, lun, &node);
  if (EFI_ERROR(status)) return status;
  EFI_DEVICE_PATH_PROTOCOL* path = node ? AppendNode(context->ControllerPath, node) : nullptr;
  // BuildDevicePath allocates the node for its caller; AppendNode has copied it by now.
  if (node != nullptr) (void)Driver.BootServices->FreePool(node);
  *skip = path == nullptr;
  if (path == nullptr) return EFI_SUCCESS;
  // LocateDevicePath advances the pointer it is given, so it works on a copy and `path` stays
  // usable for the free.
  EFI_DEVICE_PATH_PROTOCOL* remaining = path;
  EFI_HANDLE handle = nullptr;
  status = Driver.BootServices->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &remaining,
                                                 &handle);
  FreeLibPool(path);
  if (EFI_ERROR(status)) return status;
  VOID* found = nullptr;
  status = Driver.BootServices->HandleProtocol(handle, const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &found);
  *io = static_cast<EFI_BLOCK_IO_PROTOCOL*>(found);
  return status;
}

}  // namespace

EFI_STATUS ClearByBlockIo(SanitizeDeviceRecord* record) { return OverwriteByBlockIo(record, false); }

EFI_STATUS PurgeByBlockIo(SanitizeDeviceRecord* record) { return OverwriteByBlockIo(record, true); }

EFI_STATUS ClearEachLun(SanitizeDeviceRecord* record, bool purge) {
  const SANITIZE_PASS_THRU_CONTEXT* context = record->PassThruContext;
  if (context == nullptr || context->Present == 0 || context->PassThru == nullptr ||
      context->ControllerPath == nullptr) {
    // Purge without any context reports a device error; a Clear without one, or a context that
    // lacks a part, is an invalid parameter.
    return purge && context == nullptr ? EFI_DEVICE_ERROR : EFI_INVALID_PARAMETER;
  }
  if (Driver.Popup == nullptr) return EFI_DEVICE_ERROR;
  // Purge without a command on such a device is a Clear of each LUN.
  Progress.Kind = kOperationClear;
  UINT8 targetBytes[TARGET_MAX_BYTES];
  // A target of all 0xFF bytes asks GetNextTargetLun for the first LUN. Each call then overwrites
  // target and lun with the next pair, so both must keep their values between rounds.
  FillMemory8(targetBytes, sizeof(targetBytes), 0xFF);
  UINT8* target = targetBytes;
  UINT64 lun = 0;
  EFI_STATUS status;
  for (;;) {
    status = context->PassThru->GetNextTargetLun(context->PassThru, &target, &lun);
    if (EFI_ERROR(status)) break;
    // Only the low byte is compared, so any LUN number ending in 0xC1 is passed over without being
    // opened.
    if ((lun & 0xFF) == kLunSkipped) continue;
    EFI_BLOCK_IO_PROTOCOL* io = nullptr;
    bool skip = false;
    status = OpenLun(context, target, lun, &io, &skip);
    if (EFI_ERROR(status)) break;
    if (skip) continue;
    if (EFI_ERROR(SetupProgressTitle(record->Handle, nullptr))) return EFI_NOT_FOUND;
    if (UsableMedia(io) == nullptr) {
      status = EFI_DEVICE_ERROR;
      ShowErrorMessage(status);
      return status;
    }
    BeginStageText();
    AppendStageString(kStrStageClear);
    AppendStageFormat(kStrStageLun, lun, 0);
    // Runs without its own result message: a failure is shown just below, and success once after
    // the last LUN instead of once per LUN.
    status = OverwriteMedium(io, false, false);
    if (EFI_ERROR(status)) {
      ShowErrorMessage(status);
      return status;
    }
  }
  // The enumeration normally ends with "no further LUN": that is success;
  // any other end is a failure and is shown as one.
  if (status == EFI_NOT_FOUND) {
    ShowCompletionMessage();
    return EFI_SUCCESS;
  }
  ShowErrorMessage(status);
  return status;
}

}  // namespace sanitize
