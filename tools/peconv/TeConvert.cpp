// PE to TE: the headers up to the section table give way to the TE header,
// and the sections are laid out at their RVAs less the TE adjustment.
#include <algorithm>

#include "PeView.h"

namespace peconv {

namespace {

constexpr uint64_t kTeHeaderSize = sizeof(EFI_TE_IMAGE_HEADER);
constexpr uint64_t kDebugEntrySize = sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);

template <typename T>
void Write(Bytes& out, uint64_t offset, const T& value) {
  // Grows the buffer with zeros when needed; memcpy allows offsets that are not aligned for T.
  if (out.size() < offset + sizeof(T)) out.resize(offset + sizeof(T));
  std::memcpy(out.data() + offset, &value, sizeof(T));
}

// Debug entries point at their payload by file offset: in the TE layout
// that offset is the payload's RVA; a payload outside the sections follows
// the sections.
void MoveDebugPayloads(const PeView& view, Bytes& out, uint64_t adjustment) {
  EFI_IMAGE_DATA_DIRECTORY directory = view.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (directory.Size == 0) return;
  // PeToTe has already copied the sections, so the directory sits in the output at its RVA less
  // the adjustment.
  uint64_t entries = directory.VirtualAddress - adjustment;  // where the directory now is
  for (uint64_t i = 0; i < directory.Size / kDebugEntrySize; ++i) {
    // Entries are read from the source image and written to the output, so changes made here never
    // feed back into the lookup.
    auto entry = view.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(view.FileOffsetOf(directory.VirtualAddress) +
                                                            i * kDebugEntrySize);
    // An entry without a file offset has no payload to move and stays as it was copied.
    if (entry.FileOffset == 0) continue;
    if (entry.RVA != 0) {
      entry.FileOffset = entry.RVA;
    } else {
      // Rounds up to a multiple of 8: a size of 13 becomes 16.
      uint64_t at = (out.size() + 7) / 8 * 8;
      uint64_t end = uint64_t{entry.FileOffset} + entry.SizeOfData;
      if (end > view.Image.size()) throw Error("a debug entry's payload lies beyond the end of the image");
      out.resize(at);
      out.insert(out.end(), view.Image.begin() + entry.FileOffset, view.Image.begin() + end);
      // Stored with the adjustment added, so the same subtraction that finds section data finds
      // this payload: one placed at 0x3000 with an adjustment of 0x160 is recorded as 0x3160.
      entry.FileOffset = static_cast<uint32_t>(at + adjustment);
    }
    Write(out, entries + i * kDebugEntrySize, entry);
  }
}

}  // namespace

// Builds the TE image in a fixed order: check the limits, write the TE header, place each section
// with its header, then repair the debug entries. Addresses in the headers remain RVAs; only the
// position in the file shifts by the adjustment.
Bytes PeToTe(const Bytes& pe) {
  PeView view(pe);
  const uint32_t count = view.File.NumberOfSections;
  if (count > 0xFF) throw Error("the image has " + std::to_string(count) + " sections; a TE image holds at most 255");
  if (view.Subsystem > 0xFF) throw Error("subsystem " + std::to_string(view.Subsystem) + " does not fit a TE header");
  if (count == 0) throw Error("the image has no sections");
  const uint64_t stripped = view.SectionTable;
  // The lower bound keeps the adjustment above zero, and the upper one lets the size fit the
  // 16-bit StrippedSize.
  if (stripped <= kTeHeaderSize || stripped > 0xFFFF) {
    throw Error("the PE headers before the section table are " + std::to_string(stripped) +
                " bytes; a TE header can strip 41 to 65535 bytes");
  }
  // With the section table at 0x188 the adjustment is 0x188 - 40 = 0x160, so RVA 0x1000 lands at
  // file offset 0xEA0.
  const uint64_t adjustment = stripped - kTeHeaderSize;

  uint32_t lowest = UINT32_MAX;
  for (uint32_t i = 0; i < count; ++i) lowest = std::min(lowest, view.Section(i).VirtualAddress);
  // BaseOfCode only tells a TE loader where the headers end.
  const uint32_t baseOfCode = std::min(view.BaseOfCode, lowest);
  // The section headers end at the TE header size plus their own length; adding the adjustment to
  // that gives this bound as an RVA. Passing it keeps section data off the section table, and it
  // also means that subtracting the adjustment from a section's RVA cannot go below zero.
  if (baseOfCode < stripped + uint64_t{count} * sizeof(EFI_IMAGE_SECTION_HEADER)) {
    throw Error("the first section starts at RVA " + std::to_string(baseOfCode) +
                ", inside the headers; the image cannot be laid out as TE");
  }

  // Covers the file up to baseOfCode with zeros, which leaves room for the headers written below.
  Bytes out(baseOfCode - adjustment, 0);
  EFI_TE_IMAGE_HEADER te{};
  te.Signature = EFI_TE_IMAGE_HEADER_SIGNATURE;
  te.Machine = view.File.Machine;
  te.NumberOfSections = static_cast<uint8_t>(count);
  te.Subsystem = static_cast<uint8_t>(view.Subsystem);
  te.StrippedSize = static_cast<uint16_t>(stripped);
  te.AddressOfEntryPoint = view.EntryPoint;
  te.BaseOfCode = baseOfCode;
  te.ImageBase = view.ImageBase;
  te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC] = view.Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG] = view.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  Write(out, 0, te);

  for (uint32_t i = 0; i < count; ++i) {
    EFI_IMAGE_SECTION_HEADER section = view.Section(i);
    uint64_t rawEnd = uint64_t{section.PointerToRawData} + section.SizeOfRawData;
    if (section.SizeOfRawData != 0 && rawEnd > pe.size()) {
      throw Error("section " + std::to_string(i) + "'s raw data runs past the end of the image");
    }
    const uint64_t at = section.VirtualAddress - adjustment;
    if (section.SizeOfRawData != 0) {
      // Only raw bytes are stored, so the file can end before the section's memory does; gaps
      // between sections stay zero.
      if (out.size() < at + section.SizeOfRawData) out.resize(at + section.SizeOfRawData);
      // Raw data padded past the next section's start would overwrite it.
      for (uint32_t j = 0; j < count; ++j) {
        // Compares with every section, so the table need not be sorted by address. A section at
        // 0x1000 with 0x1200 raw bytes is refused if another starts at 0x2000.
        EFI_IMAGE_SECTION_HEADER other = view.Section(j);
        if (other.VirtualAddress > section.VirtualAddress &&
            other.VirtualAddress < uint64_t{section.VirtualAddress} + section.SizeOfRawData) {
          throw Error("section " + std::to_string(i) + "'s raw data overlaps the next section at its RVA");
        }
      }
      std::copy(pe.begin() + section.PointerToRawData, pe.begin() + rawEnd, out.begin() + at);
      // Holds the RVA, not the real position in the output; a loader subtracts the adjustment to
      // find the data.
      section.PointerToRawData = section.VirtualAddress;
    } else {
      section.PointerToRawData = 0;
    }
    Write(out, kTeHeaderSize + uint64_t{i} * sizeof(section), section);
  }
  // Has to follow the loop: it patches the debug directory that the loop copied, and it appends
  // payloads after the last section data.
  MoveDebugPayloads(view, out, adjustment);
  return out;
}

// Works on a copy that stays a PE image and only grows at its end, so offsets found in the source
// remain valid in the result.
Bytes DetachCodeView(const Bytes& pe) {
  PeView view(pe);
  EFI_IMAGE_DATA_DIRECTORY directory = view.Directory(EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (directory.Size == 0) throw Error("the image has no debug directory; link it with /debug");
  uint64_t entries = view.FileOffsetOf(directory.VirtualAddress);
  for (uint64_t i = 0; i < directory.Size / kDebugEntrySize; ++i) {
    uint64_t at = entries + i * kDebugEntrySize;
    auto entry = view.Read<EFI_IMAGE_DEBUG_DIRECTORY_ENTRY>(at);
    // An entry with RVA 0 is already detached, so the search goes on to the next one.
    if (entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW || entry.RVA == 0) continue;
    uint64_t end = uint64_t{entry.FileOffset} + entry.SizeOfData;
    if (end > pe.size()) throw Error("the CodeView payload lies beyond the end of the image");
    Bytes out = pe;
    out.resize((out.size() + 7) / 8 * 8);
    uint64_t payload = out.size();
    // The payload is copied, so the old bytes remain in their section, but the entry no longer
    // refers to them.
    out.insert(out.end(), pe.begin() + entry.FileOffset, pe.begin() + end);
    // RVA 0 with a file offset marks a payload outside the sections, the case that
    // MoveDebugPayloads handles by appending it.
    entry.RVA = 0;
    entry.FileOffset = static_cast<uint32_t>(payload);
    Write(out, at, entry);
    return out;
  }
  throw Error("the image has no CodeView debug entry with a payload in its sections");
}

}  // namespace peconv
