// LoadImageIntoBuffer: headers and sections into the caller's buffer, then
// the entry point, the CodeView record and the "HII" resource.
#include "foundation/image/PeInternal.h"
#include "support/MemoryOps.h"

namespace {

// Places an inspected image in the caller's buffer. LoadImageIntoBuffer inspects into a private
// copy of the context, and LoadInspectedImage compares the caller's buffer with that result, then
// copies the headers, the sections and finally resolves the addresses that lie inside them.
// LoadSections copies a section's raw bytes and zeroes the rest of its virtual size. The order
// matters, because the CodeView step reads its entry from the loaded bytes.
EFI_STATUS LoadSections(PeImageContext& context, const PeHeaders& headers) {
  for (UINT32 index = 0; index < headers.NumberOfSections; ++index) {
    EFI_IMAGE_SECTION_HEADER section;
    EFI_STATUS status = ReadSectionHeader(context, headers, index, section);
    if (EFI_ERROR(status)) return status;
    UINT32 size = section.VirtualSize;
    // Copies no more than the virtual size, or all raw data when that size is 0. VirtualSize
    // 0x1200 with 0x1000 raw bytes copies 0x1000 and zeroes 0x200.
    if (size == 0 || size > section.SizeOfRawData) size = section.SizeOfRawData;
    if (size == 0 && section.VirtualSize == 0) continue;
    UINT32 extent = size > section.VirtualSize ? size : section.VirtualSize;
    auto* start = reinterpret_cast<UINT8*>(RvaToAddress(context, headers, section.VirtualAddress, extent));
    if (start == nullptr) return Fail(context, kLoaderErrorSectionNotLoaded, EFI_LOAD_ERROR);
    if (section.SizeOfRawData != 0) {
      status = ReadExact(context, section.PointerToRawData - headers.TeAdjustment, size, start);
      if (EFI_ERROR(status)) return status;
    }
    if (section.VirtualSize > size) ZeroMemory(start + size, section.VirtualSize - size);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadImageIntoBuffer(PeImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  context->LoadError = kLoaderErrorNone;
  // Inspection overwrites LoadBase and LoadSize, which here describe the caller's buffer, so it
  // works on a copy.
  PeImageContext info = *context;
  PeHeaders headers;
  EFI_STATUS status = InspectHeaders(info, headers);
  if (EFI_ERROR(status)) {
    context->LoadError = info.LoadError;
    return status;
  }
  return LoadInspectedImage(context, info, headers);
}

EFI_STATUS LoadInspectedImage(PeImageContext* context, const PeImageContext& info, const PeHeaders& headers) {
  context->LoadError = kLoaderErrorNone;
  if (context->LoadSize < info.LoadSize) return Fail(*context, kLoaderErrorBadSize, EFI_BUFFER_TOO_SMALL);
  if (context->LoadBase == 0) return Fail(*context, kLoaderErrorBadAddress, EFI_INVALID_PARAMETER);
  if (info.RelocsStripped) {
    if (info.Subsystem == 12) return Fail(*context, kLoaderErrorBadSubsystem, EFI_LOAD_ERROR);
    // Without relocations the image can't be adjusted to another address, so the buffer must be at
    // its link base.
    if (context->LoadBase != info.LoadBase) return Fail(*context, kLoaderErrorBadAddress, EFI_INVALID_PARAMETER);
  }

  // What the image says about itself, not what the caller kept.
  context->SizeOfHeaders = info.SizeOfHeaders;
  context->DebugEntryRva = info.DebugEntryRva;
  context->IsTe = info.IsTe;
  context->RelocsStripped = info.RelocsStripped;
  if (EFI_ERROR(ReadExact(*context, 0, context->SizeOfHeaders, reinterpret_cast<VOID*>(context->LoadBase)))) {
    return Fail(*context, kLoaderErrorReadFailed, EFI_LOAD_ERROR);
  }
  EFI_STATUS status = LoadSections(*context, headers);
  if (EFI_ERROR(status)) return status;

  context->EntryAddress = RvaToAddress(*context, headers, headers.EntryRva);
  if (context->EntryAddress == 0) return Fail(*context, kLoaderErrorBadAddress, EFI_LOAD_ERROR);
  const EFI_IMAGE_DATA_DIRECTORY* relocations = DirectoryOf(
      headers, headers.IsTe ? EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC : EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  // Reserves 8 bytes for each 2-byte unit of the relocation directory. Block headers are counted
  // too, so this is an upper bound: 12 bytes give 48.
  context->FixupLogSize = relocations != nullptr ? relocations->Size / 2 * 8 : 0;
  context->FixupLog = nullptr;

  status = PlaceCodeViewRecord(*context, headers);
  if (EFI_ERROR(status)) return status;
  return FindHiiResource(*context, headers);
}
