// Dump and consistency check of a volume reader's file cache.
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/Debug.h"

namespace {

CachedFile* FileOfLink(ListEntry* link) {
  return LIST_RECORD(link, CachedFile, Link);
}

bool StreamIsOpen(UINT64 handle) {
  for (ListEntry* link : ListRange{&StreamList}) {
    if (LIST_RECORD(link, SectionStream, Link)->Handle == handle) return true;
  }
  return false;
}

}  // namespace

void DumpVolumeReader(const VolumeReader& reader) {
  DebugPrint(DEBUG_INFO, "volume on handle %p: cache %p..%p, %a, polarity %u, %a, status 0x%x\n", reader.Handle,
             reader.CacheStart, reader.CacheEnd, reader.IsFfs3 ? "FFS3" : "FFS2", reader.ErasePolarity,
             reader.MemoryMapped ? "memory-mapped" : "pool copy", reader.AuthenticationStatus);
  auto* head = const_cast<ListEntry*>(&reader.FileList);
  for (ListEntry* link : ListRange{head}) {
    const CachedFile* entry = FileOfLink(link);
    const EFI_FFS_FILE_HEADER* file = entry->FileHeader;
    DebugPrint(DEBUG_INFO, "  file %08x type 0x%02x size 0x%lx%a%a\n", file->Name.Data1, file->Type, FfsFileSize(file),
               entry->HeaderIsCopy ? " (in RAM)" : "", entry->StreamHandle != 0 ? " (stream open)" : "");
  }
}

const char* CheckVolumeReader(const VolumeReader& reader) {
  if (reader.Signature != kVolumeReaderSignature) return "volume reader without its signature";
  if (reader.HeaderCopy == nullptr || reader.CacheStart == nullptr) return "volume reader without header or cache";
  if (static_cast<UINT64>(reader.CacheEnd - reader.CacheStart) != reader.HeaderCopy->FvLength) {
    return "cache length differs from FvLength";
  }
  bool lastKeyListed = reader.LastKey == nullptr;
  const UINT8* previousEnd = reader.CacheStart;
  auto* head = const_cast<ListEntry*>(&reader.FileList);
  for (ListEntry* link : ListRange{head}) {
    const CachedFile* entry = FileOfLink(link);
    if (entry == reader.LastKey) lastKeyListed = true;
    const EFI_FFS_FILE_HEADER* file = entry->FileHeader;
    if (file == nullptr) return "file entry without a header";
    UINT64 size = FfsFileSize(file);
    if (size < FfsHeaderSize(file)) return "listed file smaller than its header";
    if (FfsIsLarge(file) && reader.IsFfs3 == 0) return "large file listed in an FFS2 volume";
    UINT8 state = FfsHighestStateBit(file->State, reader.ErasePolarity);
    if (state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE) return "listed file is not valid";
    if (entry->StreamHandle != 0 && !StreamIsOpen(entry->StreamHandle)) return "file names a closed stream";
    if (entry->HeaderIsCopy != 0) continue;
    auto* start = reinterpret_cast<const UINT8*>(file);
    if (start < previousEnd) return "files out of volume order or overlapping";
    if (start >= reader.CacheEnd || size > static_cast<UINT64>(reader.CacheEnd - start)) {
      return "file runs past the cache";
    }
    previousEnd = start + size;
  }
  return lastKeyListed ? nullptr : "LastKey is not a listed file";
}
