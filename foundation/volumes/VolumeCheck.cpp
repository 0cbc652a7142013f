// Dump and consistency check of a volume reader's file cache.
#include "foundation/volumes/SectionStream.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/Debug.h"

namespace {

CachedFile* FileOfLink(ListEntry* link) {
  return LIST_RECORD(link, CachedFile, Link);
}

// Compares handle values against the open streams and never dereferences the handle, so a stale
// one is harmless to test.
bool StreamIsOpen(UINT64 handle) {
  for (ListEntry* link : ListRange{&StreamList}) {
    if (LIST_RECORD(link, SectionStream, Link)->Handle == handle) return true;
  }
  return false;
}

// f lies before `entry` in the list.
bool ListedBefore(const VolumeReader& reader, const CachedFile* f, const CachedFile* entry) {
  auto* head = const_cast<ListEntry*>(&reader.FileList);
  for (ListEntry* link : ListRange{head}) {
    // Testing entry first makes the answer false when f and entry are the same file;
    // CheckFileIndex handles that case itself.
    if (FileOfLink(link) == entry) return false;
    if (FileOfLink(link) == f) return true;
  }
  return false;
}

// Every entry is found by its address, every name leads to its first
// non-pad entry, and the key table holds nothing else.
const char* CheckFileIndex(const VolumeReader& reader) {
  // Both tables share one block: with IndexMask 15 the key table has 16 slots and the name table
  // starts at slot 16.
  if (reader.KeyIndex == nullptr || reader.NameIndex != reader.KeyIndex + reader.IndexMask + 1) {
    return "file index missing";
  }
  UINTN listed = 0;
  auto* head = const_cast<ListEntry*>(&reader.FileList);
  for (ListEntry* link : ListRange{head}) {
    const CachedFile* entry = FileOfLink(link);
    ++listed;
    if (!IsListedFile(reader, entry)) return "file entry missing from the key index";
    // Pad files are expected in the key index only.
    if (entry->FileHeader->Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    const CachedFile* first = FirstFileNamed(reader, entry->FileHeader->Name);
    if (first == nullptr) return "file entry missing from the name index";
    if (first != entry && !ListedBefore(reader, first, entry)) return "name index does not give the first file";
  }
  // Each listed file was found above, so a higher count of used slots means leftovers.
  UINTN indexed = 0;
  for (UINTN slot = 0; slot <= reader.IndexMask; ++slot) indexed += reader.KeyIndex[slot] != nullptr ? 1 : 0;
  if (indexed != listed) return "key index holds entries that are not listed";
  // With 16 slots, 8 listed files pass and 9 fail.
  if (2 * listed > reader.IndexMask + 1) return "file index more than half full";
  return nullptr;
}

}  // namespace

// Reads every file header without checking it, so no entry may have a null FileHeader.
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

// Returns null for a consistent reader, otherwise a text naming the first broken rule. Fields and
// list entries are checked before the index, because CheckFileIndex dereferences the file headers
// this loop has shown to be non-null.
const char* CheckVolumeReader(const VolumeReader& reader) {
  if (reader.Signature != kVolumeReaderSignature) return "volume reader without its signature";
  if (reader.HeaderCopy == nullptr || reader.CacheStart == nullptr) return "volume reader without header or cache";
  if (static_cast<UINT64>(reader.CacheEnd - reader.CacheStart) != reader.HeaderCopy->FvLength) {
    return "cache length differs from FvLength";
  }
  // A null LastKey is valid; any other value must turn up during the walk.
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
    // A file marked for update still counts as valid; any other highest state bit should have kept
    // it off the list.
    UINT8 state = FfsHighestStateBit(file->State, reader.ErasePolarity);
    if (state != EFI_FILE_DATA_VALID && state != EFI_FILE_MARKED_FOR_UPDATE) return "listed file is not valid";
    if (entry->StreamHandle != 0 && !StreamIsOpen(entry->StreamHandle)) return "file names a closed stream";
    // A header copied to RAM no longer shows the file's place in the volume, so the order and
    // bounds checks skip it and previousEnd stays put.
    if (entry->HeaderIsCopy != 0) continue;
    auto* start = reinterpret_cast<const UINT8*>(file);
    if (start < previousEnd) return "files out of volume order or overlapping";
    // The start is compared first so that the subtraction cannot go negative. With 0x100 bytes
    // left in the cache, a size of 0x100 passes and 0x101 fails.
    if (start >= reader.CacheEnd || size > static_cast<UINT64>(reader.CacheEnd - start)) {
      return "file runs past the cache";
    }
    // Gaps between files are accepted; only a start before this end is an error.
    previousEnd = start + size;
  }
  if (!lastKeyListed) return "LastKey is not a listed file";
  return CheckFileIndex(reader);
}
