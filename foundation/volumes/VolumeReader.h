// The firmware file system (FFS2 and FFS3) over every block protocol
// instance: one VolumeReader per volume handle with its file list, and the
// read-only EFI_FIRMWARE_VOLUME2_PROTOCOL it installs.
#pragma once

#include "pi/FirmwareFile.h"
#include "pi/FirmwareVolumeBlock.h"
#include "support/List.h"
#include "uefi/protocol/FirmwareVolume2.h"

inline constexpr UINT64 kVolumeReaderSignature = SignatureOf32("_FV2");

// One per volume handle, EfiBootServicesData pool, installed once and kept
// until the end of boot services; only Fvb changes later (a reinstalled
// block protocol). No lock: members run at TPL_APPLICATION or TPL_CALLBACK
// on one processor, without preemption between them.
struct VolumeReader {
  UINT64 Signature;  // kVolumeReaderSignature; cleared before the record is freed
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb;
  EFI_HANDLE Handle;
  EFI_FIRMWARE_VOLUME2_PROTOCOL FvInstance;
  EFI_FIRMWARE_VOLUME_HEADER* HeaderCopy;  // pool, HeaderLength bytes
  UINT8* CacheStart;                       // the volume image: in place, or a pool copy
  UINT8* CacheEnd;                         // CacheStart + FvLength
  struct CachedFile* LastKey;              // found by the last ReadFile; ReadSection works on it
  ListEntry FileList;                      // CachedFile records in volume order
  UINT32 AuthenticationStatus;             // from a BufferVolumeBlock, else 0
  UINT8 ErasePolarity;
  UINT8 IsFfs3;
  UINT8 MemoryMapped;  // 1: CacheStart is the block device's memory, not a copy
  // Lookups that keep per-file work constant (FileIndex.cpp): every listed
  // entry by address, to validate GetNextFile keys, and the first non-pad
  // entry of each name, for ReadFile. Two open-addressing tables of
  // IndexMask + 1 slots each in one pool block, built with the file list.
  struct CachedFile** KeyIndex;
  struct CachedFile** NameIndex;
  UINTN IndexMask;
};
static_assert(offsetof(VolumeReader, FvInstance) == 24);

// One per listed file, zero-filled pool, owned by its VolumeReader.
struct CachedFile {
  ListEntry Link;  // FileList
  // EFI_FFS_FILE_HEADER or EFI_FFS_FILE_HEADER2, in the cache or in a pool
  // copy of the whole file owned by this entry (HeaderIsCopy).
  EFI_FFS_FILE_HEADER* FileHeader;
  UINT64 StreamHandle;  // section stream over the file data, 0 until the first ReadSection
  UINT8 HeaderIsCopy;
};
static_assert(sizeof(CachedFile) == 40);

// Registration key of the block-protocol notification (start-up).
extern VOID* FvbArrivalRegistration;

// Notify function of the block-protocol notification: a VolumeReader and an
// EFI_FIRMWARE_VOLUME2_PROTOCOL for every new acceptable volume.
VOID EFIAPI OnFvbArrival(EFI_EVENT event, VOID* context);

// A pool copy of the volume header (HeaderLength bytes) read through `fvb`.
[[nodiscard]] EFI_STATUS ReadVolumeHeader(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb,
                                          EFI_FIRMWARE_VOLUME_HEADER** copy);

// `count` bytes from (*lba, *offset) on, across block ends; on success
// (*lba, *offset) designate the byte after the data.
[[nodiscard]] EFI_STATUS ReadFvbBytes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb, EFI_LBA* lba, UINTN* offset,
                                      UINTN count, UINT8* buffer);

// Brings the volume into memory and lists its files. On failure everything
// it made is released, and so is reader.HeaderCopy.
[[nodiscard]] EFI_STATUS BuildFileCache(VolumeReader& reader);

// Releases the file list (closing streams, freeing copies), the cache when
// it is a pool copy, the file index and the header copy.
void ReleaseFileCache(VolumeReader& reader);

// The file index over the complete file list (EFI_OUT_OF_RESOURCES when
// its tables cannot be allocated), its release, and the two lookups:
// whether `key` is a listed entry of this volume, and the first listed
// entry named `name` that is not a pad file (NULL when none).
[[nodiscard]] EFI_STATUS BuildFileIndex(VolumeReader& reader);
void ReleaseFileIndex(VolumeReader& reader);
bool IsListedFile(const VolumeReader& reader, const CachedFile* key);
CachedFile* FirstFileNamed(const VolumeReader& reader, const EFI_GUID& name);

// The reader around an interface, or NULL when `fv` is not the FvInstance
// of a VolumeReader. Reads the signature only when it lies in system memory.
VolumeReader* VolumeReaderOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv);

// Members of FvInstance.
EFI_STATUS EFIAPI FvGetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* FvAttributes);
EFI_STATUS EFIAPI FvGetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key, EFI_FV_FILETYPE* FileType,
                                EFI_GUID* NameGuid, EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid, VOID** Buffer,
                             UINTN* BufferSize, EFI_FV_FILETYPE* FoundType, EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                             UINT32* AuthenticationStatus);
EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                UINT32* AuthenticationStatus);

// Instance 0 of a section of one of the foundation's own volumes, without a
// copy: *data points into the file's section stream, which stays open (and
// its buffers in place) while the reader lives, that is for the rest of
// boot services. EFI_UNSUPPORTED when `fv` is no reader's interface.
[[nodiscard]] EFI_STATUS FvSectionInPlace(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name,
                                          EFI_SECTION_TYPE type, const VOID** data, UINTN* size,
                                          UINT32* authenticationStatus);

// The template FvInstance of a new reader.
extern const EFI_FIRMWARE_VOLUME2_PROTOCOL kFvInstanceTemplate;

// Helpers shared by the cache builder and the members.
inline UINT32 FfsSize24(const EFI_FFS_FILE_HEADER* file) {
  return static_cast<UINT32>(file->Size[0]) | static_cast<UINT32>(file->Size[1]) << 8 |
         static_cast<UINT32>(file->Size[2]) << 16;
}
inline bool FfsIsLarge(const EFI_FFS_FILE_HEADER* file) {
  return (file->Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
}
inline UINT32 FfsHeaderSize(const EFI_FFS_FILE_HEADER* file) {
  return FfsIsLarge(file) ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
}
// Whole file size, header included. A large file's size is the 32-bit
// value at bytes 24-27 (no volume holds a file of 4 GiB or more).
UINT64 FfsFileSize(const EFI_FFS_FILE_HEADER* file);
// Highest set bit of a state byte after undoing the erase polarity.
UINT8 FfsHighestStateBit(UINT8 storedState, UINT8 erasePolarity);
// FV2 file attributes of a cached file (alignment, fixed, memory-mapped).
EFI_FV_FILE_ATTRIBUTES FvFileAttributes(const VolumeReader& reader, const EFI_FFS_FILE_HEADER* file);

// Start-up: forgets the registration of an earlier boot.
void ResetVolumeReaders();

// Debugging and tests: the reader's files on the debug output; and a
// consistency check that returns NULL when every invariant holds, or a
// description of the first fault found.
void DumpVolumeReader(const VolumeReader& reader);
const char* CheckVolumeReader(const VolumeReader& reader);
