// What a firmware volume is made of, as the builder sees it: a volume
// description with its files, each file with its section tree. The manifest
// parser fills these; tests and the emulator may fill them directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace fvbuild {

using Bytes = std::vector<uint8_t>;

// Where a description came from, so an error can name the manifest line.
struct Location {
  std::string path;  // manifest path, or "<memory>" for in-process builds
  int line = 0;      // 1-based; 0 when not from a manifest

  std::string Describe() const;
};

// Every failure of the builder, parser or compiler. The message says what
// failed, where, and what to do.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const Location& where, const std::string& what);

enum class SectionKind {
  Leaf,         // body bytes after the common header (PE32, TE, raw, depex, ...)
  Compression,  // EFI_COMPRESSION_SECTION over the encoded child stream
  GuidDefined,  // EFI_GUID_DEFINED_SECTION over the (optionally encoded) child stream
  FvImage,      // EFI_SECTION_FIRMWARE_VOLUME_IMAGE built from a nested volume
};

struct VolumeSpec;

struct SectionSpec {
  SectionKind kind = SectionKind::Leaf;
  uint8_t type = 0;  // EFI_SECTION_* of the section header
  // Leaf: everything after the common header, including the fixed fields of
  // version, user-interface and freeform sections.
  Bytes body;
  // Encapsulations: the sections inside, in stream order.
  std::vector<SectionSpec> children;
  // Compression: EFI_NOT_COMPRESSED or EFI_STANDARD_COMPRESSION.
  uint8_t compressionType = 0;
  // GUID-defined: definition GUID, attributes, and the encoder that turns the
  // child stream into the section data ("" stores it as it is).
  EFI_GUID guid{};
  uint16_t guidAttributes = 0;
  std::string encoder;
  // FvImage: the nested volume (when null, body holds a prebuilt image).
  std::shared_ptr<VolumeSpec> volume;
  Location where;
};

struct FileSpec {
  EFI_GUID name{};
  uint8_t type = 0;        // EFI_FV_FILETYPE_*
  uint32_t alignment = 1;  // required alignment of the file data, a power of two
  bool checksum = false;   // FFS_ATTRIB_CHECKSUM: real data checksum instead of 0xAA
  bool fixed = false;      // FFS_ATTRIB_FIXED
  bool large = false;      // force the large-file header (FFS3 only)
  // Logical state bits before erase polarity is applied; the default is a
  // completely written file.
  uint8_t state = 0x07;
  // Raw files carry bytes, every other type carries sections.
  bool rawContent = false;
  Bytes data;
  std::vector<SectionSpec> sections;
  Location where;
};

struct BlockRun {
  uint32_t count = 0;
  uint32_t length = 0;
};

struct VolumeSpec {
  bool ffs3 = false;
  std::optional<EFI_GUID> name;  // FvName of the extended header
  bool usedSizeEntry = false;    // add an EFI_FV_EXT_TYPE_USED_SIZE_TYPE entry
  int erasePolarity = 1;
  uint32_t alignment = 0;  // 0: the largest file alignment, at least 8
  bool weakAlignment = false;
  // Capability and status bits; the builder adds erase polarity, alignment
  // and weak alignment from the fields above.
  uint32_t attributes = 0;
  bool attributesGiven = false;
  std::vector<BlockRun> blocks;  // explicit block map; empty: derive from blockSize
  uint32_t blockSize = 0x1000;
  uint64_t size = 0;  // 0: smallest multiple of blockSize that holds the files
  std::vector<FileSpec> files;
  Location where;           // the volume as a whole (fv-image line when nested)
  Location layoutWhere;     // last size/block setting, for errors about them
  Location alignmentWhere;  // alignment setting, for errors about it
};

// The default capability/status attributes of a built volume.
uint32_t DefaultVolumeAttributes();

}  // namespace fvbuild
