// Reading image bytes: the in-memory reader and the exact-read rule every
// loader step relies on.
#include "foundation/image/PeInternal.h"
#include "support/MemoryOps.h"

EFI_STATUS EFIAPI ReadFromBuffer(VOID* readContext, UINTN offset, UINTN* size, VOID* destination) {
  auto* source = static_cast<ImageSource*>(readContext);
  if (source == nullptr || size == nullptr || destination == nullptr) return EFI_INVALID_PARAMETER;
  if (source->Signature != kImageSourceSignature) return EFI_INVALID_PARAMETER;
  // A sum that wraps is refused here, so the compare against the buffer's end further down can
  // rely on it.
  if (offset + *size < offset) return EFI_INVALID_PARAMETER;
  // A read starting at or past the end succeeds with zero bytes, and one that crosses the end is
  // shortened, so callers must check the returned size as well as the status.
  if (offset >= source->Size) {
    *size = 0;
    return EFI_SUCCESS;
  }
  if (offset + *size > source->Size) *size = static_cast<UINT32>(source->Size - offset);
  CopyMemory(destination, static_cast<const UINT8*>(source->Buffer) + offset, *size);
  return EFI_SUCCESS;
}

EFI_STATUS ReadExact(PeImageContext& context, UINT64 offset, UINTN size, VOID* destination) {
  UINTN got = size;
  EFI_STATUS status = context.ReadImage(context.ReadContext, offset, &got, destination);
  // The count is compared first because ReadFromBuffer returns EFI_SUCCESS for a short read;
  // without this test a truncated image would be parsed from unfilled memory.
  if (got != size) return Fail(context, kLoaderErrorReadFailed, EFI_UNSUPPORTED);
  if (EFI_ERROR(status)) return Fail(context, kLoaderErrorReadFailed, status);
  return EFI_SUCCESS;
}

EFI_PHYSICAL_ADDRESS RvaToAddress(PeImageContext& context, const PeHeaders& headers, UINT64 rva, UINT64 length) {
  // A TE image starts `TeAdjustment` bytes into its original RVA space: an
  // RVA below that would land in front of the buffer.
  UINT64 limit = context.LoadSize + headers.TeAdjustment;
  // Subtracting from the limit avoids overflow in rva + length. With LoadSize 0x3000 and
  // TeAdjustment 0x200 the limit is 0x3200: RVA 0x3100 may span 0x100 bytes, but not 0x101.
  if (rva < headers.TeAdjustment || rva >= limit || length > limit - rva) {
    context.LoadError = kLoaderErrorBadAddress;
    return 0;
  }
  return context.LoadBase - headers.TeAdjustment + rva;
}

const EFI_IMAGE_DATA_DIRECTORY* DirectoryOf(const PeHeaders& headers, UINT32 index) {
  if (headers.IsTe) {
    return index < 2 ? &headers.Te.DataDirectory[index] : nullptr;
  }
  // A null result means the image does not declare this directory, which callers treat as absent
  // rather than as an error.
  if (index >= headers.NumberOfRvaAndSizes) return nullptr;
  return headers.IsPe32Plus ? &headers.Pe32Plus.OptionalHeader.DataDirectory[index]
                            : &headers.Pe32.OptionalHeader.DataDirectory[index];
}

EFI_STATUS ReadSectionHeader(PeImageContext& context, const PeHeaders& headers, UINT32 index,
                             EFI_IMAGE_SECTION_HEADER& section) {
  return ReadExact(context, headers.SectionTableOffset + static_cast<UINT64>(index) * sizeof(section),
                   sizeof(section), &section);
}
