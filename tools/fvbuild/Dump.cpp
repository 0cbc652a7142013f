/*
 * Prints an already parsed firmware volume as indented text. Volumes, files and sections are
 * walked depth first, every step appending to the same output string, with the nesting level
 * passed down as a number. Sections may hold child sections or a whole nested volume, so the
 * section and volume printers call each other. Nothing is decoded or checked here except token
 * databases and name tables, which are handed to their own dump functions. Values without a known
 * name are printed as hexadecimal numbers.
 */
#include "Dump.h"

#include <cstdio>

#include "Builder.h"
#include "Tokens.h"
#include "token/TokenDatabase.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"

namespace fvbuild {

namespace {

std::string Hex(uint64_t value) {
  // The longest result is 0x plus 16 digits and the terminator, 19 characters.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Indent(int level) {
  return std::string(2 * level, ' ');
}

// NameOf falls back to the formatted GUID when it knows no name, so equal strings mean there is
// nothing to add in parentheses.
std::string GuidText(const EFI_GUID& guid, const GuidNames& names) {
  std::string text = FormatGuid(guid);
  std::string name = names.NameOf(guid);
  return name == text ? text : text + " (" + name + ")";
}

// Several state bits can be set at once as a file moves through its life, so the name comes from
// the one HighestStateBit picks, not from the raw byte.
std::string StateName(uint8_t state) {
  switch (HighestStateBit(state)) {
    case EFI_FILE_HEADER_CONSTRUCTION:
      return "under-construction";
    case EFI_FILE_HEADER_VALID:
      return "header-only";
    case EFI_FILE_DATA_VALID:
      return "valid";
    case EFI_FILE_MARKED_FOR_UPDATE:
      return "marked-for-update";
    case EFI_FILE_DELETED:
      return "deleted";
    case EFI_FILE_HEADER_INVALID:
      return "header-invalid";
    default:
      return "invalid";
  }
}

struct AttributeName {
  uint32_t bit;
  const char* name;
};
// The names are printed in table order. The alignment is a number held in several bits, not a
// flag, so it has no entry and is printed separately.
constexpr AttributeName kVolumeBits[] = {
    {EFI_FVB2_READ_DISABLED_CAP, "read-disabled-cap"},
    {EFI_FVB2_READ_ENABLED_CAP, "read-enabled-cap"},
    {EFI_FVB2_READ_STATUS, "read-status"},
    {EFI_FVB2_WRITE_DISABLED_CAP, "write-disabled-cap"},
    {EFI_FVB2_WRITE_ENABLED_CAP, "write-enabled-cap"},
    {EFI_FVB2_WRITE_STATUS, "write-status"},
    {EFI_FVB2_LOCK_CAP, "lock-cap"},
    {EFI_FVB2_LOCK_STATUS, "lock-status"},
    {EFI_FVB2_STICKY_WRITE, "sticky-write"},
    {EFI_FVB2_MEMORY_MAPPED, "memory-mapped"},
    {EFI_FVB2_ERASE_POLARITY, "erase-polarity"},
    {EFI_FVB2_READ_LOCK_CAP, "read-lock-cap"},
    {EFI_FVB2_READ_LOCK_STATUS, "read-lock-status"},
    {EFI_FVB2_WRITE_LOCK_CAP, "write-lock-cap"},
    {EFI_FVB2_WRITE_LOCK_STATUS, "write-lock-status"},
    {EFI_FVB2_WEAK_ALIGNMENT, "weak-alignment"},
};

// Declared ahead because DumpSections and DumpVolumeInto call each other for volumes nested in
// sections.
void DumpVolumeInto(std::string& out, const VolumeInfo& volume, const GuidNames& names, int level);

// A dump of a token database or name table, indented under its section.
void AppendIndented(std::string& out, const std::string& text, int level) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still printed and gets one, so "a" and "a\n" give the same
    // output; empty text adds nothing.
    if (end == std::string::npos) end = text.size();
    out += Indent(level) + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
}

// A raw section has no type mark of its own, so only the file's name tells that it holds a token
// database. A name table carries its own subtype GUID and is recognized in whichever file it lies.
void DumpTokenContents(std::string& out, const SectionInfo& section, bool tokenFile, int level) {
  if (tokenFile && section.type == EFI_SECTION_RAW) {
    AppendIndented(out, DumpTokenDatabase(section.body.data(), section.body.size()), level);
  }
  if (section.type == EFI_SECTION_FREEFORM_SUBTYPE_GUID && SameGuid(section.guid, TokenNameTableSubtypeGuid)) {
    // The section keeps its subtype GUID apart from its body, while the table dumper takes one
    // buffer, so the two are joined again with the GUID in front.
    Bytes table(reinterpret_cast<const uint8_t*>(&section.guid), reinterpret_cast<const uint8_t*>(&section.guid + 1));
    table.insert(table.end(), section.body.begin(), section.body.end());
    AppendIndented(out, DumpTokenNameTable(table.data(), table.size()), level);
  }
}

// Prints one line for each section and then what is inside it, one level deeper. tokenFile is
// handed on to the children, so a database wrapped in a compressed or GUID-defined section is
// still found.
void DumpSections(std::string& out, const std::vector<SectionInfo>& sections, const GuidNames& names, int level,
                  bool tokenFile = false) {
  for (const SectionInfo& section : sections) {
    const char* kind = SectionTypeName(section.type);
    out += Indent(level) + "section " + Hex(section.offset) + " " + (kind ? kind : "type " + Hex(section.type)) + ", " +
           Hex(section.size) + " bytes" + (section.extended ? " (extended header)" : "");
    // Adds the details that only some types carry; the others end with the common part of the
    // line.
    switch (section.type) {
      case EFI_SECTION_COMPRESSION:
        out += std::string(", ") + (section.compressionType == EFI_NOT_COMPRESSED ? "none" : "standard") +
               ", uncompressed " + Hex(section.uncompressedLength);
        break;
      case EFI_SECTION_GUID_DEFINED:
        out += ", " + GuidText(section.guid, names) + ", data offset " + Hex(section.dataOffset);
        if (section.guidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) out += ", processing-required";
        if (section.guidAttributes & EFI_GUIDED_SECTION_AUTH_STATUS_VALID) out += ", auth-status-valid";
        break;
      case EFI_SECTION_USER_INTERFACE:
        out += ": \"" + section.text + "\"";
        break;
      case EFI_SECTION_VERSION:
        out += ": build " + std::to_string(section.buildNumber) + " \"" + section.text + "\"";
        break;
      case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
        // The size counts the body alone, without the subtype GUID.
        out += ", subtype " + GuidText(section.guid, names) + ", " + Hex(section.body.size()) + " data bytes";
        break;
      case EFI_SECTION_DXE_DEPEX:
      case EFI_SECTION_PEI_DEPEX:
      case EFI_SECTION_MM_DEPEX:
        out += ": " + section.text;
        break;
      default:
        break;
    }
    if (!section.note.empty()) out += " (" + section.note + ")";
    out += "\n";
    // The order matters for reading: decoded contents, children and nested volume all belong under
    // the line just finished. The nested volume gets no tokenFile, since its files are judged by
    // their own names.
    DumpTokenContents(out, section, tokenFile, level + 1);
    DumpSections(out, section.children, names, level + 1, tokenFile);
    if (section.volume) DumpVolumeInto(out, *section.volume, names, level + 1);
  }
}

// With level 0 the volume line starts at the margin, file lines are indented by two spaces, and
// the file's attributes and sections by four.
void DumpVolumeInto(std::string& out, const VolumeInfo& volume, const GuidNames& names, int level) {
  out += Indent(level) + "volume " + (volume.ffs3 ? "FFS3" : "FFS2") + ", " + Hex(volume.length) + " bytes, header " +
         Hex(volume.headerLength) + " bytes, checksum " + Hex(volume.checksum) +
         (volume.checksumOk ? " ok" : " WRONG") + "\n";
  // The raw value comes first, so bits without a name in the table can still be seen.
  out += Indent(level + 1) + "attributes " + Hex(volume.attributes) + ":";
  for (const AttributeName& bit : kVolumeBits) {
    if (volume.attributes & bit.bit) out += std::string(" ") + bit.name;
  }
  // The attributes hold the alignment as a power of two: an exponent of 4 prints as 0x10. The
  // 64-bit one keeps large exponents from overflowing an int.
  out += " alignment " + Hex(1ull << EfiFvb2AlignmentLog2(volume.attributes)) + "\n";
  out += Indent(level + 1) + "blocks";
  // Each run prints as count x length, so 16 blocks of 4 KiB read `16x0x1000`.
  for (const BlockRun& run : volume.blocks) out += " " + std::to_string(run.count) + "x" + Hex(run.length);
  out += "\n";
  // The name is optional, and the extended header offset and used size are printed only along with
  // it.
  if (volume.name) {
    out += Indent(level + 1) + "name " + GuidText(*volume.name, names) + " (extended header at " +
           Hex(volume.extHeaderOffset) + ")";
    if (volume.usedSize) out += ", used size " + Hex(*volume.usedSize);
    out += "\n";
  }
  for (const FileInfo& file : volume.files) {
    const char* type = FileTypeName(file.type);
    out += Indent(level + 1) + "file " + Hex(file.offset) + " " + (type ? type : "type " + Hex(file.type)) + " " +
           GuidText(file.name, names) + ", " + Hex(file.size) + " bytes, state " + StateName(file.state) + "\n";
    uint8_t top = HighestStateBit(file.state);
    // For these two states only the header size is reported, and attributes, checksums and
    // sections are skipped. Files marked as deleted are not among them and are printed in full.
    if (top == EFI_FILE_HEADER_CONSTRUCTION || top == EFI_FILE_HEADER_INVALID) {
      out += Indent(level + 2) + "header only: readers step over these " + Hex(file.headerSize) + " bytes\n";
      continue;
    }
    out += Indent(level + 2) + "attributes " + Hex(file.attributes) + ":";
    if (file.attributes & FFS_ATTRIB_LARGE_FILE) out += " large";
    if (file.attributes & FFS_ATTRIB_FIXED) out += " fixed";
    if (file.attributes & FFS_ATTRIB_CHECKSUM) out += " checksum";
    out += " alignment " + Hex(file.alignment) + "; header checksum " + (file.headerChecksumOk ? "ok" : "WRONG") +
           ", data checksum " + (file.dataChecksumOk ? "ok" : "WRONG") + "\n";
    // For raw files the number of data bytes is given in place of a description of the contents.
    if (file.type == EFI_FV_FILETYPE_RAW) {
      out += Indent(level + 2) + "raw data, " + Hex(file.data.size()) + " bytes\n";
    }
    // Whether this is the token database is decided once per file, by its name, and applies to all
    // sections below it.
    DumpSections(out, file.sections, names, level + 2, SameGuid(file.name, TokenDatabaseFileGuid));
  }
  // The range runs from the first free byte up to, but not including, the volume's end; a volume
  // filled to the end gets no line.
  if (volume.freeSpaceAt < volume.length) {
    out += Indent(level + 1) + "free space " + Hex(volume.freeSpaceAt) + ".." + Hex(volume.length) + "\n";
  }
}

}  // namespace

// The words are string literals that callers must not free. DumpVolumeInto prints the number
// instead when it gets nullptr, so a new type still shows up before it has a word here.
const char* FileTypeName(uint8_t type) {
  switch (type) {
    case EFI_FV_FILETYPE_RAW:
      return "raw";
    case EFI_FV_FILETYPE_FREEFORM:
      return "freeform";
    case EFI_FV_FILETYPE_SECURITY_CORE:
      return "security-core";
    case EFI_FV_FILETYPE_PEI_CORE:
      return "pei-core";
    case EFI_FV_FILETYPE_DXE_CORE:
      return "dxe-core";
    case EFI_FV_FILETYPE_PEIM:
      return "peim";
    case EFI_FV_FILETYPE_DRIVER:
      return "driver";
    case EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER:
      return "combined-peim-driver";
    case EFI_FV_FILETYPE_APPLICATION:
      return "application";
    case EFI_FV_FILETYPE_MM:
      return "mm";
    case EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
      return "fv-image";
    case EFI_FV_FILETYPE_COMBINED_MM_DXE:
      return "combined-mm-dxe";
    case EFI_FV_FILETYPE_MM_CORE:
      return "mm-core";
    case EFI_FV_FILETYPE_MM_STANDALONE:
      return "mm-standalone";
    case EFI_FV_FILETYPE_MM_CORE_STANDALONE:
      return "mm-core-standalone";
    case EFI_FV_FILETYPE_FFS_PAD:
      return "pad";
    default:
      return nullptr;
  }
}

// Some words, such as raw, freeform and fv-image, also name file types, so a word has a meaning
// only together with the table it came from.
const char* SectionTypeName(uint8_t type) {
  switch (type) {
    case EFI_SECTION_COMPRESSION:
      return "compress";
    case EFI_SECTION_GUID_DEFINED:
      return "guid";
    case EFI_SECTION_DISPOSABLE:
      return "disposable";
    case EFI_SECTION_PE32:
      return "pe32";
    case EFI_SECTION_PIC:
      return "pic";
    case EFI_SECTION_TE:
      return "te";
    case EFI_SECTION_DXE_DEPEX:
      return "depex";
    case EFI_SECTION_VERSION:
      return "version";
    case EFI_SECTION_USER_INTERFACE:
      return "ui";
    case EFI_SECTION_COMPATIBILITY16:
      return "compatibility16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      return "fv-image";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return "freeform";
    case EFI_SECTION_RAW:
      return "raw";
    case EFI_SECTION_PEI_DEPEX:
      return "pei-depex";
    case EFI_SECTION_MM_DEPEX:
      return "mm-depex";
    default:
      return nullptr;
  }
}

// The problem list is taken from the outermost volume alone and follows the whole tree; its
// heading is left out when the list is empty.
std::string DumpVolume(const VolumeInfo& volume, const GuidNames& names) {
  std::string out;
  DumpVolumeInto(out, volume, names, 0);
  if (!volume.problems.empty()) {
    out += "problems: " + std::to_string(volume.problems.size()) + "\n";
    for (const std::string& problem : volume.problems) out += "  " + problem + "\n";
  }
  return out;
}

}  // namespace fvbuild
