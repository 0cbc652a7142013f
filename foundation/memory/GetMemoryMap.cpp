// GetMemoryMap: the map as UEFI callers see it. Bins are folded into their
// type, ranges only the GCD map knows about are added, and neighbours that
// look alike are joined.
#include "foundation/memory/DescriptorWriter.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "foundation/memory/PageMap.h"
#include "support/MemoryOps.h"

namespace {

constexpr UINTN kDescriptorSize = kMemoryDescriptorSize;
constexpr UINT64 kReportedCapabilityMask = 0xE701F;
constexpr UINT64 kUnacceptedCapabilityMask = 0x2701F;
constexpr UINT64 kFragmentationLimit = 64;

bool TouchesBin(const MemoryMapEntry* entry, const TypeBinRecord& bin) {
  return entry->Start <= bin.BinTop + 1 && entry->End + 1 >= bin.BinBase;
}
bool InsideBin(const MemoryMapEntry* entry, const TypeBinRecord& bin) {
  return entry->Start >= bin.BinBase && entry->End <= bin.BinTop;
}
bool IsFixedBinWithBin(UINT32 type) {
  return type < kBinTypeCount - 1 && TypeBinTable[type].FixedBin && HasBin(type);
}

bool CountsInGcd(const GcdRange* range) {
  switch (range->GcdMemoryType) {
    case EfiGcdMemoryTypePersistent:
    case EfiGcdMemoryTypeReserved:
    // Unaccepted ranges are written too, so room is kept for them.
    case EfiGcdMemoryTypeUnaccepted:
      return true;
    case EfiGcdMemoryTypeMemoryMappedIo:
      return (range->Attributes & EFI_MEMORY_RUNTIME) != 0;
    default:
      return false;
  }
}

// Once the boot-services-data bin is split into many pieces, treating it as
// a fixed bin keeps the reported map from growing with the fragmentation.
void ApplyFragmentationRule() {
  TypeBinRecord& bin = TypeBinTable[EfiBootServicesData];
  if (bin.FixedBin || !HasBin(EfiBootServicesData)) return;
  UINT64 touching = 0;
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry* entry = EntryOf(link);
    if (entry->Type != EfiBootServicesData || !TouchesBin(entry, bin)) continue;
    if (++touching == kFragmentationLimit) {
      bin.FixedBin = 1;
      return;
    }
  }
}

bool Overlaps(const MemoryMapEntry* entry, const TypeBinRecord& bin) {
  return entry->Start <= bin.BinTop && entry->End >= bin.BinBase;
}

UINT64 RequiredSize(UINT64 gcdCount) {
  UINT64 count = gcdCount;
  for (UINT32 type = 0; type < kBinTypeCount - 1; ++type) count += IsFixedBinWithBin(type) ? 1 : 0;
  UINT64 size = count * kDescriptorSize;
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry* entry = EntryOf(link);
    const bool free = entry->Type == EfiConventionalMemory;
    bool applied = false;
    UINT64 extra = kDescriptorSize;
    for (UINT32 type = 0; type < kBinTypeCount - 1 && !applied; ++type) {
      if (!IsFixedBinWithBin(type)) continue;
      const TypeBinRecord& bin = TypeBinTable[type];
      if (entry->Type == type && TouchesBin(entry, bin)) {
        extra = 0;
        applied = true;
      } else if (entry->Type != type && InsideBin(entry, bin)) {
        extra = free ? 0 : 2 * kDescriptorSize;
        applied = true;
      }
    }
    // A free entry reaching into bins is cut at their edges when written.
    for (UINT32 type = 0; type < kBinTypeCount - 1 && !applied && free; ++type) {
      if (IsFixedBinWithBin(type) && Overlaps(entry, TypeBinTable[type])) extra += 2 * kDescriptorSize;
    }
    size += extra;
  }
  return size;
}

void AddReported(DescriptorWriter& out, UINT32 type, UINT64 start, UINT64 end, UINT64 virtualStart, UINT64 attribute) {
  if (type < kBinTypeCount - 1 && TypeBinTable[type].RuntimeType) attribute |= EFI_MEMORY_RUNTIME;
  out.Add(type, start, virtualStart, (end - start + 1) >> EFI_PAGE_SHIFT, attribute);
}

// Free memory inside the bin of a FixedBin type is reported as that type, so
// the bins look the same from boot to boot however they are used. Free
// entries usually run across bin edges (a bin is merged with the free memory
// around it once released), so they are cut at those edges.
void WriteFreeEntry(DescriptorWriter& out, const MemoryMapEntry* entry) {
  UINT64 cursor = entry->Start;
  for (;;) {
    UINT32 type = EfiConventionalMemory;
    UINT64 pieceEnd = entry->End;
    for (UINT32 binType = 0; binType < kBinTypeCount - 1; ++binType) {
      if (!IsFixedBinWithBin(binType)) continue;
      const TypeBinRecord& bin = TypeBinTable[binType];
      if (cursor >= bin.BinBase && cursor <= bin.BinTop) {
        type = binType;  // the last such type in type order wins
        pieceEnd = bin.BinTop < entry->End ? bin.BinTop : entry->End;
      }
    }
    if (type == EfiConventionalMemory) {
      for (UINT32 binType = 0; binType < kBinTypeCount - 1; ++binType) {
        const TypeBinRecord& bin = TypeBinTable[binType];
        if (IsFixedBinWithBin(binType) && bin.BinBase > cursor && bin.BinBase - 1 < pieceEnd)
          pieceEnd = bin.BinBase - 1;
      }
    }
    const UINT64 virtualStart = entry->VirtualStart == 0 ? 0 : entry->VirtualStart + (cursor - entry->Start);
    AddReported(out, type, cursor, pieceEnd, virtualStart, entry->Attribute);
    if (pieceEnd == entry->End) return;
    cursor = pieceEnd + 1;
  }
}

void WriteMapEntries(DescriptorWriter& out) {
  for (ListEntry* link : ListRange{&RangeList}) {
    const MemoryMapEntry* entry = EntryOf(link);
    if (entry->Type == EfiConventionalMemory) {
      WriteFreeEntry(out, entry);
    } else {
      AddReported(out, entry->Type, entry->Start, entry->End, entry->VirtualStart, entry->Attribute);
    }
  }
}

bool SameGcdKind(const GcdRange* a, const GcdRange* b) {
  return a->Capabilities == b->Capabilities && a->Attributes == b->Attributes && a->GcdMemoryType == b->GcdMemoryType &&
         a->GcdIoType == b->GcdIoType;
}

void WriteGcdRanges(DescriptorWriter& out) {
  for (ListEntry* link = GcdMemorySpaceMap.Forward; link != &GcdMemorySpaceMap;) {
    const GcdRange* first = GcdRangeOf(link);
    UINT64 end = first->EndAddress;
    link = link->Forward;
    while (link != &GcdMemorySpaceMap && SameGcdKind(GcdRangeOf(link), first)) {
      end = GcdRangeOf(link)->EndAddress;
      link = link->Forward;
    }
    const UINT64 caps = first->Capabilities;
    const UINT64 attrs = first->Attributes;
    UINT32 type = 0;
    UINT64 attribute = 0;
    switch (first->GcdMemoryType) {
      case EfiGcdMemoryTypeReserved:
        type = EfiReservedMemoryType;
        attribute = ((caps & kReportedCapabilityMask) | attrs) & ~kGcdPortSpace;
        break;
      case EfiGcdMemoryTypeMemoryMappedIo:
        if ((attrs & EFI_MEMORY_RUNTIME) == 0) continue;
        // Every I/O range has the port-space capability; its attributes say
        // whether the range is used as port space.
        type = (attrs & kGcdPortSpace) ? EfiMemoryMappedIOPortSpace : EfiMemoryMappedIO;
        attribute = ((caps & kReportedCapabilityMask) | attrs) & ~kGcdPortSpace;
        break;
      case EfiGcdMemoryTypePersistent:
        type = EfiPersistentMemory;
        attribute = (caps & kReportedCapabilityMask) | attrs | EFI_MEMORY_NV;
        break;
      case EfiGcdMemoryTypeUnaccepted:
        type = EfiUnacceptedMemoryType;
        attribute = (caps & kUnacceptedCapabilityMask) | attrs;
        break;
      default:
        continue;
    }
    out.Add(type, first->BaseAddress, 0, (end - first->BaseAddress + 1) >> EFI_PAGE_SHIFT, attribute);
  }
}

}  // namespace

EFI_STATUS EFIAPI GetMemoryMap(UINTN* memoryMapSize, EFI_MEMORY_DESCRIPTOR* memoryMap, UINTN* mapKey,
                               UINTN* descriptorSize, UINT32* descriptorVersion) {
  if (memoryMapSize == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard gcdGuard(GcdMemoryLock);
  UINT64 gcdCount = 0;
  for (ListEntry* link : ListRange{&GcdMemorySpaceMap}) gcdCount += CountsInGcd(GcdRangeOf(link)) ? 1 : 0;
  if (descriptorSize != nullptr) *descriptorSize = kDescriptorSize;
  if (descriptorVersion != nullptr) *descriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;

  TplGuard pageGuard(PageLock);
  ApplyFragmentationRule();
  UINT64 required = RequiredSize(gcdCount);
  EFI_STATUS status = EFI_SUCCESS;
  if (*memoryMapSize < required) {
    status = EFI_BUFFER_TOO_SMALL;
  } else if (memoryMap == nullptr) {
    status = EFI_INVALID_PARAMETER;
  } else {
    ZeroMemory(memoryMap, required);
    DescriptorWriter out(reinterpret_cast<UINT8*>(memoryMap), *memoryMapSize / kDescriptorSize);
    WriteMapEntries(out);
    WriteGcdRanges(out);
    const UINT64 written = out.Count + out.Overflow;
    out.ClearProtectionAndCompact();
    if (out.Overflow != 0) {
      // The estimate fell short (for example entries of differing attributes
      // inside a bin) and the caller's buffer too: ask for room for every
      // descriptor, unjoined, rather than write past the buffer.
      if (written * kDescriptorSize > required) required = written * kDescriptorSize;
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      required = out.Count * kDescriptorSize;
    }
  }
  if (mapKey != nullptr) *mapKey = MapKeyCounter;
  *memoryMapSize = required;
  return status;
}
