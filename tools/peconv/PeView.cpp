/*
 * Reads the headers of a PE image once and maps RVAs to file offsets for the converters. The
 * constructor follows the chain from the DOS header to the PE signature, file header and optional
 * header, and records where the directory and section tables lie. Header reads go through Read,
 * which throws when the bytes are not there. The view keeps a reference to the image, so the image
 * must outlive it.
 */
#include "PeView.h"

namespace peconv {

PeView::PeView(const Bytes& image) : Image(image) {
  if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') {
    throw Error("not a PE image: it does not start with the MZ signature; give a .efi file");
  }
  NtOffset = Read<uint32_t>(kDosNtHeaderOffsetField);
  if (Read<uint32_t>(NtOffset) != EFI_IMAGE_NT_SIGNATURE) {
    throw Error("not a PE image: no PE signature at offset " + std::to_string(NtOffset));
  }
  File = Read<EFI_IMAGE_FILE_HEADER>(NtOffset + 4);
  uint64_t optional = NtOffset + 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  uint16_t magic = Read<uint16_t>(optional);
  // The magic decides the layout; both branches fill the same members, so later code rarely needs
  // to know which kind it was.
  if (magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    auto header = Read<EFI_IMAGE_OPTIONAL_HEADER64>(optional);
    Pe32Plus = true;
    ImageBase = header.ImageBase;
    EntryPoint = header.AddressOfEntryPoint;
    BaseOfCode = header.BaseOfCode;
    SizeOfImage = header.SizeOfImage;
    Subsystem = header.Subsystem;
    DirectoryCount = header.NumberOfRvaAndSizes;
    DirectoryTable = optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
  } else if (magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    auto header = Read<EFI_IMAGE_OPTIONAL_HEADER32>(optional);
    ImageBase = header.ImageBase;
    EntryPoint = header.AddressOfEntryPoint;
    BaseOfCode = header.BaseOfCode;
    SizeOfImage = header.SizeOfImage;
    Subsystem = header.Subsystem;
    DirectoryCount = header.NumberOfRvaAndSizes;
    DirectoryTable = optional + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  } else {
    throw Error("unknown optional-header magic " + std::to_string(magic) + " (expected 0x10B or 0x20B)");
  }
  if (DirectoryCount > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) {
    throw Error("the image declares " + std::to_string(DirectoryCount) + " data directories; at most 16 exist");
  }
  // Uses the size the file declares, not that of the structure, because the section table follows
  // the declared optional header.
  SectionTable = optional + File.SizeOfOptionalHeader;
}

// A section at RVA 0x1000 with 0x200 raw bytes at file offset 0x400 maps 0x1010 to 0x410, while
// 0x1200 throws: memory past the raw data has no place in the file. Only the given address is
// checked, not the length of what starts there.
uint64_t PeView::FileOffsetOf(uint32_t rva) const {
  for (uint32_t i = 0; i < File.NumberOfSections; ++i) {
    EFI_IMAGE_SECTION_HEADER section = Section(i);
    if (rva >= section.VirtualAddress && rva < uint64_t{section.VirtualAddress} + section.SizeOfRawData) {
      return uint64_t{rva} - section.VirtualAddress + section.PointerToRawData;
    }
  }
  throw Error("RVA " + std::to_string(rva) + " lies in no section's raw data");
}

}  // namespace peconv
