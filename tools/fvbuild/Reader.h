// Reads a built volume back into a tree (volume, files, sections) and lists
// every problem found on the way. The dumper prints this tree; tests compare
// it with what they put in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Encoders.h"
#include "Model.h"

namespace fvbuild {

struct VolumeInfo;

struct SectionInfo {
  uint64_t offset = 0;  // of the header, within the containing stream
  uint8_t type = 0;
  uint32_t size = 0;        // header included
  uint32_t headerSize = 0;  // common header plus the type's own fields
  bool extended = false;    // EFI_COMMON_SECTION_HEADER2
  Bytes body;               // bytes after headerSize (GUID-defined: from DataOffset)
  Bytes decoded;            // encoded encapsulations: what the registered decoder gave
  uint8_t compressionType = 0;
  uint32_t uncompressedLength = 0;
  EFI_GUID guid{};  // GUID-defined definition GUID, or freeform subtype
  uint16_t dataOffset = 0;
  uint16_t guidAttributes = 0;
  uint16_t buildNumber = 0;
  std::string text;  // UI or version string (UTF-8), or the depex in infix form
  std::vector<SectionInfo> children;
  bool childrenKnown = false;          // false when the contents could not be decoded
  std::string note;                    // why the contents are not shown
  std::shared_ptr<VolumeInfo> volume;  // fv-image sections
};

struct FileInfo {
  uint64_t offset = 0;
  EFI_GUID name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t storedState = 0;
  uint8_t state = 0;  // stored state with the erase polarity undone
  uint64_t size = 0;  // header included
  uint32_t headerSize = 0;
  uint32_t alignment = 1;  // from the attributes
  bool headerChecksumOk = false;
  bool dataChecksumOk = false;
  Bytes data;  // everything after the header
  std::vector<SectionInfo> sections;
};

struct VolumeInfo {
  bool ffs3 = false;
  uint64_t length = 0;
  uint32_t attributes = 0;
  uint16_t headerLength = 0;
  uint16_t checksum = 0;
  bool checksumOk = false;
  uint16_t extHeaderOffset = 0;
  std::optional<EFI_GUID> name;
  std::optional<uint32_t> usedSize;
  std::vector<BlockRun> blocks;
  std::vector<FileInfo> files;  // pad files included
  uint64_t freeSpaceAt = 0;
  std::vector<std::string> problems;  // nested volumes' problems included
};

// Encoded sections are decoded with `codecs` (null: DefaultCodecs()) when a
// decoder is registered for them.
VolumeInfo ReadVolume(const uint8_t* image, size_t size, const CodecRegistry* codecs = nullptr);

}  // namespace fvbuild
