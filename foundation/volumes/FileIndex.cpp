// The file index of a volume reader: without it, each ReadFile by name
// walks the file list and each GetNextFile key check walks it again, so
// dispatching n drivers costs n² steps. Both lookups here are O(1) on
// average and give exactly what those walks gave.
#include "foundation/memory/Memory.h"
#include "foundation/volumes/VolumeReader.h"
#include "support/MemoryOps.h"

namespace {

UINTN SlotOfKey(const VolumeReader& reader, const CachedFile* key) {
  return static_cast<UINTN>(MixBits(reinterpret_cast<UINT64>(key))) & reader.IndexMask;
}

UINTN SlotOfName(const VolumeReader& reader, const EFI_GUID& name) {
  return static_cast<UINTN>(GuidHash(name)) & reader.IndexMask;
}

UINTN NextSlot(const VolumeReader& reader, UINTN slot) {
  return (slot + 1) & reader.IndexMask;
}

}  // namespace

EFI_STATUS BuildFileIndex(VolumeReader& reader) {
  UINTN count = 0;
  for (ListEntry* link : ListRange{&reader.FileList}) {
    (void)link;
    ++count;
  }
  // At most half full, so probes stay short and always find a free slot.
  UINTN slots = 8;
  while (slots < 2 * count) slots *= 2;
  auto* tables = static_cast<CachedFile**>(AllocateZeroPool(EfiBootServicesData, 2 * slots * sizeof(CachedFile*)));
  if (tables == nullptr) return EFI_OUT_OF_RESOURCES;
  reader.KeyIndex = tables;
  reader.NameIndex = tables + slots;
  reader.IndexMask = slots - 1;
  for (ListEntry* link : ListRange{&reader.FileList}) {
    CachedFile* entry = LIST_RECORD(link, CachedFile, Link);
    UINTN slot = SlotOfKey(reader, entry);
    while (reader.KeyIndex[slot] != nullptr) slot = NextSlot(reader, slot);
    reader.KeyIndex[slot] = entry;
    // ReadFile finds the first file of a name in volume order, pad files
    // never; later files of the same name stay unreachable by name.
    if (entry->FileHeader->Type == EFI_FV_FILETYPE_FFS_PAD) continue;
    const EFI_GUID& name = entry->FileHeader->Name;
    slot = SlotOfName(reader, name);
    while (reader.NameIndex[slot] != nullptr && !GuidEqual(reader.NameIndex[slot]->FileHeader->Name, name)) {
      slot = NextSlot(reader, slot);
    }
    if (reader.NameIndex[slot] == nullptr) reader.NameIndex[slot] = entry;
  }
  return EFI_SUCCESS;
}

void ReleaseFileIndex(VolumeReader& reader) {
  if (reader.KeyIndex != nullptr) (void)FreePool(reader.KeyIndex);
  reader.KeyIndex = nullptr;
  reader.NameIndex = nullptr;
  reader.IndexMask = 0;
}

bool IsListedFile(const VolumeReader& reader, const CachedFile* key) {
  if (reader.KeyIndex == nullptr) return false;
  // Only the addresses are compared: a key from a caller is never read.
  for (UINTN slot = SlotOfKey(reader, key); reader.KeyIndex[slot] != nullptr; slot = NextSlot(reader, slot)) {
    if (reader.KeyIndex[slot] == key) return true;
  }
  return false;
}

CachedFile* FirstFileNamed(const VolumeReader& reader, const EFI_GUID& name) {
  if (reader.NameIndex == nullptr) return nullptr;
  for (UINTN slot = SlotOfName(reader, name); reader.NameIndex[slot] != nullptr; slot = NextSlot(reader, slot)) {
    if (GuidEqual(reader.NameIndex[slot]->FileHeader->Name, name)) return reader.NameIndex[slot];
  }
  return nullptr;
}
