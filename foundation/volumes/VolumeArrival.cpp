// The block-protocol notification: reads each new volume's header, checks
// it, builds the file cache and installs the file-system protocol.
#include "foundation/handles/Handles.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/volumes/VolumeBlock.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/Debug.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

// Turns each newly announced firmware volume block device into a file-system protocol instance.
// OnFvbArrival takes the handles pending under this registration key one by one and hands each to
// ProcessVolumeHandle, which copies the header, verifies its checksum, then either repoints an
// existing reader at the new block protocol or builds a reader with its file cache and installs
// it. The cache is complete before the install makes the reader reachable. A volume that fails is
// skipped; only a failed allocation of the reader record ends the pass early.
VOID* FvbArrivalRegistration = nullptr;

// Copied by value into each reader, whose ParentHandle is then filled in. The sizeof(UINT64) entry
// is KeySize, the room a caller must provide for the FvGetNextFile key.
const EFI_FIRMWARE_VOLUME2_PROTOCOL kFvInstanceTemplate = {
    &FvGetVolumeAttributes,
    UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetVolumeAttributes),
    &FvReadFile,
    &FvReadSection,
    UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME2_PROTOCOL, WriteFile),
    &FvGetNextFile,
    sizeof(UINT64),
    nullptr,
    UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME2_PROTOCOL, GetInfo),
    UNSUPPORTED_MEMBER(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo),
};

// Forgets the registration key only; readers already installed are neither freed nor uninstalled.
void ResetVolumeReaders() {
  FvbArrivalRegistration = nullptr;
}

VolumeReader* VolumeReaderOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
  if (fv == nullptr) return nullptr;
  auto address = reinterpret_cast<UINT64>(fv);
  // Below this offset the subtraction would wrap to a huge address.
  if (address < offsetof(VolumeReader, FvInstance)) return nullptr;
  UINT64 record = address - offsetof(VolumeReader, FvInstance);
  // The signature may only be read once both the first and the last byte of the supposed record
  // are known to be system memory.
  if (GcdMemoryTypeAt(record) != EfiGcdMemoryTypeSystemMemory ||
      GcdMemoryTypeAt(record + sizeof(VolumeReader) - 1) != EfiGcdMemoryTypeSystemMemory) {
    return nullptr;
  }
  auto* reader = reinterpret_cast<VolumeReader*>(record);
  return reader->Signature == kVolumeReaderSignature ? reader : nullptr;
}

EFI_STATUS ReadFvbBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, EFI_LBA* lba, UINTN* offset, UINTN count,
                        UINT8* buffer) {
  UINTN got = count;
  EFI_STATUS status = fvb->Read(fvb, *lba, *offset, &got, buffer);
  // A read that ends exactly at a block's end leaves *offset equal to the block length. The next
  // BufferFvbRead then delivers 0 bytes with EFI_BAD_BUFFER_SIZE, which moves the walk to the next
  // block.
  if (status == EFI_SUCCESS) {
    *offset += count;
    return EFI_SUCCESS;
  }
  // EFI_BAD_BUFFER_SIZE means the block ended first and got holds the bytes delivered; any other
  // failure leaves the position untouched.
  if (status != EFI_BAD_BUFFER_SIZE) return status;
  // A block device of another driver is outside input: a count it did not
  // ask for would run the buffer past its end.
  if (got > count) return EFI_DEVICE_ERROR;
  UINTN remaining = count - got;
  buffer += got;
  *lba += 1;
  *offset = 0;

  // Basic algorithm: whole blocks of the current run while they fit, then
  // the next run, then the head of the block the data ends in.
  while (remaining > 0) {
    UINTN blockSize = 0;
    UINTN runBlocks = 0;
    status = fvb->GetBlockSize(fvb, *lba, &blockSize, &runBlocks);
    if (EFI_ERROR(status)) return status;
    // A zero-sized block or run never advances the walk.
    if (blockSize == 0 || runBlocks == 0) return EFI_VOLUME_CORRUPTED;
    for (; runBlocks > 0 && remaining >= blockSize; --runBlocks) {
      got = blockSize;
      status = fvb->Read(fvb, *lba, 0, &got, buffer);
      if (EFI_ERROR(status)) return status;
      if (got != blockSize) return EFI_DEVICE_ERROR;
      buffer += blockSize;
      remaining -= blockSize;
      *lba += 1;
    }
    // Either the data is complete or the run is used up, and the next run may have another block
    // size, so it is queried again.
    if (remaining == 0 || runBlocks == 0) continue;
    got = remaining;
    status = fvb->Read(fvb, *lba, 0, &got, buffer);
    if (EFI_ERROR(status)) return status;
    if (got != remaining) return EFI_DEVICE_ERROR;
    *offset = remaining;
    remaining = 0;
  }
  return EFI_SUCCESS;
}

// On success the caller owns *copy and must release it with FreePool; on failure it stays null.
EFI_STATUS ReadVolumeHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, EFI_FIRMWARE_VOLUME_HEADER** copy) {
  *copy = nullptr;
  EFI_FIRMWARE_VOLUME_HEADER fixed;
  EFI_LBA lba = 0;
  UINTN offset = 0;
  EFI_STATUS status = ReadFvbBytes(fvb, &lba, &offset, sizeof(fixed), reinterpret_cast<UINT8*>(&fixed));
  if (EFI_ERROR(status)) return status;
  if (fixed.Signature != EFI_FVH_SIGNATURE) return EFI_INVALID_PARAMETER;
  if (!GuidEqual(fixed.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM2_GUID) &&
      !GuidEqual(fixed.FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID)) {
    return EFI_INVALID_PARAMETER;
  }
  // Block devices of other drivers are not checked like ours: a header
  // shorter than its fixed part, or longer than the volume, is corrupt.
  if (fixed.HeaderLength < sizeof(fixed) || fixed.HeaderLength > fixed.FvLength) return EFI_VOLUME_CORRUPTED;
  // The full length is known only after the fixed part is read. A 72-byte header takes 64 bytes
  // from the first read and 8 from the second, which continues at the same lba and offset.
  auto* header = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(AllocateBootServicesPool(fixed.HeaderLength));
  if (header == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMemory(header, &fixed, sizeof(fixed));
  status = ReadFvbBytes(fvb, &lba, &offset, fixed.HeaderLength - sizeof(fixed),
                        reinterpret_cast<UINT8*>(header) + sizeof(fixed));
  if (EFI_ERROR(status)) {
    (void)FreePool(header);
    return status;
  }
  *copy = header;
  return EFI_SUCCESS;
}

namespace {

// Adds the header as little-endian 16-bit words modulo 0x10000: words 0xFFFE and 0x0002 sum to
// zero and pass. An odd last byte is left out.
bool HeaderChecksumIsZero(const EFI_FIRMWARE_VOLUME_HEADER* header) {
  auto* bytes = reinterpret_cast<const UINT8*>(header);
  UINT16 sum = 0;
  for (UINTN i = 0; i + 1 < header->HeaderLength; i += 2)
    sum = static_cast<UINT16>(sum + (bytes[i] | bytes[i + 1] << 8));
  return sum == 0;
}

// A handle that already carries the file-system protocol: ours follows the
// new block protocol, a stranger's is left alone.
bool AdoptedExistingVolume(EFI_HANDLE handle, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb) {
  VOID* existing = nullptr;
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  if (EFI_ERROR(HandleProtocol(handle, &fvGuid, &existing)) || existing == nullptr) return false;
  if (VolumeReader* reader = VolumeReaderOf(static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(existing))) {
    // Only the block pointer changes; the reader keeps its file cache and header copy.
    reader->Fvb = fvb;
  }
  return true;
}

enum class Arrival { Next, Stop };

Arrival ProcessVolumeHandle(EFI_HANDLE handle) {
  VOID* interface = nullptr;
  EFI_GUID fvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  EFI_STATUS status =
      OpenProtocol(handle, &fvbGuid, &interface, FoundationImageHandle, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  if (EFI_ERROR(status) || interface == nullptr) {
    if (status == EFI_OUT_OF_RESOURCES) {
      DebugPrint(DEBUG_ERROR, "firmware volume on handle %p: no memory to open its block protocol\n", handle);
    }
    return Arrival::Next;
  }
  auto* fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(interface);

  EFI_FIRMWARE_VOLUME_HEADER* header = nullptr;
  status = ReadVolumeHeader(fvb, &header);
  if (EFI_ERROR(status)) {
    if (status == EFI_OUT_OF_RESOURCES) {
      DebugPrint(DEBUG_ERROR, "firmware volume on handle %p: no memory for its header\n", handle);
    }
    return Arrival::Next;
  }
  // Checked before adoption, so a damaged header cannot redirect a reader that already works.
  if (!HeaderChecksumIsZero(header)) {
    DebugPrint(DEBUG_WARN, "firmware volume on handle %p: header checksum is not zero; volume ignored\n", handle);
    (void)FreePool(header);
    return Arrival::Next;
  }
  if (AdoptedExistingVolume(handle, fvb)) {
    (void)FreePool(header);
    return Arrival::Next;
  }

  auto* reader = static_cast<VolumeReader*>(AllocateBootServicesPool(sizeof(VolumeReader)));
  if (reader == nullptr) {
    // The handles not processed yet wait for a later notification.
    DebugPrint(DEBUG_ERROR, "firmware volume on handle %p: no memory for its reader\n", handle);
    (void)FreePool(header);
    return Arrival::Stop;
  }
  // Fields not assigned below must start as zero or null, since the allocation does not promise
  // that.
  ZeroMemory(reader, sizeof(*reader));
  reader->Signature = kVolumeReaderSignature;
  reader->FvInstance = kFvInstanceTemplate;
  InitializeList(&reader->FileList);
  reader->Fvb = fvb;
  reader->Handle = handle;
  reader->HeaderCopy = header;
  reader->IsFfs3 = GuidEqual(header->FileSystemGuid, EFI_FIRMWARE_FILE_SYSTEM3_GUID) ? 1 : 0;
  reader->FvInstance.ParentHandle = fvb->ParentHandle;
  // Only the in-memory block devices record an authentication status; for another driver's device
  // the reader gets 0.
  BufferVolumeBlock* device = BufferVolumeBlockOf(fvb);
  reader->AuthenticationStatus = device != nullptr ? device->AuthenticationStatus : 0;

  status = BuildFileCache(*reader);
  if (EFI_ERROR(status)) {
    DebugPrint(DEBUG_WARN, "firmware volume on handle %p not usable (status 0x%lx)\n", handle, status);
    // With the signature cleared, a stale pointer to this record no longer passes for a reader by
    // leftover contents.
    reader->Signature = 0;
    (void)FreePool(reader);
    return Arrival::Next;
  }
  EFI_GUID fvGuid = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
  // The handle is already set, so the protocol joins the block protocol on the same handle instead
  // of creating a new one.
  status = InstallProtocolInterface(&reader->Handle, &fvGuid, EFI_NATIVE_INTERFACE, &reader->FvInstance);
  if (EFI_ERROR(status)) {
    // Nobody can reach the reader: release it rather than leak the cache.
    DebugPrint(DEBUG_ERROR, "firmware volume on handle %p: its file system protocol not installed: %r\n", handle,
               status);
    ReleaseFileCache(*reader);
    reader->Signature = 0;
    (void)FreePool(reader);
  }
  return Arrival::Next;
}

}  // namespace

// ByRegisterNotify yields one new handle per call, so the loop runs until LocateHandle fails,
// normally because none is left. One signal may stand for several arrivals.
VOID EFIAPI OnFvbArrival(EFI_EVENT, VOID*) {
  EFI_GUID fvbGuid = EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID;
  for (;;) {
    EFI_HANDLE handle = nullptr;
    UINTN size = sizeof(handle);
    if (EFI_ERROR(LocateHandle(ByRegisterNotify, &fvbGuid, FvbArrivalRegistration, &size, &handle))) return;
    if (ProcessVolumeHandle(handle) == Arrival::Stop) return;
  }
}
