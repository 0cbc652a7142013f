// PE/COFF and TE image formats (Microsoft PE/COFF format; TE from
// the PI standard), as far as a UEFI image loader reads them. Every
// structure is read from an image byte by byte through a reader, so these
// describe file layouts only.
#pragma once

#include "uefi/Base.h"

// Supplies the constants and packed layouts that lead from the start of an image to its sections,
// relocations, debug entries and resources. A PE image is entered through the DOS header, whose
// last field gives the offset of the signature, file header and optional header; a TE image begins
// at once with its own short header. Data directories then locate the tables by address and size.
// The static asserts pin sizes and offsets, so a changed field or lost packing stops the build
// instead of silently shifting what a loader reads.
inline constexpr UINT16 EFI_IMAGE_DOS_SIGNATURE = 0x5A4D;  // "MZ"
inline constexpr UINT32 EFI_IMAGE_NT_SIGNATURE = 0x00004550;  // "PE\0\0"
inline constexpr UINT16 EFI_TE_IMAGE_HEADER_SIGNATURE = 0x5A56;  // "VZ"
// Known as a plain number so the field can be fetched before a whole DOS header is read. The
// fields before it add up to 2 + 26 + 8 + 4 + 20 = 60 = 0x3C.
inline constexpr UINT32 kDosNtHeaderOffsetField = 0x3C;

inline constexpr UINT16 EFI_IMAGE_MACHINE_IA32 = 0x014C;
inline constexpr UINT16 EFI_IMAGE_MACHINE_X64 = 0x8664;
inline constexpr UINT16 EFI_IMAGE_MACHINE_EBC = 0x0EBC;
inline constexpr UINT16 EFI_IMAGE_MACHINE_AARCH64 = 0xAA64;
inline constexpr UINT16 EFI_IMAGE_MACHINE_ARMTHUMB_MIXED = 0x01C2;

// Magic, not Machine, decides which of the two optional header layouts applies, so it has to be
// read before any field whose offset differs between them.
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
inline constexpr UINT16 EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;

// With relocations stripped the image cannot be moved, so it has to run at its ImageBase.
inline constexpr UINT16 EFI_IMAGE_FILE_RELOCS_STRIPPED = 0x0001;

// Capacity of the arrays below. An image states in NumberOfRvaAndSizes how many entries it really
// has, so compare an index with that count before using the entry.
inline constexpr UINT32 EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES = 16;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
// Unlike the other directories, this one holds a file offset in VirtualAddress, because
// certificates are not mapped with the image.
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 EFI_IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

inline constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_CODEVIEW = 2;
inline constexpr UINT32 EFI_IMAGE_DEBUG_TYPE_EX_DLLCHARACTERISTICS = 20;
// Extended DLL characteristic: the image is compatible with forward
// control-flow protection (indirect branch tracking).
inline constexpr UINT32 EFI_IMAGE_DLLCHARACTERISTICS_EX_FORWARD_CFI_COMPAT = 0x40;

// The text is read as a little-endian number, so its first character is the lowest byte: 4E 42 31
// 30 in the file becomes 0x3031424E.
inline constexpr UINT32 CODEVIEW_SIGNATURE_NB10 = 0x3031424E;  // "NB10"
inline constexpr UINT32 CODEVIEW_SIGNATURE_RSDS = 0x53445352;  // "RSDS"
inline constexpr UINT32 CODEVIEW_SIGNATURE_MTOC = 0x434F544D;  // "MTOC"
// Distance from the CodeView signature to the PDB path. Here four 32-bit fields precede it; RSDS
// has signature, GUID and age (4 + 16 + 4), MTOC has signature and UUID (4 + 16).
inline constexpr UINT32 kCodeViewPdbOffsetNb10 = 16;
inline constexpr UINT32 kCodeViewPdbOffsetRsds = 24;
inline constexpr UINT32 kCodeViewPdbOffsetMtoc = 20;

// The type is the top 4 bits of a 16-bit relocation entry and the low 12 bits are the offset in
// the page: 0xA123 is type 10 at offset 0x123. ABSOLUTE patches nothing and serves as padding.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGH = 1;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_LOW = 2;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;
// Takes up two entries: the second is a 16-bit operand, not a relocation, so a walker must step
// over it.
inline constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHADJ = 4;
inline constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;

inline constexpr UINT32 EFI_IMAGE_RESOURCE_NAME_IS_STRING = 0x80000000u;
inline constexpr UINT32 EFI_IMAGE_RESOURCE_DATA_IS_DIRECTORY = 0x80000000u;

#pragma pack(push, 1)

struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc, e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid, e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew;
};
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);
static_assert(offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew) == kDosNtHeaderOffsetField);

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // The section table starts this many bytes after the file header, whatever the size of the
  // structure below. With e_lfanew 0x80 and a value of 240 it lies at 0x80 + 4 + 20 + 240 = 0x188.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion, MinorLinkerVersion;
  UINT32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment, FileAlignment;
  UINT16 MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion;
  UINT16 MajorSubsystemVersion, MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage, SizeOfHeaders, CheckSum;
  UINT16 Subsystem, DllCharacteristics;
  UINT32 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);

// Has no BaseOfData; the wider ImageBase fills bytes 24 to 31 instead, so SizeOfImage and
// Subsystem keep their 32-bit offsets. The four 64-bit stack and heap sizes then move
// NumberOfRvaAndSizes from 92 to 108.
struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion, MinorLinkerVersion;
  UINT32 SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment, FileAlignment;
  UINT16 MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion, MinorImageVersion;
  UINT16 MajorSubsystemVersion, MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage, SizeOfHeaders, CheckSum;
  UINT16 Subsystem, DllCharacteristics;
  UINT64 SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) == 56);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);

// Signature, file header and optional header as they follow each other.
struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
static_assert(offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24);
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);

struct EFI_IMAGE_SECTION_HEADER {
  // A name of exactly 8 characters has no terminating NUL, so bound each comparison or copy by the
  // array size.
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);

struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Bytes cut from the front of the PE file, while addresses still count from the old start.
  // Subtract StrippedSize - 40 to find data: with 0x1B8 stripped, address 0x400 lies at 0x400 -
  // 0x190 = 0x270.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];  // base relocation, debug
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, StrippedSize) == 6);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, ImageBase) == 16);
static_assert(offsetof(EFI_TE_IMAGE_HEADER, DataDirectory) == 24);
// Indexes into the two-entry TE array; the PE indexes 5 and 6 would run past its end.
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC = 0;
inline constexpr UINT32 EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG = 1;

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  UINT32 RVA;  // AddressOfRawData
  UINT32 FileOffset;  // PointerToRawData
};
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);
static_assert(offsetof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY, RVA) == 20);

struct EFI_IMAGE_BASE_RELOCATION {
  UINT32 VirtualAddress;
  // Counts this header too, so a block holds (SizeOfBlock - 8) / 2 entries: 12 gives two. A value
  // below 8 would make that subtraction wrap.
  UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

struct EFI_IMAGE_RESOURCE_DIRECTORY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT16 NumberOfNamedEntries;
  UINT16 NumberOfIdEntries;
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY) == 16);

// Entries follow their directory directly, named ones first. Offsets here count from the start of
// the resource data, whereas the data entry they finally reach holds an RVA.
struct EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY {
  UINT32 Name;          // bit 31: offset of a counted UTF-16 name; else an ID
  UINT32 OffsetToData;  // bit 31: offset of a sub-directory; else of a data entry
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8);

struct EFI_IMAGE_RESOURCE_DATA_ENTRY {
  UINT32 OffsetToData;  // an RVA
  UINT32 Size;
  UINT32 CodePage;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16);

#pragma pack(pop)
