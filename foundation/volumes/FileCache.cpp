// BuildFileCache: the volume image in memory once, every file header
// validated, the usable files listed in volume order.
#include "foundation/memory/Memory.h"
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/MemoryOps.h"

namespace {

constexpr UINT64 kFileAlignment = 8;

CachedFile* FileOfLink(ListEntry* link) {
  return LIST_RECORD(link, CachedFile, Link);
}

// Rounds up to the file alignment; false when that wraps.
bool AlignFileOffset(UINT64* offset) {
  if (*offset > ~0ull - (kFileAlignment - 1)) return false;
  *offset = (*offset + kFileAlignment - 1) & ~(kFileAlignment - 1);
  return true;
}

UINT8 Sum8(const UINT8* bytes, UINT64 count) {
  UINT8 sum = 0;
  for (UINT64 i = 0; i < count; ++i) sum = static_cast<UINT8>(sum + bytes[i]);
  return sum;
}

bool IsErased(const UINT8* bytes, UINTN count, UINT8 erasedByte) {
  for (UINTN i = 0; i < count; ++i) {
    if (bytes[i] != erasedByte) return false;
  }
  return true;
}

EFI_STATUS FillCacheFromBlocks(VolumeReader& reader) {
  const EFI_FIRMWARE_VOLUME_HEADER* header = reader.HeaderCopy;
  // The header came from another driver's device: its block map is walked
  // only inside the header and may never fill more than FvLength bytes.
  UINT64 filled = 0;
  EFI_LBA lba = 0;
  auto* map = reinterpret_cast<const UINT8*>(header);
  for (UINTN offset = kFvHeaderFixedSize; offset + sizeof(EFI_FV_BLOCK_MAP_ENTRY) <= header->HeaderLength;
       offset += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    EFI_FV_BLOCK_MAP_ENTRY entry;
    CopyMemory(&entry, map + offset, sizeof(entry));
    // Blocks short of FvLength would leave part of the cache unwritten, and
    // the walk would read whatever the pool held there.
    if (entry.NumBlocks == 0 && entry.Length == 0)
      return filled == header->FvLength ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED;
    // Empty blocks hold nothing to read; a run of billions of them would
    // otherwise stall start-up in reads of 0 bytes.
    if (entry.Length == 0) {
      lba += entry.NumBlocks;
      continue;
    }
    for (UINT32 i = 0; i < entry.NumBlocks; ++i, ++lba) {
      if (entry.Length > header->FvLength - filled) return EFI_VOLUME_CORRUPTED;
      UINTN count = entry.Length;
      EFI_STATUS status = reader.Fvb->Read(reader.Fvb, lba, 0, &count, reader.CacheStart + filled);
      if (EFI_ERROR(status)) return status;
      if (count != entry.Length) return EFI_DEVICE_ERROR;
      filled += entry.Length;
    }
  }
  return EFI_VOLUME_CORRUPTED;  // no {0, 0} end inside the header
}

EFI_STATUS MapVolume(VolumeReader& reader) {
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  EFI_STATUS status = reader.Fvb->GetAttributes(reader.Fvb, &attributes);
  if (EFI_ERROR(status)) return status;
  UINT64 length = reader.HeaderCopy->FvLength;
  if (length > ~static_cast<UINTN>(0)) return EFI_OUT_OF_RESOURCES;
  if ((attributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
    reader.MemoryMapped = 1;
    EFI_PHYSICAL_ADDRESS address = 0;
    status = reader.Fvb->GetPhysicalAddress(reader.Fvb, &address);
    if (EFI_ERROR(status)) return status;
    if (address == 0 || address + length < address) return EFI_VOLUME_CORRUPTED;
    reader.CacheStart = reinterpret_cast<UINT8*>(address);
  } else {
    reader.MemoryMapped = 0;
    reader.CacheStart = static_cast<UINT8*>(AllocateBootServicesPool(static_cast<UINTN>(length)));
    if (reader.CacheStart == nullptr) return EFI_OUT_OF_RESOURCES;
    status = FillCacheFromBlocks(reader);
    if (EFI_ERROR(status)) return status;
  }
  reader.CacheEnd = reader.CacheStart + length;
  reader.ErasePolarity = (attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? 1 : 0;
  return EFI_SUCCESS;
}

// Offset of the first file: after the extended header when there is one.
// false when it lies past any addressable offset (no files).
bool FirstFileOffset(const VolumeReader& reader, UINT64* offset, EFI_STATUS* status) {
  const EFI_FIRMWARE_VOLUME_HEADER* header = reader.HeaderCopy;
  *status = EFI_SUCCESS;
  *offset = header->HeaderLength;
  if (header->ExtHeaderOffset != 0) {
    if (static_cast<UINT64>(header->ExtHeaderOffset) + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > header->FvLength) {
      *status = EFI_VOLUME_CORRUPTED;
      return false;
    }
    UINT32 extSize = 0;
    CopyMemory(&extSize,
               reader.CacheStart + header->ExtHeaderOffset + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize),
               sizeof(extSize));
    *offset = static_cast<UINT64>(header->ExtHeaderOffset) + extSize;
  }
  return AlignFileOffset(offset);
}

struct FileWalk {
  VolumeReader& Reader;
  UINT64 Length;                   // FvLength
  UINT8* UnadoptedCopy = nullptr;  // pool copy of the current file not yet owned by an entry
};

void ReleaseUnadopted(FileWalk& walk) {
  if (walk.UnadoptedCopy != nullptr) (void)FreePool(walk.UnadoptedCopy);
  walk.UnadoptedCopy = nullptr;
}

// One file at `offset` (at least 24 bytes before the end). Sets *next to
// the offset after the file's header or the whole file; *done when the rest
// is free space or the next offset wraps.
EFI_STATUS VisitFile(FileWalk& walk, UINT64 offset, UINT64* next, bool* done) {
  VolumeReader& reader = walk.Reader;
  auto* file = reinterpret_cast<EFI_FFS_FILE_HEADER*>(reader.CacheStart + offset);
  UINT8 erased = reader.ErasePolarity != 0 ? 0xFF : 0x00;
  if (IsErased(reinterpret_cast<const UINT8*>(file), sizeof(EFI_FFS_FILE_HEADER), erased)) {
    *done = true;
    return EFI_SUCCESS;
  }
  UINT32 headerSize = FfsHeaderSize(file);
  UINT8 highest = FfsHighestStateBit(file->State, reader.ErasePolarity);
  if (highest == EFI_FILE_HEADER_CONSTRUCTION || highest == EFI_FILE_HEADER_INVALID) {
    *next = offset + headerSize;
    return EFI_SUCCESS;
  }
  if (highest != EFI_FILE_HEADER_VALID && highest != EFI_FILE_DATA_VALID && highest != EFI_FILE_MARKED_FOR_UPDATE &&
      highest != EFI_FILE_DELETED) {
    return EFI_VOLUME_CORRUPTED;
  }
  if (headerSize > walk.Length - offset) return EFI_VOLUME_CORRUPTED;
  auto* bytes = reinterpret_cast<const UINT8*>(file);
  if (static_cast<UINT8>(Sum8(bytes, headerSize) - file->State) != file->IntegrityCheck.Checksum.File) {
    return EFI_VOLUME_CORRUPTED;
  }
  // Sizes are outside input: a file smaller than its header would never
  // advance the walk, and one running past the volume end would make every
  // later read leave the image. Either makes the volume corrupt.
  UINT64 size = FfsFileSize(file);
  if (size < headerSize || size > walk.Length - offset) return EFI_VOLUME_CORRUPTED;

  bool checksummed = (file->Attributes & FFS_ATTRIB_CHECKSUM) != 0;
  if (checksummed && reader.MemoryMapped != 0) {
    // Device memory could change between the check and later reads; the
    // copy cannot.
    walk.UnadoptedCopy = static_cast<UINT8*>(AllocateCopyPool(EfiBootServicesData, static_cast<UINTN>(size), file));
    if (walk.UnadoptedCopy == nullptr) return EFI_OUT_OF_RESOURCES;
    file = reinterpret_cast<EFI_FFS_FILE_HEADER*>(walk.UnadoptedCopy);
    bytes = walk.UnadoptedCopy;
    // Every later read trusts the copy's own size: it must be the one checked.
    if (FfsHeaderSize(file) != headerSize || FfsFileSize(file) != size) return EFI_VOLUME_CORRUPTED;
  }
  highest = FfsHighestStateBit(file->State, reader.ErasePolarity);
  if (highest != EFI_FILE_DATA_VALID && highest != EFI_FILE_MARKED_FOR_UPDATE && highest != EFI_FILE_DELETED) {
    return EFI_VOLUME_CORRUPTED;
  }
  UINT8 expected = checksummed ? static_cast<UINT8>(-Sum8(bytes + headerSize, size - headerSize)) : FFS_FIXED_CHECKSUM;
  if (file->IntegrityCheck.Checksum.File != expected) return EFI_VOLUME_CORRUPTED;

  bool listed = highest != EFI_FILE_DELETED && !(FfsIsLarge(file) && reader.IsFfs3 == 0);
  if (listed) {
    auto* entry = static_cast<CachedFile*>(AllocateZeroPool(EfiBootServicesData, sizeof(CachedFile)));
    if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
    entry->FileHeader = file;
    entry->HeaderIsCopy = walk.UnadoptedCopy != nullptr ? 1 : 0;
    walk.UnadoptedCopy = nullptr;
    InsertTailList(&reader.FileList, &entry->Link);
  }
  *next = offset + size;
  if (!AlignFileOffset(next)) *done = true;
  return EFI_SUCCESS;
}

EFI_STATUS WalkFiles(FileWalk& walk) {
  UINT64 offset = 0;
  EFI_STATUS status = EFI_SUCCESS;
  if (!FirstFileOffset(walk.Reader, &offset, &status)) return status;
  while (walk.Length >= sizeof(EFI_FFS_FILE_HEADER) && offset <= walk.Length - sizeof(EFI_FFS_FILE_HEADER)) {
    ReleaseUnadopted(walk);
    bool done = false;
    UINT64 next = offset;
    status = VisitFile(walk, offset, &next, &done);
    if (EFI_ERROR(status) || done) return status;
    offset = next;
  }
  return EFI_SUCCESS;
}

}  // namespace

UINT64 FfsFileSize(const EFI_FFS_FILE_HEADER* file) {
  if (!FfsIsLarge(file)) return FfsSize24(file);
  UINT32 size = 0;
  CopyMemory(&size, reinterpret_cast<const UINT8*>(file) + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), sizeof(size));
  return size;
}

UINT8 FfsHighestStateBit(UINT8 storedState, UINT8 erasePolarity) {
  UINT8 state = erasePolarity != 0 ? static_cast<UINT8>(~storedState) : storedState;
  UINT8 highest = 0x80;
  while (highest != 0 && (state & highest) == 0) highest = static_cast<UINT8>(highest >> 1);
  return highest;
}

EFI_FV_FILE_ATTRIBUTES FvFileAttributes(const VolumeReader& reader, const EFI_FFS_FILE_HEADER* file) {
  UINT32 index = (file->Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
  UINT32 table = (file->Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? 1 : 0;
  EFI_FV_FILE_ATTRIBUTES attributes = kFfsAlignmentLog2[table][index];
  if ((file->Attributes & FFS_ATTRIB_FIXED) != 0) attributes |= EFI_FV_FILE_ATTRIB_FIXED;
  if ((reader.HeaderCopy->Attributes & EFI_FVB2_MEMORY_MAPPED) != 0) attributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
  return attributes;
}

void ReleaseFileCache(VolumeReader& reader) {
  ForEachLinkSafe(&reader.FileList, [](ListEntry* link) {
    CachedFile* entry = FileOfLink(link);
    RemoveEntryList(link);
    if (entry->StreamHandle != 0) (void)CloseStream(entry->StreamHandle, FALSE);
    if (entry->HeaderIsCopy != 0) (void)FreePool(entry->FileHeader);
    (void)FreePool(entry);
  });
  if (reader.MemoryMapped == 0 && reader.CacheStart != nullptr) (void)FreePool(reader.CacheStart);
  reader.CacheStart = nullptr;
  reader.CacheEnd = nullptr;
  reader.LastKey = nullptr;
  ReleaseFileIndex(reader);
  if (reader.HeaderCopy != nullptr) (void)FreePool(reader.HeaderCopy);
  reader.HeaderCopy = nullptr;
}

EFI_STATUS BuildFileCache(VolumeReader& reader) {
  InitializeList(&reader.FileList);
  reader.CacheStart = nullptr;
  reader.KeyIndex = nullptr;
  reader.NameIndex = nullptr;
  EFI_STATUS status = MapVolume(reader);
  if (!EFI_ERROR(status)) {
    FileWalk walk{reader, reader.HeaderCopy->FvLength};
    status = WalkFiles(walk);
    ReleaseUnadopted(walk);
  }
  if (!EFI_ERROR(status)) status = BuildFileIndex(reader);
  if (EFI_ERROR(status)) ReleaseFileCache(reader);
  return status;
}
