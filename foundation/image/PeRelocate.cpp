// RelocateImage: base relocations of a loaded image for the address it
// will run at, with an optional log of every new value (runtime drivers
// replay it when the operating system moves them).
#include "foundation/image/PeInternal.h"
#include "support/MemoryOps.h"

namespace {

EFI_STATUS RelocFailed(PeImageContext& context, EFI_STATUS status = EFI_LOAD_ERROR) {
  return Fail(context, kLoaderErrorRelocFailed, status);
}

// Appends `value` (`width` bytes) to the fix-up log, aligned to its width
// for 32- and 64-bit values. False when the log is full.
class FixupLogWriter {
 public:
  explicit FixupLogWriter(const PeImageContext& context)
      : Cursor(reinterpret_cast<UINTN>(context.FixupLog)), End(Cursor + context.FixupLogSize) {}

  bool Off() const { return Cursor == 0; }

  template <typename T>
  bool Append(T value) {
    constexpr UINTN width = sizeof(T);
    if (Cursor == 0) return true;
    if (width > sizeof(UINT16)) Cursor = (Cursor + width - 1) & ~(width - 1);
    if (Cursor > End || width > End - Cursor) return false;
    __builtin_memcpy(reinterpret_cast<VOID*>(Cursor), &value, width);
    Cursor += width;
    return true;
  }

 private:
  UINTN Cursor;
  UINTN End;
};

// The loaded image as relocation sees it: RVAs from `Low` (the TE
// adjustment) up to `Limit` map to Origin + RVA. Kept in one place so the
// per-entry check is two compares (a 1 MiB driver has ~16000 entries).
struct RelocationView {
  UINT8* Origin;
  UINT64 Low;
  UINT64 Limit;
  bool Holds(UINT64 rva, UINT64 width) const { return rva >= Low && rva < Limit && width <= Limit - rva; }
};

// One past the last byte a site of a block can touch: the largest page
// offset plus the widest value.
constexpr UINT64 kLastSiteEnd = 0xFFF + sizeof(UINT64);

template <typename T>
bool AddAt(UINT8* at, T addend, FixupLogWriter& log) {
  T value;
  __builtin_memcpy(&value, at, sizeof(T));
  value = static_cast<T>(value + addend);
  __builtin_memcpy(at, &value, sizeof(T));
  return log.Append(value);
}

EFI_STATUS ApplyEntry(PeImageContext& context, const RelocationView& view, UINT32 pageRva, UINT16 entry,
                      UINT64 delta, FixupLogWriter& log) {
  const UINT16 type = entry >> 12;
  const UINT32 rva = pageRva + (entry & 0xFFF);
  // x64 images carry DIR64 entries almost only: their path comes first.
  if (type == EFI_IMAGE_REL_BASED_DIR64 && view.Holds(rva, 8)) {
    return AddAt<UINT64>(view.Origin + rva, delta, log) ? EFI_SUCCESS : RelocFailed(context);
  }
  const UINTN width = type == EFI_IMAGE_REL_BASED_DIR64 ? 8 : type == EFI_IMAGE_REL_BASED_HIGHLOW ? 4 : 2;
  // The whole value must lie inside the image, not just its first byte.
  if (!view.Holds(rva, type == EFI_IMAGE_REL_BASED_ABSOLUTE ? 1 : width)) return RelocFailed(context);
  UINT8* at = view.Origin + rva;
  bool logged = true;
  switch (type) {
    case EFI_IMAGE_REL_BASED_ABSOLUTE: return EFI_SUCCESS;
    case EFI_IMAGE_REL_BASED_HIGH: logged = AddAt<UINT16>(at, static_cast<UINT16>(delta >> 16), log); break;
    case EFI_IMAGE_REL_BASED_LOW: logged = AddAt<UINT16>(at, static_cast<UINT16>(delta), log); break;
    case EFI_IMAGE_REL_BASED_HIGHLOW: logged = AddAt<UINT32>(at, static_cast<UINT32>(delta), log); break;
    case EFI_IMAGE_REL_BASED_DIR64: logged = AddAt<UINT64>(at, delta, log); break;
    default: return RelocFailed(context, EFI_UNSUPPORTED);
  }
  return logged ? EFI_SUCCESS : RelocFailed(context);
}

EFI_STATUS ApplyBlocks(PeImageContext& context, const PeHeaders& headers, const UINT8* directory, UINT32 size,
                       UINT64 delta) {
  const RelocationView view{reinterpret_cast<UINT8*>(context.LoadBase - headers.TeAdjustment), headers.TeAdjustment,
                            context.LoadSize + headers.TeAdjustment};
  FixupLogWriter log(context);
  UINT64 offset = 0;
  while (offset < size) {
    if (size - offset < sizeof(EFI_IMAGE_BASE_RELOCATION)) return RelocFailed(context);
    EFI_IMAGE_BASE_RELOCATION block;
    __builtin_memcpy(&block, directory + offset, sizeof(block));
    // A block shorter than its own header would make the walk go backwards.
    if (block.SizeOfBlock < sizeof(block) || block.SizeOfBlock > size - offset) return RelocFailed(context);
    if (!view.Holds(block.VirtualAddress, 1)) return RelocFailed(context);
    const UINT8* entries = directory + offset + sizeof(block);
    const UINT32 count = (block.SizeOfBlock - sizeof(block)) / sizeof(UINT16);
    UINT32 index = 0;
    // Every site of a block whose whole page (plus the widest value) lies in
    // the image passes the bounds check: its DIR64 and ABSOLUTE entries need
    // no per-entry test when there is no log to write.
    if (log.Off() && static_cast<UINT64>(block.VirtualAddress) + kLastSiteEnd <= view.Limit &&
        static_cast<UINT64>(block.VirtualAddress) + kLastSiteEnd <= 0x100000000ull) {
      UINT8* const page = view.Origin + block.VirtualAddress;
      for (; index < count; ++index) {
        UINT16 entry;
        __builtin_memcpy(&entry, entries + index * sizeof(UINT16), sizeof(entry));
        const UINT16 type = entry >> 12;
        if (type == EFI_IMAGE_REL_BASED_DIR64) {
          UINT64 value;
          __builtin_memcpy(&value, page + (entry & 0xFFF), sizeof(value));
          value += delta;
          __builtin_memcpy(page + (entry & 0xFFF), &value, sizeof(value));
        } else if (type != EFI_IMAGE_REL_BASED_ABSOLUTE) {
          break;  // the general path below takes this entry and the rest
        }
      }
    }
    for (; index < count; ++index) {
      UINT16 entry;
      __builtin_memcpy(&entry, entries + index * sizeof(UINT16), sizeof(entry));
      EFI_STATUS status = ApplyEntry(context, view, block.VirtualAddress, entry, delta, log);
      if (EFI_ERROR(status)) return status;
    }
    offset += block.SizeOfBlock;
  }
  return EFI_SUCCESS;
}

// Writes the new base into the loaded header, so the image describes where
// it runs.
void WriteImageBase(const PeImageContext& context, const PeHeaders& headers, UINT64 target) {
  auto* header = reinterpret_cast<UINT8*>(context.LoadBase) + context.NtHeaderOffset;
  if (headers.IsTe) {
    UINT64 base = target - headers.TeAdjustment;
    CopyMemory(header + offsetof(EFI_TE_IMAGE_HEADER, ImageBase), &base, sizeof(base));
  } else if (headers.IsPe32Plus) {
    CopyMemory(header + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase), &target, sizeof(UINT64));
  } else {
    auto base = static_cast<UINT32>(target);
    CopyMemory(header + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase), &base, sizeof(base));
  }
}

}  // namespace

EFI_STATUS RelocateImage(PeImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->LoadError = kLoaderErrorNone;
  if (context->RelocsStripped) return EFI_SUCCESS;
  PeImageContext info = *context;
  PeHeaders headers;
  EFI_STATUS status = InspectHeaders(info, headers);
  if (EFI_ERROR(status)) {
    context->LoadError = info.LoadError;
    return status;
  }
  return RelocateInspectedImage(context, info, headers);
}

EFI_STATUS RelocateInspectedImage(PeImageContext* context, const PeImageContext& info, const PeHeaders& headers) {
  context->LoadError = kLoaderErrorNone;
  if (context->RelocsStripped || info.RelocsStripped) return EFI_SUCCESS;
  // The loaded header and every site lie within LoadSize bytes of LoadBase:
  // a buffer smaller than the image's is never written.
  if (context->LoadSize < info.LoadSize) return Fail(*context, kLoaderErrorBadSize, EFI_BUFFER_TOO_SMALL);

  const UINT64 target = context->RunBase != 0 ? context->RunBase : context->LoadBase;
  const UINT64 delta = target - headers.LinkBase;
  if (delta != 0) WriteImageBase(*context, headers, target);

  // Directory 5 exists only when the image declares more than five.
  const EFI_IMAGE_DATA_DIRECTORY* directory = DirectoryOf(
      headers, headers.IsTe ? EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC : EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const UINT8* relocations = nullptr;
  UINT32 size = 0;
  if (directory != nullptr && directory->Size != 0 &&
      static_cast<UINT64>(directory->VirtualAddress) + directory->Size - 1 <= 0xFFFFFFFFull) {
    size = directory->Size;
    relocations = reinterpret_cast<const UINT8*>(RvaToAddress(*context, headers, directory->VirtualAddress, size));
    if (relocations == nullptr) return RelocFailed(*context);
  }

  // A runtime image's log is written even when nothing moves now: the
  // runtime switch replays it when the operating system moves the image.
  if ((delta != 0 || context->FixupLog != nullptr) && relocations != nullptr) {
    EFI_STATUS status = ApplyBlocks(*context, headers, relocations, size, delta);
    if (EFI_ERROR(status)) return status;
  }
  // The entry point moves with the image even when the relocations did not
  // change anything (running at the link base from a buffer elsewhere).
  if (context->RunBase != 0) context->EntryAddress += context->RunBase - context->LoadBase;
  return EFI_SUCCESS;
}
