// Encoders of sections, files and volumes. Every checksum is computed here:
// volume header (16-bit sum 0), file header (8-bit sum 0 with State and the
// file checksum taken as 0), file data (8-bit sum 0, or FFS_FIXED_CHECKSUM).
#pragma once

#include "Encoders.h"
#include "Model.h"

namespace fvbuild {

struct BuildOptions {
  const CodecRegistry* encoders = nullptr;  // null: DefaultCodecs()
};

Bytes BuildVolume(const VolumeSpec& volume, const BuildOptions& options = {});

// A section stream: sections at 4-byte aligned offsets, zero padding
// between them, none after the last. `largeAllowed` is true in FFS3 volumes.
// A volume in an FV-image section is placed on its own alignment (at least
// 8) from the stream start, with a header-only-or-longer raw section in
// front when needed; `*requiredAlignment` (when given) receives the largest
// such alignment, which the stream start must have for it to hold.
Bytes EncodeSectionStream(const std::vector<SectionSpec>& sections, bool largeAllowed, const BuildOptions& options,
                          uint32_t* requiredAlignment = nullptr);
Bytes EncodeSection(const SectionSpec& section, bool largeAllowed, const BuildOptions& options);

// One complete file (header, data, checksums, state for the polarity).
Bytes EncodeFile(const FileSpec& file, bool ffs3, int erasePolarity);

// The data-alignment attribute bits that give at least `alignment` bytes
// (rounded up to the next alignment a file header can express).
uint8_t FileAlignmentAttributes(uint32_t alignment, const Location& where);
// Alignment in bytes that FileAlignmentAttributes(alignment) stands for.
uint32_t EffectiveFileAlignment(uint32_t alignment, const Location& where);

// Highest set bit of a logical file state (0 when none): the state that counts.
uint8_t HighestStateBit(uint8_t state);

uint8_t Sum8(const uint8_t* data, size_t size);
uint16_t Sum16(const uint8_t* data, size_t size);  // little-endian words; size even

}  // namespace fvbuild
