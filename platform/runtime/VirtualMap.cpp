// The two pure parts of the runtime switch: address conversion over the
// operating system's map, and the replay of a runtime image's fix-ups.
#include "platform/runtime/VirtualMap.h"

#include "uefi/PeImage.h"

EFI_STATUS ConvertWithMap(const EFI_MEMORY_DESCRIPTOR* map, UINTN mapSize, UINTN descriptorSize, UINT64* address) {
  if (map == nullptr || address == nullptr || descriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return EFI_NOT_FOUND;
  const auto* bytes = reinterpret_cast<const UINT8*>(map);
  for (UINTN offset = 0; mapSize - offset >= descriptorSize && offset < mapSize; offset += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    __builtin_memcpy(&d, bytes + offset, sizeof(d));  // the caller's stride may leave it unaligned
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    // Compared as an offset, so a range ending at the top of the space
    // cannot wrap.
    if (*address < d.PhysicalStart || *address - d.PhysicalStart >= EfiPagesToSize(d.NumberOfPages)) continue;
    *address = *address - d.PhysicalStart + d.VirtualStart;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

namespace {

// The fix-up log as the loader wrote it: each value in order, 32- and
// 64-bit values aligned to their width.
class FixupLogReader {
 public:
  explicit FixupLogReader(const VOID* log) : Cursor(reinterpret_cast<UINTN>(log)) {}
  template <typename T>
  T Next() {
    if (sizeof(T) > sizeof(UINT16)) Cursor = (Cursor + sizeof(T) - 1) & ~(sizeof(T) - 1);
    T value;
    __builtin_memcpy(&value, reinterpret_cast<const VOID*>(Cursor), sizeof(T));
    Cursor += sizeof(T);
    return value;
  }

 private:
  UINTN Cursor;
};

template <typename T>
void MoveSite(UINT8* site, T logged, T addend) {
  T value;
  __builtin_memcpy(&value, site, sizeof(T));
  if (value != logged) return;  // the image wrote its own value since
  value = static_cast<T>(value + addend);
  __builtin_memcpy(site, &value, sizeof(T));
}

// Where RVAs of the loaded image count from, and its relocation directory.
struct ImageLayout {
  UINT8* Origin;
  UINT64 Low;    // the smallest RVA inside the image (a TE image's stripped bytes)
  UINT64 Limit;  // one past the largest
  EFI_IMAGE_DATA_DIRECTORY Relocations;
};

bool LayoutOf(const EFI_RUNTIME_IMAGE_ENTRY& image, ImageLayout* layout) {
  auto* base = static_cast<UINT8*>(image.ImageBase);
  if (base == nullptr || image.ImageSize < sizeof(EFI_TE_IMAGE_HEADER)) return false;
  UINT16 signature;
  __builtin_memcpy(&signature, base, sizeof(signature));
  if (signature == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    EFI_TE_IMAGE_HEADER te;
    __builtin_memcpy(&te, base, sizeof(te));
    if (te.StrippedSize < sizeof(te)) return false;
    const UINT64 adjustment = te.StrippedSize - sizeof(te);
    *layout = {base - adjustment, adjustment, image.ImageSize + adjustment,
               te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC]};
    return true;
  }
  UINT32 ntOffset = 0;
  if (signature == EFI_IMAGE_DOS_SIGNATURE) __builtin_memcpy(&ntOffset, base + kDosNtHeaderOffsetField, 4);
  if (ntOffset > image.ImageSize || image.ImageSize - ntOffset < sizeof(EFI_IMAGE_NT_HEADERS64)) return false;
  EFI_IMAGE_NT_HEADERS64 nt;
  __builtin_memcpy(&nt, base + ntOffset, sizeof(nt));
  if (nt.Signature != EFI_IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return false;
  }
  EFI_IMAGE_DATA_DIRECTORY none = {0, 0};
  *layout = {base, 0, image.ImageSize,
             nt.OptionalHeader.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC
                 ? nt.OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC]
                 : none};
  return true;
}

bool Holds(const ImageLayout& layout, UINT64 rva, UINT64 width) {
  return rva >= layout.Low && rva < layout.Limit && width <= layout.Limit - rva;
}

}  // namespace

// Basic algorithm: walk the relocation blocks in the loader's order,
// reading one logged value per entry the loader logged (every type but
// ABSOLUTE), and move the sites that still hold it.
EFI_STATUS RelocateRuntimeImage(const EFI_RUNTIME_IMAGE_ENTRY& image, UINT64 delta) {
  ImageLayout layout;
  if (!LayoutOf(image, &layout)) return EFI_UNSUPPORTED;
  const EFI_IMAGE_DATA_DIRECTORY directory = layout.Relocations;
  if (directory.Size == 0) return EFI_SUCCESS;
  if (image.RelocationData == nullptr || !Holds(layout, directory.VirtualAddress, directory.Size)) {
    return EFI_UNSUPPORTED;
  }
  const UINT8* blocks = layout.Origin + directory.VirtualAddress;
  FixupLogReader log(image.RelocationData);
  for (UINT32 offset = 0; directory.Size - offset >= sizeof(EFI_IMAGE_BASE_RELOCATION);) {
    EFI_IMAGE_BASE_RELOCATION block;
    __builtin_memcpy(&block, blocks + offset, sizeof(block));
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock > directory.Size - offset) return EFI_UNSUPPORTED;
    const UINT32 count = (block.SizeOfBlock - sizeof(block)) / sizeof(UINT16);
    for (UINT32 i = 0; i < count; ++i) {
      UINT16 entry;
      __builtin_memcpy(&entry, blocks + offset + sizeof(block) + i * sizeof(UINT16), sizeof(entry));
      const UINT16 type = entry >> 12;
      const UINT64 rva = static_cast<UINT64>(block.VirtualAddress) + (entry & 0xFFF);
      if (type == EFI_IMAGE_REL_BASED_ABSOLUTE) continue;
      const UINT64 width = type == EFI_IMAGE_REL_BASED_DIR64 ? 8 : type == EFI_IMAGE_REL_BASED_HIGHLOW ? 4 : 2;
      if (!Holds(layout, rva, width)) return EFI_UNSUPPORTED;
      UINT8* site = layout.Origin + rva;
      switch (type) {
        case EFI_IMAGE_REL_BASED_HIGH:
          MoveSite<UINT16>(site, log.Next<UINT16>(), static_cast<UINT16>(delta >> 16));
          break;
        case EFI_IMAGE_REL_BASED_LOW: MoveSite<UINT16>(site, log.Next<UINT16>(), static_cast<UINT16>(delta)); break;
        case EFI_IMAGE_REL_BASED_HIGHLOW:
          MoveSite<UINT32>(site, log.Next<UINT32>(), static_cast<UINT32>(delta));
          break;
        case EFI_IMAGE_REL_BASED_DIR64: MoveSite<UINT64>(site, log.Next<UINT64>(), delta); break;
        default: return EFI_UNSUPPORTED;  // the loader refused these already
      }
    }
    offset += block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}
