// Shared between the loader's files: the headers as ReadHeaders found them
// and the checked accessors every step uses.
#pragma once

#include "foundation/image/PeLoader.h"
#include "uefi/PeImage.h"

// The header set read at NtHeaderOffset, with what ReadHeaders derived.
struct PeHeaders {
  union {
    UINT8 Bytes[sizeof(EFI_IMAGE_NT_HEADERS64)];
    EFI_IMAGE_NT_HEADERS32 Pe32;
    EFI_IMAGE_NT_HEADERS64 Pe32Plus;
    EFI_TE_IMAGE_HEADER Te;
  };
  bool IsTe;
  bool IsPe32Plus;
  UINT32 NumberOfSections;
  UINT64 SectionTableOffset;  // file offset of the first section header
  UINT32 NumberOfRvaAndSizes;  // PE only
  UINT64 TeAdjustment;         // TE: StrippedSize - 40; PE: 0
  UINT64 LinkBase;             // as InspectImage reports it
  UINT32 EntryRva;
  UINT32 SizeOfImage;  // PE only
};

// Reads exactly `size` bytes at `offset`. A short read sets ReadFailed and
// gives EFI_UNSUPPORTED; a failing full read gives the reader's status.
[[nodiscard]] EFI_STATUS ReadExact(PeImageContext& context, UINT64 offset, UINTN size, VOID* destination);

// Fills `headers` and the information fields of `context` (ReadHeaders and
// InspectImage together).
[[nodiscard]] EFI_STATUS InspectHeaders(PeImageContext& context, PeHeaders& headers);

// Data directory `index` when the image declares it (PE: index below
// NumberOfRvaAndSizes; TE: the two TE directories), else NULL.
const EFI_IMAGE_DATA_DIRECTORY* DirectoryOf(const PeHeaders& headers, UINT32 index);

// Section header `index` read from the image, unadjusted.
[[nodiscard]] EFI_STATUS ReadSectionHeader(PeImageContext& context, const PeHeaders& headers, UINT32 index,
                                           EFI_IMAGE_SECTION_HEADER& section);

// The loaded address of `rva` when [rva, rva + length) lies inside the
// loaded image (LoadBase, LoadSize, the TE adjustment); otherwise 0 with
// LoadError BadAddress.
EFI_PHYSICAL_ADDRESS RvaToAddress(PeImageContext& context, const PeHeaders& headers, UINT64 rva, UINT64 length = 1);

inline EFI_STATUS Fail(PeImageContext& context, PeLoaderError error, EFI_STATUS status) {
  context.LoadError = error;
  return status;
}

// HII resource lookup on a loaded image (step 8 of loading).
[[nodiscard]] EFI_STATUS FindHiiResource(PeImageContext& context, const PeHeaders& headers);
// CodeView record placement on a loaded image (step 7 of loading).
[[nodiscard]] EFI_STATUS PlaceCodeViewRecord(PeImageContext& context, const PeHeaders& headers);

// The bodies of LoadImageIntoBuffer and RelocateImage after their own
// inspection: `info` and `headers` are what InspectHeaders gives for the
// context's reader (image services inspect once and keep them, the image
// being the same buffer throughout).
[[nodiscard]] EFI_STATUS LoadInspectedImage(PeImageContext* context, const PeImageContext& info,
                                            const PeHeaders& headers);
[[nodiscard]] EFI_STATUS RelocateInspectedImage(PeImageContext* context, const PeImageContext& info,
                                                const PeHeaders& headers);
