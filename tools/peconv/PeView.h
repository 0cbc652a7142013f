// A checked view of a PE image's headers, for the converters.
#pragma once

#include <cstring>

#include "PeConvert.h"
#include "uefi/PeImage.h"

namespace peconv {

struct PeView {
  explicit PeView(const Bytes& image);

  template <typename T>
  T Read(uint64_t offset) const {
    if (offset > Image.size() || sizeof(T) > Image.size() - offset) {
      throw Error("the image is cut short: " + std::to_string(sizeof(T)) + " bytes at offset " +
                  std::to_string(offset) + " lie beyond its " + std::to_string(Image.size()) + " bytes");
    }
    T value;
    std::memcpy(&value, Image.data() + offset, sizeof(T));
    return value;
  }
  EFI_IMAGE_SECTION_HEADER Section(uint32_t index) const {
    return Read<EFI_IMAGE_SECTION_HEADER>(SectionTable + uint64_t{index} * sizeof(EFI_IMAGE_SECTION_HEADER));
  }
  EFI_IMAGE_DATA_DIRECTORY Directory(uint32_t index) const {
    if (index >= DirectoryCount) return {0, 0};
    return Read<EFI_IMAGE_DATA_DIRECTORY>(DirectoryTable + uint64_t{index} * sizeof(EFI_IMAGE_DATA_DIRECTORY));
  }
  // File offset of `rva` through the section holding it; throws if none.
  uint64_t FileOffsetOf(uint32_t rva) const;

  const Bytes& Image;
  uint32_t NtOffset = 0;
  EFI_IMAGE_FILE_HEADER File{};
  bool Pe32Plus = false;
  uint64_t ImageBase = 0;
  uint32_t EntryPoint = 0, BaseOfCode = 0, SizeOfImage = 0, DirectoryCount = 0;
  uint16_t Subsystem = 0;
  uint64_t DirectoryTable = 0;  // file offset of the data directories
  uint64_t SectionTable = 0;    // file offset of the section table
};

}  // namespace peconv
