// Members of the read-only EFI_FIRMWARE_VOLUME2_PROTOCOL over a file cache.
#include "foundation/memory/Memory.h"
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/MemoryOps.h"

namespace {

// Attribute bits 8-11 of the block device (sticky write, memory-mapped,
// erase polarity) are not reported as volume attributes.
constexpr UINT64 kVolumeAttributeMask = 0xFFFFF0FFull;

// Members are reached only through an installed FvInstance; the signature
// still refuses an interface that is not one.
VolumeReader* ReaderOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv) {
  if (fv == nullptr) return nullptr;
  auto* reader = reinterpret_cast<VolumeReader*>(reinterpret_cast<UINT64>(fv) - offsetof(VolumeReader, FvInstance));
  return reader->Signature == kVolumeReaderSignature ? reader : nullptr;
}

CachedFile* FileOfLink(ListEntry* link) {
  return LIST_RECORD(link, CachedFile, Link);
}

UINT64 DataSize(const EFI_FFS_FILE_HEADER* file) {
  return FfsFileSize(file) - FfsHeaderSize(file);
}
UINT8* DataStart(EFI_FFS_FILE_HEADER* file) {
  return reinterpret_cast<UINT8*>(file) + FfsHeaderSize(file);
}

EFI_STATUS CheckReadable(VolumeReader& reader) {
  EFI_FV_ATTRIBUTES attributes = 0;
  EFI_STATUS status = FvGetVolumeAttributes(&reader.FvInstance, &attributes);
  if (EFI_ERROR(status)) return status;
  return (attributes & EFI_FV2_READ_STATUS) == 0 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

// The entry after `*key` (the first when NULL) of `type` (any when
// EFI_FV_FILETYPE_ALL), pad files never; *key follows every entry visited.
// The caller has checked that the volume is readable.
EFI_STATUS NextFileOfType(VolumeReader& reader, CachedFile** key, EFI_FV_FILETYPE type) {
  if (type > EFI_FV_FILETYPE_MM_CORE_STANDALONE) return EFI_NOT_FOUND;
  ListEntry* link = *key == nullptr ? reader.FileList.Forward : (*key)->Link.Forward;
  for (; link != &reader.FileList; link = link->Forward) {
    CachedFile* entry = FileOfLink(link);
    *key = entry;
    EFI_FV_FILETYPE fileType = entry->FileHeader->Type;
    if (fileType == EFI_FV_FILETYPE_FFS_PAD) continue;
    if (type != EFI_FV_FILETYPE_ALL && fileType != type) continue;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Files of a memory-mapped volume move to RAM at their first read, so
// later reads and the section stream never touch device memory.
EFI_STATUS BringToRam(const VolumeReader& reader, CachedFile& entry) {
  if (reader.MemoryMapped == 0 || entry.HeaderIsCopy != 0) return EFI_SUCCESS;
  // The header was checked when the cache was built, but device memory may
  // have changed since: the size read now must still keep the copy inside
  // the volume and cover the header.
  auto* start = reinterpret_cast<const UINT8*>(entry.FileHeader);
  UINT64 room = static_cast<UINT64>(reader.CacheEnd - start);
  UINT32 headerSize = FfsHeaderSize(entry.FileHeader);
  if (headerSize > room) return EFI_VOLUME_CORRUPTED;
  UINT64 size = FfsFileSize(entry.FileHeader);
  if (size < headerSize || size > room) return EFI_VOLUME_CORRUPTED;
  auto* copy = static_cast<EFI_FFS_FILE_HEADER*>(
      AllocateCopyPool(EfiBootServicesData, static_cast<UINTN>(size), entry.FileHeader));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  // Reads of the copy trust its own header: it must still describe the
  // size that was copied.
  if (FfsHeaderSize(copy) != headerSize || FfsFileSize(copy) != size) {
    (void)FreePool(copy);
    return EFI_VOLUME_CORRUPTED;
  }
  entry.FileHeader = copy;
  entry.HeaderIsCopy = 1;
  return EFI_SUCCESS;
}

// The sections of a file's data must follow each other at 4-byte aligned
// offsets and end exactly at the data end. Sizes are outside input: a
// section smaller than its own header, or one whose header or extent leaves
// the data, makes the file's sections invalid.
bool SectionsTileData(const UINT8* data, UINT64 size) {
  if (size == 0) return false;
  UINT64 position = 0;
  for (;;) {
    if (size - position < sizeof(EFI_COMMON_SECTION_HEADER)) return false;
    const UINT8* header = data + position;
    UINT64 sectionSize =
        static_cast<UINT32>(header[0]) | static_cast<UINT32>(header[1]) << 8 | static_cast<UINT32>(header[2]) << 16;
    UINT64 headerSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (sectionSize == kSectionSizeExtended) {
      if (size - position < sizeof(EFI_COMMON_SECTION_HEADER2)) return false;
      UINT32 extended = 0;
      CopyMemory(&extended, header + offsetof(EFI_COMMON_SECTION_HEADER2, ExtendedSize), sizeof(extended));
      sectionSize = extended;
      headerSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    if (sectionSize < headerSize || sectionSize > size - position) return false;
    position += sectionSize;
    if (position == size) return true;
    position = (position + kSectionAlignment - 1) & ~static_cast<UINT64>(kSectionAlignment - 1);
    if (position >= size) return false;
  }
}

}  // namespace

EFI_STATUS EFIAPI FvGetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes) {
  VolumeReader* reader = ReaderOf(This);
  if (reader == nullptr || FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FVB_ATTRIBUTES_2 attributes = 0;
  EFI_STATUS status = reader->Fvb->GetAttributes(reader->Fvb, &attributes);
  if (EFI_ERROR(status)) return status;
  *FvAttributes = attributes & kVolumeAttributeMask;
  return status;
}

EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  VolumeReader* reader = ReaderOf(This);
  if (reader == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CachedFile* key = nullptr;
  CopyMemory(&key, Key, sizeof(key));
  // A key from a caller is trusted only when it names an entry of this
  // volume; anything else ends the enumeration.
  if (key != nullptr && !IsListedFile(*reader, key)) return EFI_NOT_FOUND;
  EFI_STATUS status = CheckReadable(*reader);
  if (!EFI_ERROR(status)) status = NextFileOfType(*reader, &key, *FileType);
  CopyMemory(Key, &key, sizeof(key));
  if (EFI_ERROR(status)) return status;
  const EFI_FFS_FILE_HEADER* file = key->FileHeader;
  *FileType = file->Type;
  CopyMemory(NameGuid, &file->Name, sizeof(EFI_GUID));
  *Attributes = FvFileAttributes(*reader, file);
  *Size = static_cast<UINTN>(DataSize(file));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                             UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                             UINT32* AuthenticationStatus) {
  VolumeReader* reader = ReaderOf(This);
  if (reader == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The file a walk of GetNextFile calls from the first file would find
  // (the first non-pad file of that name), through the index; the volume's
  // read status is asked once, as for the whole walk. LastKey ends on the
  // match.
  reader->LastKey = nullptr;
  if (EFI_ERROR(CheckReadable(*reader))) return EFI_NOT_FOUND;
  reader->LastKey = FirstFileNamed(*reader, *NameGuid);
  if (reader->LastKey == nullptr) return EFI_NOT_FOUND;
  CachedFile& entry = *reader->LastKey;
  EFI_STATUS status = BringToRam(*reader, entry);
  if (EFI_ERROR(status)) return status;

  EFI_FFS_FILE_HEADER* file = entry.FileHeader;
  *FoundType = file->Type;
  *FileAttributes = FvFileAttributes(*reader, file);
  *AuthenticationStatus = reader->AuthenticationStatus;
  UINTN callerSize = *BufferSize;
  UINTN dataSize = static_cast<UINTN>(DataSize(file));
  *BufferSize = dataSize;
  if (Buffer == nullptr) return EFI_SUCCESS;

  const UINT8* data = DataStart(file);
  UINTN count = dataSize;
  status = EFI_SUCCESS;
  if (*Buffer == nullptr) {
    *Buffer = AllocateBootServicesPool(dataSize);
    if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  } else if (dataSize > callerSize) {
    count = callerSize;
    status = EFI_WARN_BUFFER_TOO_SMALL;
  }
  if (count != 0 && *Buffer != data) CopyMemory(*Buffer, data, count);
  return status;
}

namespace {

// The file's section stream, opened at the first read of any of its
// sections and kept with the cached file for as long as the reader lives.
EFI_STATUS FileStreamOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, UINT64* stream) {
  VolumeReader* reader = ReaderOf(This);
  UINTN fileSize = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 fileAuthentication = 0;
  EFI_STATUS status = FvReadFile(This, NameGuid, nullptr, &fileSize, &type, &attributes, &fileAuthentication);
  if (EFI_ERROR(status)) return status;
  if (type == EFI_FV_FILETYPE_RAW) return EFI_NOT_FOUND;

  CachedFile& entry = *reader->LastKey;
  if (entry.StreamHandle == 0) {
    UINT8* data = DataStart(entry.FileHeader);
    if (!SectionsTileData(data, fileSize)) return EFI_INVALID_PARAMETER;
    status = OpenStream(fileSize, data, FALSE, 0, &entry.StreamHandle);
    if (EFI_ERROR(status)) return status;
  }
  *stream = entry.StreamHandle;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                UINT32* AuthenticationStatus) {
  VolumeReader* reader = ReaderOf(This);
  if (reader == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 stream = 0;
  EFI_STATUS status = FileStreamOf(This, NameGuid, &stream);
  if (EFI_ERROR(status)) return status;
  EFI_SECTION_TYPE wanted = SectionType;
  status = ReadStreamSection(stream, SectionType == EFI_SECTION_ALL ? nullptr : &wanted,
                             SectionType == EFI_SECTION_ALL ? 0 : SectionInstance, Buffer, BufferSize,
                             AuthenticationStatus, reader->IsFfs3);
  if (!EFI_ERROR(status)) *AuthenticationStatus |= reader->AuthenticationStatus;
  return status;
}

EFI_STATUS FvSectionInPlace(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, EFI_SECTION_TYPE type,
                            const VOID** data, UINTN* size, UINT32* authenticationStatus) {
  VolumeReader* reader = ReaderOf(fv);
  if (reader == nullptr) return EFI_UNSUPPORTED;
  if (data == nullptr || size == nullptr || authenticationStatus == nullptr || type == EFI_SECTION_ALL) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 stream = 0;
  EFI_STATUS status = FileStreamOf(fv, &name, &stream);
  if (EFI_ERROR(status)) return status;
  const UINT8* contents = nullptr;
  status = StreamSectionInPlace(stream, type, 0, &contents, size, authenticationStatus, reader->IsFfs3);
  if (EFI_ERROR(status)) return status;
  *data = contents;
  *authenticationStatus |= reader->AuthenticationStatus;
  return EFI_SUCCESS;
}
