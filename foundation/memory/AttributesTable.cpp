// The memory attributes table: the runtime part of the memory map, with
// every runtime image split into read-only code and non-executable data,
// installed at End of DXE, refreshed at ready to boot and after runtime
// memory changes, frozen at ExitBootServices.
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/Memory.h"
#include "foundation/volumes/ConfigTable.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

// Set while a table is being built: its own allocations (the configuration
// table array can grow in runtime pool) must not start another build.
bool BuildingTable = false;

EFI_MEMORY_DESCRIPTOR* DescriptorAt(EFI_MEMORY_DESCRIPTOR* map, UINTN index, UINTN size) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(reinterpret_cast<UINT8*>(map) + index * size);
}

UINT64 EndOf(const EFI_MEMORY_DESCRIPTOR& d) {
  return d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
}

ImageProtectionRecord* RuntimeRecordOf(ListEntry* link) {
  return LIST_RECORD(link, ImageProtectionRecord, Link);
}

// Writes [start, end) of `original`'s type with `attribute` at `out`, or
// extends the piece before it when that has the same attribute and ends at
// `start`. Returns the next free index.
UINTN EmitPiece(EFI_MEMORY_DESCRIPTOR* map, UINTN size, UINTN out, UINTN firstPiece,
                const EFI_MEMORY_DESCRIPTOR& original, UINT64 start, UINT64 end, UINT64 attribute) {
  if (end <= start) return out;
  if (out > firstPiece) {
    EFI_MEMORY_DESCRIPTOR* previous = DescriptorAt(map, out - 1, size);
    if (previous->Attribute == attribute && EndOf(*previous) == start) {
      previous->NumberOfPages += (end - start) >> EFI_PAGE_SHIFT;
      return out;
    }
  }
  EFI_MEMORY_DESCRIPTOR* piece = DescriptorAt(map, out, size);
  *piece = original;
  piece->PhysicalStart = start;
  piece->VirtualStart = 0;
  piece->NumberOfPages = (end - start) >> EFI_PAGE_SHIFT;
  piece->Attribute = attribute;
  return out + 1;
}

// Basic algorithm: the descriptors are first moved up by the room reserved
// for the extra pieces, then written back from the start; a descriptor that
// holds whole runtime images becomes its pieces (data and gaps XP, code RO),
// the others are copied. The write position never passes the read position,
// since no descriptor yields more pieces than the room reserved for all.
UINTN SplitAroundImages(EFI_MEMORY_DESCRIPTOR* map, UINTN count, UINTN extra, UINTN size) {
  CopyMemory(DescriptorAt(map, extra, size), map, count * size);
  UINTN out = 0;
  for (UINTN i = 0; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR original = *DescriptorAt(map, extra + i, size);
    const UINT64 start = original.PhysicalStart;
    const UINT64 end = EndOf(original);
    const UINTN firstPiece = out;
    UINT64 cursor = start;
    bool holdsImage = false;
    for (ListEntry* link : ListRange{&RuntimeImageRecords}) {
      ImageProtectionRecord* record = RuntimeRecordOf(link);
      if (record->ImageBase < start || record->ImageBase + record->ImageSize > end) continue;
      holdsImage = true;
      for (ListEntry* s : ListRange{&record->CodeSections}) {
        const CodeSectionRecord* section = LIST_RECORD(s, CodeSectionRecord, Link);
        const UINT64 codeEnd = section->Base + ((section->Size + EFI_PAGE_MASK) & ~EFI_PAGE_MASK);
        out = EmitPiece(map, size, out, firstPiece, original, cursor, section->Base, original.Attribute | EFI_MEMORY_XP);
        out = EmitPiece(map, size, out, firstPiece, original, section->Base, codeEnd,
                        (original.Attribute & ~EFI_MEMORY_XP) | EFI_MEMORY_RO);
        cursor = codeEnd;
      }
    }
    if (!holdsImage) {
      *DescriptorAt(map, out++, size) = original;
      continue;
    }
    out = EmitPiece(map, size, out, firstPiece, original, cursor, end, original.Attribute | EFI_MEMORY_XP);
  }
  return out;
}

void SortByStart(EFI_MEMORY_DESCRIPTOR* map, UINTN count, UINTN size) {
  // Insertion sort: the map is nearly sorted already.
  for (UINTN i = 1; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR key = *DescriptorAt(map, i, size);
    UINTN j = i;
    for (; j > 0 && DescriptorAt(map, j - 1, size)->PhysicalStart > key.PhysicalStart; --j) {
      *DescriptorAt(map, j, size) = *DescriptorAt(map, j - 1, size);
    }
    *DescriptorAt(map, j, size) = key;
  }
}

// Each run of consecutive descriptors of equal type and attribute that are
// physically contiguous becomes one (the memory map's compaction).
UINTN Compact(EFI_MEMORY_DESCRIPTOR* map, UINTN count, UINTN size) {
  UINTN out = 0;
  for (UINTN i = 0; i < count; ++i) {
    const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, i, size);
    if (out > 0) {
      EFI_MEMORY_DESCRIPTOR* last = DescriptorAt(map, out - 1, size);
      if (last->Type == d->Type && last->Attribute == d->Attribute && EndOf(*last) == d->PhysicalStart) {
        last->NumberOfPages += d->NumberOfPages;
        continue;
      }
    }
    if (out != i) *DescriptorAt(map, out, size) = *d;
    ++out;
  }
  return out;
}

}  // namespace

EFI_STATUS GetSeparatedMemoryMap(UINTN* mapSize, EFI_MEMORY_DESCRIPTOR* map, UINTN* mapKey, UINTN* descriptorSize,
                                 UINT32* descriptorVersion) {
  if (!ImageRecordsEnabled) return GetMemoryMap(mapSize, map, mapKey, descriptorSize, descriptorVersion);
  if (mapSize == nullptr || descriptorSize == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard guard(RuntimeRecordsLock);
  const UINTN extra = RuntimeImageRecordCount * (2 * LargestCodeSectionCount + 1);
  const UINTN room = *mapSize;
  EFI_STATUS status = GetMemoryMap(mapSize, map, mapKey, descriptorSize, descriptorVersion);
  if (status == EFI_BUFFER_TOO_SMALL) {
    *mapSize += extra * *descriptorSize;
    return status;
  }
  if (EFI_ERROR(status)) return status;
  const UINTN size = *descriptorSize;
  if (room - *mapSize < extra * size) {
    *mapSize += extra * size;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN count = SplitAroundImages(map, *mapSize / size, extra, size);
  SortByStart(map, count, size);
  for (UINTN i = 0; i < count; ++i) {
    EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, i, size);
    if (d->Type == EfiRuntimeServicesData || d->Type == EfiMemoryMappedIO || d->Type == EfiMemoryMappedIOPortSpace) {
      d->Attribute |= EFI_MEMORY_XP;
    }
  }
  count = Compact(map, count, size);
  *mapSize = count * size;
  return EFI_SUCCESS;
}

void InstallAttributesTable() {
  if (ExitBootServicesDone || !ImageRecordsEnabled || BuildingTable) return;
  BuildingTable = true;
  EFI_GUID guid = EFI_MEMORY_ATTRIBUTES_TABLE_GUID;
  // The table's slot exists before the map is read, so installing the real
  // table later does not change the map it describes.
  if (InstalledAttributesTable == nullptr) {
    (void)InstallConfigurationTable(&guid, reinterpret_cast<VOID*>(~static_cast<UINTN>(0)));
  }
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  EFI_STATUS status = GetSeparatedMemoryMap(&mapSize, nullptr, &mapKey, &descriptorSize, &version);
  while (status == EFI_BUFFER_TOO_SMALL) {
    map = static_cast<EFI_MEMORY_DESCRIPTOR*>(AllocateBootServicesPool(mapSize));
    if (map == nullptr) break;
    status = GetSeparatedMemoryMap(&mapSize, map, &mapKey, &descriptorSize, &version);
    if (EFI_ERROR(status)) {
      (void)FreePool(map);
      map = nullptr;
    }
  }
  if (map == nullptr) {
    BuildingTable = false;
    return;
  }
  const UINTN count = mapSize / descriptorSize;
  UINTN runtime = 0;
  for (UINTN i = 0; i < count; ++i) {
    const UINT32 type = DescriptorAt(map, i, descriptorSize)->Type;
    if (type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData) ++runtime;
  }
  auto* table = static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(
      AllocateBootServicesPool(sizeof(EFI_MEMORY_ATTRIBUTES_TABLE) + runtime * descriptorSize));
  // Without room for the table the previous one (or the placeholder) stays.
  if (table != nullptr) {
    table->Version = EFI_MEMORY_ATTRIBUTES_TABLE_VERSION;
    table->NumberOfEntries = static_cast<UINT32>(runtime);
    table->DescriptorSize = static_cast<UINT32>(descriptorSize);
    table->Flags = AttributesTableFlags;
    auto* entries = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(table + 1);
    UINTN written = 0;
    for (UINTN i = 0; i < count; ++i) {
      const EFI_MEMORY_DESCRIPTOR* d = DescriptorAt(map, i, descriptorSize);
      if (d->Type != EfiRuntimeServicesCode && d->Type != EfiRuntimeServicesData) continue;
      EFI_MEMORY_DESCRIPTOR* entry = DescriptorAt(entries, written++, descriptorSize);
      CopyMemory(entry, d, descriptorSize);
      entry->Attribute &= EFI_MEMORY_RUNTIME | EFI_MEMORY_RO | EFI_MEMORY_XP;
    }
  }
  (void)FreePool(map);
  if (table != nullptr && !EFI_ERROR(InstallConfigurationTable(&guid, table))) {
    if (InstalledAttributesTable != nullptr) (void)FreePool(InstalledAttributesTable);
    InstalledAttributesTable = table;
  } else if (table != nullptr) {
    (void)FreePool(table);
  }
  BuildingTable = false;
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT, VOID*) {
  EndOfDxeReached = TRUE;
  InstallAttributesTable();
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID*) {
  InstallAttributesTable();
  ReadyToBootReached = TRUE;
}

void OnRuntimeMemoryChange(UINT32 memoryType) {
  if (!ReadyToBootReached) return;
  if (memoryType != EfiRuntimeServicesCode && memoryType != EfiRuntimeServicesData) return;
  InstallAttributesTable();
}
