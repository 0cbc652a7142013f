// ReadHeaders and InspectImage: the checks an image must pass before
// anything is placed, and what placing it needs.
#include "foundation/image/PeInternal.h"
#include "support/MemoryOps.h"

namespace {

// Reads an image's headers through the caller's reader, refuses sizes and offsets that don't fit
// together, and records what placing the image needs. InspectHeaders drives the work: ReadHeaders
// finds the header and passes it to the TE or the PE branch, which fill the shared PeHeaders and
// context, and the section table is then checked against those values. Only afterwards is the
// debug directory walked and, for TE, the loaded size worked out, because both steps rest on the
// checked fields. A failing step ends the inspection with its status.
constexpr UINT64 kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr UINT64 kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINT64 kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);

EFI_STATUS Unsupported(PeImageContext& context) { return Fail(context, kLoaderErrorUnsupported, EFI_UNSUPPORTED); }

bool KnownMachine(UINT16 machine) {
  return machine == EFI_IMAGE_MACHINE_IA32 || machine == EFI_IMAGE_MACHINE_X64 || machine == EFI_IMAGE_MACHINE_EBC ||
         machine == EFI_IMAGE_MACHINE_AARCH64;
}

// Reading one byte proves the image really extends that far.
EFI_STATUS ProbeByte(PeImageContext& context, UINT64 offset) {
  UINT8 byte = 0;
  return ReadExact(context, offset, 1, &byte);
}

EFI_STATUS ReadTeHeader(PeImageContext& context, PeHeaders& headers) {
  const EFI_TE_IMAGE_HEADER& te = headers.Te;
  headers.IsTe = true;
  context.IsTe = TRUE;
  context.Machine = te.Machine;
  context.Subsystem = te.Subsystem;
  context.LoadSize = 0;
  context.SectionAlignment = 0;
  // Both tests keep the unsigned subtractions below from wrapping, and they leave SizeOfHeaders
  // larger than the TE header itself.
  if (te.StrippedSize <= kTeHeaderSize || te.BaseOfCode <= te.StrippedSize) return Unsupported(context);
  // A TE header replaces StrippedSize bytes of the original headers, while the addresses and
  // offsets in it still count from the original start. With StrippedSize 0x200 and a 40-byte
  // header the adjustment is 0x1D8, so original offset 0x260 is found at 0x88.
  headers.TeAdjustment = te.StrippedSize - kTeHeaderSize;
  context.SizeOfHeaders = te.BaseOfCode - te.StrippedSize + kTeHeaderSize;
  // Relocation writes ImageBase into the loaded copy of this header, so the
  // header must lie inside what is loaded as headers.
  if (context.NtHeaderOffset + kTeHeaderSize > context.SizeOfHeaders) return Unsupported(context);
  EFI_STATUS status = ProbeByte(context, context.SizeOfHeaders - 1);
  if (EFI_ERROR(status)) return status;
  // An empty directory may have address 0, but one with a size must say where it is.
  for (const auto& directory : te.DataDirectory) {
    if (directory.Size != 0 && directory.VirtualAddress == 0) return Unsupported(context);
  }
  headers.NumberOfSections = te.NumberOfSections;
  headers.SectionTableOffset = context.NtHeaderOffset + kTeHeaderSize;
  // Shifting the base by the adjustment keeps linked addresses true: ImageBase + rva equals
  // LinkBase + (rva - TeAdjustment).
  headers.LinkBase = te.ImageBase + headers.TeAdjustment;
  headers.EntryRva = te.AddressOfEntryPoint;
  return EFI_SUCCESS;
}

// The optional-header fields both PE formats share, read from either.
struct OptionalFields {
  UINT32 NumberOfRvaAndSizes, SizeOfImage, SizeOfHeaders, SectionAlignment, EntryRva;
  UINT16 Subsystem, DllCharacteristics;
  UINT64 ImageBase;
  UINT32 MinimumOptionalHeader;  // the optional header without its directories
};

// PE32 and PE32+ place these fields at different offsets and widths, so the template reads them by
// name and the checks in ReadPeHeader are written once. The values must stay in the order
// OptionalFields declares them.
template <typename Optional>
OptionalFields FieldsOf(const Optional& optional) {
  return {optional.NumberOfRvaAndSizes, optional.SizeOfImage, optional.SizeOfHeaders, optional.SectionAlignment,
          optional.AddressOfEntryPoint, optional.Subsystem, optional.DllCharacteristics, optional.ImageBase,
          static_cast<UINT32>(offsetof(Optional, DataDirectory))};
}

EFI_STATUS ReadPeHeader(PeImageContext& context, PeHeaders& headers) {
  const EFI_IMAGE_FILE_HEADER& file = headers.Pe32.FileHeader;
  headers.IsTe = false;
  context.IsTe = FALSE;
  context.Machine = file.Machine;
  // Magic sits at the same offset in both PE formats, so it can be read through Pe32 before the
  // format is known.
  UINT16 magic = headers.Pe32.OptionalHeader.Magic;
  if (magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return Fail(context, kLoaderErrorBadFormat, EFI_UNSUPPORTED);
  }
  headers.IsPe32Plus = magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  OptionalFields fields =
      headers.IsPe32Plus ? FieldsOf(headers.Pe32Plus.OptionalHeader) : FieldsOf(headers.Pe32.OptionalHeader);

  const UINT64 n = fields.NumberOfRvaAndSizes;
  // Offsets are kept in 64 bits: a sum that would wrap in 32 bits is
  // refused rather than wrapped.
  const UINT64 sectionTable = static_cast<UINT64>(context.NtHeaderOffset) + 24 + file.SizeOfOptionalHeader;
  // The section table starts after the 4-byte signature, the 20-byte file header and the optional
  // header: with NtHeaderOffset 0x80 and an optional header of 240 bytes, that is 128 + 24 + 240 =
  // 392.
  const UINT64 sections = file.NumberOfSections;
  if (n > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) return Unsupported(context);
  // The optional header must end exactly where its directories do, at 8 bytes each. PE32+ has 112
  // bytes before them, so 16 directories require 112 + 128 = 240. The signed difference makes a
  // header shorter than the minimum negative, which never matches.
  if (static_cast<INT64>(file.SizeOfOptionalHeader) - fields.MinimumOptionalHeader != static_cast<INT64>(n * 8)) {
    return Unsupported(context);
  }
  if (fields.SizeOfImage <= sectionTable) return Unsupported(context);
  if ((fields.SizeOfImage - sectionTable) / kSectionHeaderSize <= sections) return Unsupported(context);
  // SizeOfHeaders must pass the start of the section table before the subtraction below, which
  // would otherwise wrap.
  if (fields.SizeOfHeaders <= sectionTable || fields.SizeOfHeaders >= fields.SizeOfImage) return Unsupported(context);
  // The whole section table must fit in the headers. With SizeOfHeaders 0x400 and the table at
  // 392, (1024 - 392) / 40 leaves room for 15 sections.
  if ((fields.SizeOfHeaders - sectionTable) / kSectionHeaderSize < sections) return Unsupported(context);
  EFI_STATUS status = ProbeByte(context, fields.SizeOfHeaders - 1);
  if (EFI_ERROR(status)) return status;

  // DirectoryOf bounds its index by this count. ReadHeaders zeroed it, so it must be set before
  // the lookup below or the security directory would go unchecked.
  headers.NumberOfRvaAndSizes = fields.NumberOfRvaAndSizes;
  if (const auto* security = DirectoryOf(headers, EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
      security != nullptr && security->Size != 0) {
    // The security directory's VirtualAddress is a file offset, unlike that of other directories,
    // so it can be probed without a section lookup. The nonzero size keeps end - 1 from wrapping.
    UINT64 end = static_cast<UINT64>(security->VirtualAddress) + security->Size;
    if (end > 0xFFFFFFFFull) return Unsupported(context);
    status = ProbeByte(context, end - 1);
    if (EFI_ERROR(status)) return status;
  }
  context.Subsystem = fields.Subsystem;
  context.LoadSize = fields.SizeOfImage;
  context.SectionAlignment = fields.SectionAlignment;
  context.SizeOfHeaders = fields.SizeOfHeaders;
  context.DllCharacteristics = fields.DllCharacteristics;
  headers.NumberOfSections = file.NumberOfSections;
  headers.SectionTableOffset = sectionTable;
  headers.LinkBase = fields.ImageBase;
  headers.EntryRva = fields.EntryRva;
  headers.SizeOfImage = fields.SizeOfImage;
  return EFI_SUCCESS;
}

// Every section with raw data lies after the headers, in both spaces, and
// its raw bytes exist in the file.
EFI_STATUS CheckSectionTable(PeImageContext& context, const PeHeaders& headers) {
  for (UINT32 index = 0; index < headers.NumberOfSections; ++index) {
    EFI_IMAGE_SECTION_HEADER section;
    EFI_STATUS status = ReadSectionHeader(context, headers, index, section);
    if (EFI_ERROR(status)) return status;
    // Sections without raw data, such as purely zero-filled ones, have no file bytes to check.
    if (section.SizeOfRawData == 0) continue;
    // Adjusted values below zero are below the headers as well.
    INT64 address = static_cast<INT64>(section.VirtualAddress) - static_cast<INT64>(headers.TeAdjustment);
    INT64 raw = static_cast<INT64>(section.PointerToRawData) - static_cast<INT64>(headers.TeAdjustment);
    if (address < static_cast<INT64>(context.SizeOfHeaders) || raw < static_cast<INT64>(context.SizeOfHeaders)) {
      return Unsupported(context);
    }
    if (static_cast<UINT64>(section.PointerToRawData) + section.SizeOfRawData > 0xFFFFFFFFull) {
      return Unsupported(context);
    }
    // The comparison above has shown raw to be nonnegative, so the cast is exact. Probing the last
    // byte covers the section's whole raw range.
    status = ProbeByte(context, static_cast<UINT64>(raw) + section.SizeOfRawData - 1);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ReadHeaders(PeImageContext& context, PeHeaders& headers) {
  // ReadPeHeader never sets TeAdjustment and relies on this zero, which lets later code subtract
  // it for both formats.
  ZeroMemory(&headers, sizeof(headers));
  EFI_IMAGE_DOS_HEADER dos;
  EFI_STATUS status = ReadExact(context, 0, sizeof(dos), &dos);
  if (EFI_ERROR(status)) return status;
  // Without a DOS header the image is taken to start directly with its PE or TE header.
  context.NtHeaderOffset = dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? dos.e_lfanew : 0;
  // The size of the largest header is read whatever the format turns out to be, so a file ending
  // sooner is refused even if its own header is smaller.
  status = ReadExact(context, context.NtHeaderOffset, sizeof(headers.Bytes), headers.Bytes);
  if (EFI_ERROR(status)) return status;

  if (headers.Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE) {
    status = ReadTeHeader(context, headers);
  } else if (headers.Pe32.Signature == EFI_IMAGE_NT_SIGNATURE) {
    status = ReadPeHeader(context, headers);
  } else {
    return Fail(context, kLoaderErrorBadFormat, EFI_UNSUPPORTED);
  }
  if (EFI_ERROR(status)) return status;
  if (!KnownMachine(context.Machine)) return EFI_UNSUPPORTED;
  // Runs last because it compares each section with the SizeOfHeaders and TeAdjustment that the
  // format branch has just set.
  return CheckSectionTable(context, headers);
}

// PE: the CodeView entry (payload placement) and the extended DLL
// characteristics of the debug directory.
EFI_STATUS InspectPeDebugDirectory(PeImageContext& context, const PeHeaders& headers) {
  const EFI_IMAGE_DATA_DIRECTORY* directory = DirectoryOf(headers, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (directory == nullptr || directory->Size == 0) return EFI_SUCCESS;
  UINT64 fileOffset = 0;
  // Translates the directory's RVA to a file offset through the first section that holds it. An
  // RVA of 0x3010 in a section at 0x3000 with raw data at 0x1400 gives 0x1410.
  for (UINT32 index = 0; index < headers.NumberOfSections; ++index) {
    EFI_IMAGE_SECTION_HEADER section;
    EFI_STATUS status = ReadSectionHeader(context, headers, index, section);
    if (EFI_ERROR(status)) return status;
    if (directory->VirtualAddress >= section.VirtualAddress &&
        directory->VirtualAddress < static_cast<UINT64>(section.VirtualAddress) + section.VirtualSize) {
      fileOffset = directory->VirtualAddress - section.VirtualAddress + static_cast<UINT64>(section.PointerToRawData);
      break;
    }
  }
  // A directory outside every section counts as no debug information, not as an error.
  if (fileOffset == 0) return EFI_SUCCESS;

  // A partial entry at the end is dropped: 60 bytes hold two 28-byte entries.
  const UINT64 count = directory->Size / kDebugEntrySize;
  for (UINT64 index = 0; index < count; ++index) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY entry;
    EFI_STATUS status = ReadExact(context, fileOffset + index * kDebugEntrySize, sizeof(entry), &entry);
    if (EFI_ERROR(status)) return status;
    if (entry.Type == EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
      // Only the entry's RVA is kept here. PlaceCodeViewRecord reads the entry again from the
      // loaded image and follows it to the payload.
      context.DebugEntryRva = static_cast<UINT32>(directory->VirtualAddress + index * kDebugEntrySize);
      // A payload outside the sections is placed after the last one.
      if (entry.RVA == 0 && entry.FileOffset != 0) context.LoadSize += entry.SizeOfData;
      // A payload stored inside the directory ends the entries.
      if (index + 1 < count && entry.FileOffset == fileOffset + (index + 1) * kDebugEntrySize) break;
    } else if (entry.Type == EFI_IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS) {
      status = ReadExact(context, entry.FileOffset, sizeof(UINT32), &context.ExtendedDllCharacteristics);
      if (EFI_ERROR(status)) return status;
    }
  }
  return EFI_SUCCESS;
}

// TE: the loaded size comes from the sections; the first CodeView entry.
EFI_STATUS InspectTeSections(PeImageContext& context, const PeHeaders& headers) {
  const EFI_IMAGE_DATA_DIRECTORY& directory = headers.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG];
  // Declared outside the loop because the size below uses the last header read. With no sections
  // it stays zero, the size comes out negative and the image is refused.
  EFI_IMAGE_SECTION_HEADER section;
  ZeroMemory(&section, sizeof(section));
  bool debugFound = false;
  INT64 debugOffset = 0;
  // There is no break on a match, since the loop has to reach the last section.
  for (UINT32 index = 0; index < headers.NumberOfSections; ++index) {
    EFI_STATUS status = ReadSectionHeader(context, headers, index, section);
    if (EFI_ERROR(status)) return status;
    if (directory.Size != 0 && directory.VirtualAddress >= section.VirtualAddress &&
        directory.VirtualAddress < static_cast<UINT64>(section.VirtualAddress) + section.VirtualSize) {
      debugFound = true;
      debugOffset = static_cast<INT64>(directory.VirtualAddress) - section.VirtualAddress +
                    section.PointerToRawData - static_cast<INT64>(headers.TeAdjustment);
    }
  }
  // For a last section at 0x1000 with VirtualSize 0x800 and an adjustment of 0x1D8, the loaded
  // size is 0x1800 - 0x1D8 = 0x1628.
  INT64 size = static_cast<INT64>(section.VirtualAddress) + section.VirtualSize -
               static_cast<INT64>(headers.TeAdjustment);
  // The loaded image holds at least its headers; a section table that ends
  // before them describes no image.
  if (size < static_cast<INT64>(context.SizeOfHeaders)) return Unsupported(context);
  context.LoadSize = static_cast<UINT64>(size);
  if (!debugFound || debugOffset <= 0) return EFI_SUCCESS;

  const UINT64 count = directory.Size / kDebugEntrySize;
  for (UINT64 index = 0; index < count; ++index) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY entry;
    EFI_STATUS status = ReadExact(context, debugOffset + index * kDebugEntrySize, sizeof(entry), &entry);
    if (EFI_ERROR(status)) return status;
    if (entry.Type == EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
      context.DebugEntryRva = static_cast<UINT32>(directory.VirtualAddress + index * kDebugEntrySize);
      break;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InspectHeaders(PeImageContext& context, PeHeaders& headers) {
  context.LoadError = kLoaderErrorNone;
  if (context.ReadImage == nullptr) return EFI_INVALID_PARAMETER;
  context.ExtendedDllCharacteristics = 0;
  EFI_STATUS status = ReadHeaders(context, headers);
  if (EFI_ERROR(status)) return status;
  context.LoadBase = headers.LinkBase;
  context.RunBase = 0;
  // These are cleared before the debug directory is inspected, which sets DebugEntryRva only when
  // it finds a CodeView entry; 0 tells PlaceCodeViewRecord there is nothing to place.
  context.DebugEntryRva = 0;
  context.CodeViewRecord = nullptr;
  context.PdbPath = nullptr;
  if (headers.IsTe) {
    const auto& relocations = headers.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC];
    // An address with size 0 means the image has no relocations to apply but may still be moved;
    // only both being zero marks them as stripped.
    context.RelocsStripped = relocations.VirtualAddress == 0 && relocations.Size == 0;
    return InspectTeSections(context, headers);
  }
  context.RelocsStripped = (headers.Pe32.FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0;
  // LoadSize already holds SizeOfImage here, and the inspection may add room for a debug payload
  // to it.
  return InspectPeDebugDirectory(context, headers);
}

EFI_STATUS InspectImage(PeImageContext* context) {
  if (context == nullptr) return EFI_INVALID_PARAMETER;
  // The parsed headers are dropped on return; the caller keeps only the context fields.
  PeHeaders headers;
  return InspectHeaders(*context, headers);
}
