// CreateFvbOnBuffer: checks a volume image in memory, caches its block map
// and installs a read-only block protocol instance with a device path.
#include "foundation/volumes/VolumeBlock.h"

#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT32 kMinimumVolumeAlignment = 8;

constexpr BufferVolumeBlock kBufferVolumeBlockTemplate = {
    kBufferVolumeBlockSignature,
    nullptr,
    nullptr,
    {
        &BufferFvbGetAttributes,
        UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, SetAttributes),
        &BufferFvbGetPhysicalAddress,
        &BufferFvbGetBlockSize,
        &BufferFvbRead,
        UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, Write),
        UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, EraseBlocks),
        nullptr,
    },
    0,
    nullptr,
    0,
    nullptr,
    0,
};

constexpr FvNameDevicePath kFvNamePathTemplate = {
    {{MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0}}, {}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

constexpr FvRangeDevicePath kFvRangePathTemplate = {
    {{HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(MEMMAP_DEVICE_PATH), 0}}, EfiMemoryMappedIO, 0, 0},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The header may sit at any address (misaligned volumes can be accepted),
// so fields are copied out rather than read in place.
EFI_FV_BLOCK_MAP_ENTRY BlockMapEntry(const UINT8* base, UINTN offset) {
  EFI_FV_BLOCK_MAP_ENTRY entry;
  CopyMemory(&entry, base + offset, sizeof(entry));
  return entry;
}

// A misaligned volume is still usable when it lies in system memory: the
// alignment only matters for execute-in-place from flash.
bool AlignmentAcceptable(const UINT8* base, EFI_FVB_ATTRIBUTES_2 attributes) {
  auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(base);
  // File and section headers are read in place at 8-byte steps from the
  // volume start; a volume off an 8-byte boundary would have every header
  // misaligned. Weak alignment and system memory relax larger alignments
  // only.
  if ((address & (kMinimumVolumeAlignment - 1)) != 0) return false;
  if ((attributes & EFI_FVB2_WEAK_ALIGNMENT) != 0) return true;
  UINT64 alignment = 1ull << EfiFvb2AlignmentLog2(attributes);
  if (alignment < kMinimumVolumeAlignment) alignment = kMinimumVolumeAlignment;
  if ((address & (alignment - 1)) == 0) return true;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
  if (EFI_ERROR(DxeServicesTable.GetMemorySpaceDescriptor(address, &descriptor))) return false;
  return descriptor.GcdMemoryType == EfiGcdMemoryTypeSystemMemory;
}

// Number of blocks in the map; the map must end with a NumBlocks-0 entry
// that lies wholly inside the header.
EFI_STATUS CountBlocks(const UINT8* base, UINT16 headerLength, UINT64* numBlocks) {
  *numBlocks = 0;
  for (UINTN offset = kFvHeaderFixedSize; offset + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= headerLength;
       offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY entry = BlockMapEntry(base, offset);
    if (entry.NumBlocks == 0) return EFI_SUCCESS;
    if (*numBlocks + entry.NumBlocks < *numBlocks) return EFI_VOLUME_CORRUPTED;
    *numBlocks += entry.NumBlocks;
  }
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FillBlockTable(BufferVolumeBlock& device, UINT64 fvLength) {
  UINT64 slot = 0;
  UINT64 offset = 0;
  for (UINTN mapOffset = kFvHeaderFixedSize;; mapOffset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY entry = BlockMapEntry(device.BaseAddress, mapOffset);
    if (entry.NumBlocks == 0) break;
    for (UINT32 i = 0; i < entry.NumBlocks; ++i) {
      // The image may have changed since the blocks were counted.
      if (slot >= device.NumBlocks) return EFI_VOLUME_CORRUPTED;
      device.BlockTable[slot++] = {offset, entry.Length};
      if (offset + entry.Length < offset) return EFI_VOLUME_CORRUPTED;
      offset += entry.Length;
    }
  }
  return offset == fvLength ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
}

EFI_DEVICE_PATH_PROTOCOL* BuildDevicePath(const BufferVolumeBlock& device, const EFI_FIRMWARE_VOLUME_HEADER& header) {
  if (header.ExtHeaderOffset != 0) {
    auto* path = static_cast<FvNameDevicePath*>(
        AllocateCopyPool(EfiBootServicesData, sizeof(FvNameDevicePath), &kFvNamePathTemplate));
    if (path == nullptr) return nullptr;
    CopyMemory(&path->Volume.FvName, device.BaseAddress + header.ExtHeaderOffset, sizeof(EFI_GUID));
    return &path->Volume.Header;
  }
  auto* path = static_cast<FvRangeDevicePath*>(
      AllocateCopyPool(EfiBootServicesData, sizeof(FvRangeDevicePath), &kFvRangePathTemplate));
  if (path == nullptr) return nullptr;
  auto start = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(device.BaseAddress);
  path->Range.StartingAddress = start;
  path->Range.EndingAddress = start + header.FvLength - 1;
  return &path->Range.Header;
}

// Everything after the allocation of the record; the caller releases the
// record and the block table on failure.
EFI_STATUS BuildAndInstall(BufferVolumeBlock& device, const EFI_FIRMWARE_VOLUME_HEADER& header) {
  if (header.HeaderLength > header.FvLength || header.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
    return EFI_VOLUME_CORRUPTED;
  }
  auto start = reinterpret_cast<UINT64>(device.BaseAddress);
  if (start + (header.FvLength - 1) < start) return EFI_OUT_OF_RESOURCES;

  UINT64 numBlocks = 0;
  EFI_STATUS status = CountBlocks(device.BaseAddress, header.HeaderLength, &numBlocks);
  if (EFI_ERROR(status)) return status;
  if (numBlocks >= 0x0FFFFFFFFFFFFFFFull) return EFI_OUT_OF_RESOURCES;
  // No blocks cannot add up to FvLength (at least 64); saying so here keeps
  // a zero-byte allocation from being reported as exhausted pool.
  if (numBlocks == 0) return EFI_VOLUME_CORRUPTED;
  device.BlockTable =
      static_cast<BlockTableEntry*>(AllocateBootServicesPool(static_cast<UINTN>(numBlocks) * sizeof(BlockTableEntry)));
  if (device.BlockTable == nullptr) return EFI_OUT_OF_RESOURCES;
  device.NumBlocks = numBlocks;
  status = FillBlockTable(device, header.FvLength);
  if (EFI_ERROR(status)) return status;

  // FvLength >= HeaderLength >= 64 here, so the subtraction cannot wrap.
  if (header.ExtHeaderOffset != 0 &&
      (header.ExtHeaderOffset < header.HeaderLength ||
       header.ExtHeaderOffset > header.FvLength - sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER))) {
    return EFI_VOLUME_CORRUPTED;
  }
  device.DevicePath = BuildDevicePath(device, header);
  if (device.DevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_GUID fvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  EFI_GUID pathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  status = InstallMultipleProtocolInterfaces(&device.Handle, &fvbGuid, &device.FvbInstance, &pathGuid,
                                             device.DevicePath, nullptr);
  if (EFI_ERROR(status)) {
    (void)FreePool(device.DevicePath);
    device.DevicePath = nullptr;
  }
  return status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI UnsupportedVolumeService() {
  return EFI_UNSUPPORTED;
}

EFI_STATUS CreateFvbOnBuffer(const VOID* headerAddress, EFI_HANDLE parentHandle, UINT32 authenticationStatus,
                             EFI_HANDLE* handleOut) {
  // Callers read the handle whatever the result, so an early refusal must
  // not leave their old value in place.
  if (handleOut != nullptr) *handleOut = nullptr;
  if (headerAddress == nullptr) return EFI_INVALID_PARAMETER;
  auto* base = static_cast<UINT8*>(const_cast<VOID*>(headerAddress));
  // Only the fixed part is known to be there (callers check that much); the
  // block map is read from the image within HeaderLength once that is checked.
  EFI_FIRMWARE_VOLUME_HEADER header;
  ZeroMemory(&header, sizeof(header));
  CopyMemory(&header, base, kFvHeaderFixedSize);
  if (header.Signature != EFI_FVH_SIGNATURE) return EFI_VOLUME_CORRUPTED;
  if (!AlignmentAcceptable(base, header.Attributes)) return EFI_VOLUME_CORRUPTED;

  auto* device = static_cast<BufferVolumeBlock*>(
      AllocateCopyPool(EfiBootServicesData, sizeof(BufferVolumeBlock), &kBufferVolumeBlockTemplate));
  if (device == nullptr) return EFI_OUT_OF_RESOURCES;
  device->BaseAddress = base;
  device->FvbAttributes = header.Attributes;
  device->FvbInstance.ParentHandle = parentHandle;
  device->AuthenticationStatus = authenticationStatus;
  device->NumBlocks = 0;

  EFI_STATUS status = BuildAndInstall(*device, header);
  if (handleOut != nullptr) *handleOut = device->Handle;
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  if (device->BlockTable != nullptr) (void)FreePool(device->BlockTable);
  device->Signature = 0;
  (void)FreePool(device);
  return status;
}
