// The CodeView debug record of a loaded image: its payload is placed (after
// the last section when the image carries it outside the sections) and the
// PDB file name inside it is found for debuggers.
#include "foundation/image/PeInternal.h"
#include "support/MemoryOps.h"

namespace {

// End of the last section: where a payload stored outside the sections goes.
EFI_STATUS EndOfLastSection(PeImageContext& context, const PeHeaders& headers, UINT64& end) {
  end = 0;
  if (headers.NumberOfSections == 0) return Fail(context, kLoaderErrorRelocFailed, EFI_LOAD_ERROR);
  EFI_IMAGE_SECTION_HEADER section;
  EFI_STATUS status = ReadSectionHeader(context, headers, headers.NumberOfSections - 1, section);
  if (EFI_ERROR(status)) return status;
  UINT32 size = section.VirtualSize > section.SizeOfRawData ? section.VirtualSize : section.SizeOfRawData;
  end = static_cast<UINT64>(section.VirtualAddress) + size;
  return EFI_SUCCESS;
}

UINT32 PdbOffsetOf(UINT32 signature) {
  switch (signature) {
    case CODEVIEW_SIGNATURE_NB10: return kCodeViewPdbOffsetNb10;
    case CODEVIEW_SIGNATURE_RSDS: return kCodeViewPdbOffsetRsds;
    case CODEVIEW_SIGNATURE_MTOC: return kCodeViewPdbOffsetMtoc;
    default: return 0;
  }
}

}  // namespace

EFI_STATUS PlaceCodeViewRecord(PeImageContext& context, const PeHeaders& headers) {
  if (context.DebugEntryRva == 0) return EFI_SUCCESS;
  auto* entry = reinterpret_cast<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY*>(
      RvaToAddress(context, headers, context.DebugEntryRva, sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)));
  if (entry == nullptr) return Fail(context, kLoaderErrorRelocFailed, EFI_LOAD_ERROR);
  EFI_IMAGE_DEBUG_DIRECTORY_ENTRY value;
  CopyMemory(&value, entry, sizeof(value));

  UINT64 payloadRva = value.RVA;
  if (payloadRva == 0 && value.FileOffset != 0) {
    EFI_STATUS status = EndOfLastSection(context, headers, payloadRva);
    if (EFI_ERROR(status)) return status;
    VOID* target = reinterpret_cast<VOID*>(RvaToAddress(context, headers, payloadRva, value.SizeOfData));
    if (target == nullptr || payloadRva > 0xFFFFFFFFull) return Fail(context, kLoaderErrorRelocFailed, EFI_LOAD_ERROR);
    if (EFI_ERROR(ReadExact(context, value.FileOffset - headers.TeAdjustment, value.SizeOfData, target))) {
      return Fail(context, kLoaderErrorReadFailed, EFI_LOAD_ERROR);
    }
    value.RVA = static_cast<UINT32>(payloadRva);
    CopyMemory(&entry->RVA, &value.RVA, sizeof(value.RVA));
  }
  // The whole record must lie inside the image, not just its first byte.
  auto* record = reinterpret_cast<UINT8*>(RvaToAddress(context, headers, payloadRva, value.SizeOfData));
  if (record == nullptr) return Fail(context, kLoaderErrorRelocFailed, EFI_LOAD_ERROR);
  context.CodeViewRecord = record;
  if (value.SizeOfData < sizeof(UINT32)) return EFI_SUCCESS;
  UINT32 signature;
  CopyMemory(&signature, record, sizeof(signature));
  UINT32 pdbOffset = PdbOffsetOf(signature);
  if (pdbOffset == 0) return EFI_SUCCESS;
  if (value.SizeOfData < pdbOffset) return Fail(context, kLoaderErrorUnsupported, EFI_UNSUPPORTED);
  context.PdbPath = reinterpret_cast<CHAR8*>(record + pdbOffset);
  return EFI_SUCCESS;
}
