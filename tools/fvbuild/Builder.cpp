/*
 * Turns a described firmware volume into its binary image, from the innermost section outwards.
 * BuildVolume has each file's sections encoded into one stream, wraps that stream in a file
 * header, gives the file an offset, and writes the volume header once the total length is known.
 * Encoding is recursive: compression and GUID-defined sections hold child streams, and an FV-image
 * section can hold a whole volume built the same way. Alignment needs travel upwards, from nested
 * volume to file to outer volume. Input that cannot be represented ends in Fail with the location
 * to blame.
 */
#include "Builder.h"

#include <cstring>
#include <map>

#include "Guid.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"
#include "uefi/Guids.h"

namespace fvbuild {

namespace {

void Put16(Bytes& out, size_t at, uint16_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
}
// Bits above the low 24 are dropped silently, so callers check the range or switch to a wider size
// field first.
void Put24(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 3; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Put64(Bytes& out, size_t at, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// Copies the struct as it lies in memory, which matches the stored GUID layout on a little-endian
// host.
void PutGuid(Bytes& out, size_t at, const EFI_GUID& guid) {
  std::memcpy(out.data() + at, &guid, sizeof(guid));
}

// Division rather than a bit mask, so any nonzero alignment works; block sizes need not be powers
// of two. An exact multiple is returned unchanged: with alignment 8, 96 stays 96 and 100 becomes
// 104.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

std::string Hex(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

const CodecRegistry& Encoders(const BuildOptions& options) {
  return options.encoders ? *options.encoders : DefaultCodecs();
}

const char* SectionWord(const SectionSpec& section) {
  switch (section.kind) {
    case SectionKind::Compression:
      return "compression";
    case SectionKind::GuidDefined:
      return "GUID-defined";
    case SectionKind::FvImage:
      return "fv-image";
    case SectionKind::Leaf:
      break;
  }
  return "leaf";
}

// Common header (4 bytes, or 8 with ExtendedSize) followed by `fixed` bytes
// of type-specific header; returns the buffer with the headers in place.
Bytes SectionWithHeader(const SectionSpec& section, size_t fixedSize, size_t dataSize, bool largeAllowed,
                        size_t& headerSize) {
  // Measured as if the short header were used, because the choice of header depends on that total.
  // The marker value itself already counts as too large: a size field holding it tells readers to
  // look for the extended size.
  uint64_t shortTotal = 4 + fixedSize + dataSize;
  bool extended = shortTotal >= kSectionSizeExtended;
  if (extended && !largeAllowed) {
    Fail(section.where, std::string("the ") + SectionWord(section) + " section is " + Hex(shortTotal) +
                            " bytes; sections of 16 MiB or more need the extended-size header, which only FFS3 "
                            "volumes may hold; set `file-system ffs3` or make the section smaller");
  }
  // Offset of the payload. A compression section has 5 fixed bytes, so this is 9 with the short
  // header and 13 with the extended one; callers subtract the fixed size again to find where their
  // own fields start, 4 or 8.
  headerSize = (extended ? 8 : 4) + fixedSize;
  uint64_t total = headerSize + dataSize;
  if (total > 0xFFFFFFFFull) {
    Fail(section.where, "the section is " + Hex(total) + " bytes, more than a section can describe (4 GiB); split it");
  }
  // Zero-filled: the caller still has to write the type-specific fields and the payload.
  Bytes out(total, 0);
  out[3] = section.type;
  if (extended) {
    Put24(out, 0, kSectionSizeExtended);
    Put32(out, 4, static_cast<uint32_t>(total));
  } else {
    Put24(out, 0, static_cast<uint32_t>(total));
  }
  return out;
}

Bytes Encode(const CodecRegistry& registry, const std::string& name, const Bytes& input, const Location& where,
             const char* kind) {
  // The lookup result is dereferenced below without another test, which relies on Fail not
  // returning.
  const EncodeFunction* encode = registry.FindEncoder(name);
  if (!encode) {
    Fail(where, std::string(kind) + " section: compressor not built yet (\"" + name +
                    "\" encoder); use `section compress none` for an uncompressed compression section, or a plain "
                    "`section guid` until the compressor is part of the build");
  }
  return (*encode)(input);
}

}  // namespace

uint32_t DefaultVolumeAttributes() {
  return EFI_FVB2_READ_DISABLED_CAP | EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_STICKY_WRITE |
         EFI_FVB2_MEMORY_MAPPED;
}

// State bits accumulate as a file goes through its life, so the highest one tells the current
// stage: 0x07 gives 0x04.
uint8_t HighestStateBit(uint8_t state) {
  for (int bit = 7; bit >= 0; --bit) {
    if (state & (1u << bit)) return static_cast<uint8_t>(1u << bit);
  }
  return 0;
}

// The sum wraps modulo 256, so storing its negation in a byte that was counted as 0 brings the
// total to 0. An empty range sums to 0.
uint8_t Sum8(const uint8_t* data, size_t size) {
  uint8_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

uint16_t Sum16(const uint8_t* data, size_t size) {
  uint16_t sum = 0;
  // Stops before an unpaired last byte, which would be left out of the sum.
  for (size_t i = 0; i + 1 < size; i += 2) sum = static_cast<uint16_t>(sum + (data[i] | (data[i + 1] << 8)));
  return sum;
}

uint8_t FileAlignmentAttributes(uint32_t alignment, const Location& where) {
  // Zero needs its own test, since the power-of-two expression accepts it.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    Fail(where,
         "file alignment " + std::to_string(alignment) + " is not a power of two; use for example 16, 4K or 64K");
  }
  uint32_t log2 = 0;
  while ((1u << log2) < alignment) ++log2;
  // Files start 8-byte aligned and their headers are 24 or 32 bytes, so data
  // is always 8-byte aligned: alignments up to 8 need no attribute.
  if (log2 <= 3) return 0;
  // The first entry that is large enough wins, so the table has to rise within each group and from
  // group 0 to group 1 for this to be the smallest fit. A request between two entries is rounded
  // up: 32 has no entry of its own and gets 128.
  for (int group = 0; group < 2; ++group) {
    for (uint8_t index = 0; index < 8; ++index) {
      if (kFfsAlignmentLog2[group][index] >= log2) {
        return static_cast<uint8_t>((index << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT) |
                                    (group ? FFS_ATTRIB_DATA_ALIGNMENT_2 : 0));
      }
    }
  }
  Fail(where,
       "file alignment " + std::to_string(alignment) + " is more than a file header can ask for (16M); lower it");
}

uint32_t EffectiveFileAlignment(uint32_t alignment, const Location& where) {
  uint8_t attributes = FileAlignmentAttributes(alignment, where);
  // Attribute 0 comes from requests of 1 to 8, and file data is 8-byte aligned anyway, so the
  // answer here is 8.
  if (attributes == 0) return alignment < 8 ? 8 : alignment;
  int group = (attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? 1 : 0;
  int index = (attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
  // Decodes the bits through the same table that produced them, so the layout in BuildVolume uses
  // the rounded-up alignment that readers will see in the header, not the smaller one requested.
  uint32_t log2 = kFfsAlignmentLog2[group][index];
  return log2 == 0 ? 8 : (1u << log2);
}

Bytes EncodeSection(const SectionSpec& section, bool largeAllowed, const BuildOptions& options) {
  size_t header = 0;
  switch (section.kind) {
    case SectionKind::Leaf: {
      Bytes out = SectionWithHeader(section, 0, section.body.size(), largeAllowed, header);
      std::copy(section.body.begin(), section.body.end(), out.begin() + header);
      return out;
    }
    case SectionKind::FvImage: {
      // The nested volume follows its own ffs3 setting; largeAllowed limits just the section
      // wrapped around it. Without a volume description the body is taken as a ready-made image.
      Bytes image = section.volume ? BuildVolume(*section.volume, options) : section.body;
      Bytes out = SectionWithHeader(section, 0, image.size(), largeAllowed, header);
      std::copy(image.begin(), image.end(), out.begin() + header);
      return out;
    }
    case SectionKind::Compression: {
      Bytes stream = EncodeSectionStream(section.children, largeAllowed, options);
      // The length before compression goes into a 32-bit field below, so it is checked here;
      // SectionWithHeader checks the stored size only.
      if (stream.size() > 0xFFFFFFFFull) Fail(section.where, "the compressed stream is larger than 4 GiB; split it");
      Bytes data;
      if (section.compressionType == EFI_NOT_COMPRESSED) {
        data = stream;
      } else if (section.compressionType == EFI_STANDARD_COMPRESSION) {
        data = Encode(Encoders(options), kStandardCompressor, stream, section.where, "compress standard");
      } else {
        Fail(section.where, "compression type " + std::to_string(section.compressionType) +
                                " is not defined; use `none` or `standard`");
      }
      Bytes out = SectionWithHeader(section, 5, data.size(), largeAllowed, header);
      size_t fieldsAt = header - 5;
      // This is the size before compression, which tells a reader how much room the decoded stream
      // needs. For uncompressed sections it equals the payload size.
      Put32(out, fieldsAt, static_cast<uint32_t>(stream.size()));
      out[fieldsAt + 4] = section.compressionType;
      std::copy(data.begin(), data.end(), out.begin() + header);
      return out;
    }
    case SectionKind::GuidDefined: {
      Bytes stream = EncodeSectionStream(section.children, largeAllowed, options);
      // With no encoder named, the children are stored as they are behind the GUID header.
      Bytes data = section.encoder.empty()
                       ? stream
                       : Encode(Encoders(options), section.encoder, stream, section.where, section.encoder.c_str());
      Bytes out = SectionWithHeader(section, 20, data.size(), largeAllowed, header);
      size_t fieldsAt = header - 20;
      PutGuid(out, fieldsAt, section.guid);
      // Data offset counted from the start of the section: 24 with the short header, 28 with the
      // extended one.
      Put16(out, fieldsAt + 16, static_cast<uint16_t>(header));
      Put16(out, fieldsAt + 18, section.guidAttributes);
      std::copy(data.begin(), data.end(), out.begin() + header);
      return out;
    }
  }
  Fail(section.where, "unknown section kind");
}

namespace {

// Alignment the volume in an encoded FV-image section asks for: its
// EFI_FVB2_ALIGNMENT, at least 8; 8 with weak alignment or when the data is
// not a volume header at all.
uint64_t NestedVolumeAlignment(const Bytes& encoded, size_t header) {
  constexpr size_t kAttributesAt = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes);
  // Too short to hold the fixed part of a volume header, so the reads below would run past the
  // end.
  if (encoded.size() < header + kFvHeaderFixedSize) return 8;
  uint32_t signature = 0, attributes = 0;
  std::memcpy(&signature, encoded.data() + header + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), 4);
  std::memcpy(&attributes, encoded.data() + header + kAttributesAt, 4);
  if (signature != EFI_FVH_SIGNATURE || (attributes & EFI_FVB2_WEAK_ALIGNMENT)) return 8;
  // The attribute holds the exponent: 4 means 16 bytes. Exponents 0 to 2 are raised to the minimum
  // of 8.
  uint64_t alignment = uint64_t{1} << ((attributes & EFI_FVB2_ALIGNMENT) >> 16);
  return alignment < 8 ? 8 : alignment;
}

}  // namespace

Bytes EncodeSectionStream(const std::vector<SectionSpec>& sections, bool largeAllowed, const BuildOptions& options,
                          uint32_t* requiredAlignment) {
  Bytes stream;
  uint64_t required = 1;
  for (const SectionSpec& section : sections) {
    // Padding comes before the section is placed, so stream.size() is the section's own offset
    // when the gap is worked out below.
    stream.resize(AlignUp(stream.size(), kSectionAlignment), 0);
    Bytes encoded = EncodeSection(section, largeAllowed, options);
    if (section.kind == SectionKind::FvImage) {
      // Readers refuse a volume off its alignment (8 at least), and the
      // FV-image header alone would leave it 4 bytes off: a raw section
      // in front moves it onto the boundary.
      size_t header = (encoded[0] & encoded[1] & encoded[2]) == 0xFF ? 8 : 4;
      uint64_t alignment = NestedVolumeAlignment(encoded, header);
      // Distance by which the volume itself, not its section header, misses the boundary. For
      // alignment 16 at offset 0 with a 4-byte header, the gap is 12: a 12-byte raw section goes
      // first, the FV-image section starts at 12 and the volume at 16.
      uint64_t gap = (alignment - (stream.size() + header) % alignment) % alignment;
      if (gap != 0) {
        if (gap + 4 > 0xFFFFFF) Fail(section.where, "the nested volume's alignment needs a pad section over 16 MiB");
        uint64_t pad = gap < 4 ? gap + alignment : gap;  // never below a section header
        Bytes padding(pad, 0);
        Put24(padding, 0, static_cast<uint32_t>(pad));
        padding[3] = EFI_SECTION_RAW;
        stream.insert(stream.end(), padding.begin(), padding.end());
      }
      // The offsets above count from the stream start, so they hold only if the stream itself is
      // aligned as strictly as its most demanding volume.
      if (alignment > required) required = alignment;
    }
    stream.insert(stream.end(), encoded.begin(), encoded.end());
  }
  if (requiredAlignment != nullptr) *requiredAlignment = static_cast<uint32_t>(required);
  return stream;
}

Bytes EncodeFile(const FileSpec& file, bool ffs3, int erasePolarity) {
  // Caller passes the encoded data through file.data for section files too
  // (BuildFile below); here the header and checksums are added.
  const Bytes& data = file.data;
  // A total of exactly 0xFFFFFF still fits the 24-bit file size; unlike in sections, that value is
  // no marker here. A caller may also force the large header for a small file.
  bool large = file.large || sizeof(EFI_FFS_FILE_HEADER) + data.size() > 0xFFFFFF;
  if (large && !ffs3) {
    Fail(file.where, "file " + FormatGuid(file.name) + " is " + Hex(sizeof(EFI_FFS_FILE_HEADER) + data.size()) +
                         " bytes; files of 16 MiB or more need the large-file header, which only FFS3 volumes have; "
                         "set `file-system ffs3` in the volume settings or make the file smaller");
  }
  size_t header = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
  Bytes out(header + data.size(), 0);
  PutGuid(out, 0, file.name);
  out[offsetof(EFI_FFS_FILE_HEADER, Type)] = file.type;
  uint8_t attributes = FileAlignmentAttributes(file.alignment, file.where);
  if (large) attributes |= FFS_ATTRIB_LARGE_FILE;
  if (file.fixed) attributes |= FFS_ATTRIB_FIXED;
  if (file.checksum) attributes |= FFS_ATTRIB_CHECKSUM;
  out[offsetof(EFI_FFS_FILE_HEADER, Attributes)] = attributes;
  // In a large file the 24-bit Size field stays 0 and the 64-bit one carries the total, header
  // included.
  if (large) {
    Put64(out, offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize), out.size());
  } else {
    Put24(out, offsetof(EFI_FFS_FILE_HEADER, Size), static_cast<uint32_t>(out.size()));
  }
  std::copy(data.begin(), data.end(), out.begin() + header);
  // Header checksum: the header sums to 0 with State and the file checksum as 0.
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck)] = static_cast<uint8_t>(-Sum8(out.data(), header));
  out[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1] =
      file.checksum ? static_cast<uint8_t>(-Sum8(out.data() + header, data.size())) : FFS_FIXED_CHECKSUM;
  // Written last because the header checksum has to be taken while State is 0. With erase polarity
  // 1, set bits are stored as zeros: a logical state of 0x07 becomes 0xF8.
  out[offsetof(EFI_FFS_FILE_HEADER, State)] = erasePolarity ? static_cast<uint8_t>(~file.state) : file.state;
  return out;
}

namespace {

// An encoded file, or a generated pad file, with its offset from the volume start. Bytes are kept
// apart until the volume length is known.
struct PlacedFile {
  uint64_t offset;
  Bytes bytes;
};

// Makes a file that takes up exactly `size` bytes, header included. The size must cover the
// header, which BuildVolume guarantees by reserving room for it. The limit matches the one in
// EncodeFile, so both choose the same header and the total comes out right.
FileSpec PadFile(uint64_t size, bool ffs3, int erasePolarity, const Location& where) {
  FileSpec pad;
  pad.type = EFI_FV_FILETYPE_FFS_PAD;
  pad.rawContent = true;
  pad.where = where;
  size_t header = sizeof(EFI_FFS_FILE_HEADER);
  if (size > 0xFFFFFF) {
    if (!ffs3) Fail(where, "the pad file needed for this alignment is over 16 MiB; use an FFS3 volume");
    pad.large = true;
    header = sizeof(EFI_FFS_FILE_HEADER2);
  }
  // Filled with the erased value, like the free space of the volume.
  pad.data.assign(size - header, erasePolarity ? 0xFF : 0x00);
  return pad;
}

// Exact only for powers of two; anything else would be rounded up. BuildVolume checks that before
// calling.
uint32_t Log2Exact(uint64_t value) {
  uint32_t log2 = 0;
  while ((1ull << log2) < value) ++log2;
  return log2;
}

}  // namespace

Bytes BuildVolume(const VolumeSpec& volume, const BuildOptions& options) {
  // Errors about sizes and alignment point at the line that set them, when any.
  const Location& layoutWhere = volume.layoutWhere.line ? volume.layoutWhere : volume.where;
  const Location& alignmentWhere = volume.alignmentWhere.line ? volume.alignmentWhere : volume.where;
  if (volume.erasePolarity != 0 && volume.erasePolarity != 1) Fail(volume.where, "erase polarity must be 0 or 1");
  std::vector<BlockRun> blocks = volume.blocks;
  // One entry per run plus a terminator. Without given runs a single one is appended later, and it
  // has to be counted now because the file offsets depend on the header length.
  size_t headerLength =
      kFvHeaderFixedSize + sizeof(EFI_FV_BLOCK_MAP_ENTRY) * ((blocks.empty() ? 1 : blocks.size()) + 1);
  size_t extSize = 0;
  if (volume.name) extSize = sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
  if (volume.usedSizeEntry) {
    if (!volume.name) Fail(volume.where, "`used-size` needs an extended header; give the volume a `name`");
    extSize += sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE);
  }
  // The first file follows the headers at an 8-byte boundary; this stays the volume's used size
  // when there are no files.
  uint64_t position = AlignUp(headerLength + extSize, 8);

  // Lay out the files, with pad files in front of those whose data would
  // otherwise miss its alignment.
  std::vector<PlacedFile> placed;
  std::map<std::string, int> namesSeen;
  uint32_t largestAlignment = 8;
  uint8_t erased = volume.erasePolarity ? 0xFF : 0x00;
  for (const FileSpec& fileEntry : volume.files) {
    std::string key = FormatGuid(fileEntry.name);
    if (auto it = namesSeen.find(key); it != namesSeen.end()) {
      Fail(fileEntry.where, "file name " + key + " is already used by the file on line " + std::to_string(it->second) +
                           "; every file in a volume needs its own GUID");
    }
    namesSeen.emplace(key, fileEntry.where.line);
    if (fileEntry.rawContent && !fileEntry.sections.empty()) {
      Fail(fileEntry.where, "a raw file holds bytes, not sections; use `data` lines or another file type");
    }
    // A copy, so that the encoded stream and a raised alignment do not alter the caller's
    // description.
    FileSpec withData = fileEntry;
    if (!fileEntry.rawContent) {
      uint32_t nested = 1;
      withData.data = EncodeSectionStream(fileEntry.sections, volume.ffs3, options, &nested);
      // A nested volume keeps its alignment only in data aligned as much.
      if (nested > withData.alignment) withData.alignment = nested;
    }
    Bytes bytes = EncodeFile(withData, volume.ffs3, volume.erasePolarity);
    // EncodeFile decides on the large header itself, so the header size is read back from the
    // attribute it set.
    size_t header = (bytes[offsetof(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_LARGE_FILE)
                        ? sizeof(EFI_FFS_FILE_HEADER2)
                        : sizeof(EFI_FFS_FILE_HEADER);
    uint32_t alignment = EffectiveFileAlignment(withData.alignment, fileEntry.where);
    if (alignment > largestAlignment) largestAlignment = alignment;
    // Alignment applies to the file's data, not to its header, so the header size is part of the
    // test.
    if ((position + header) % alignment != 0) {
      // Reserves a full pad header before rounding up. At position 80 with a 24-byte header and
      // alignment 16, data would land on 104; rounding that alone gives 112 and leaves 8 bytes,
      // too few for a pad file. With the reserve, data goes to 128, the file to 104, and the pad
      // is 24 bytes, a bare header.
      uint64_t dataAt = AlignUp(position + header + sizeof(EFI_FFS_FILE_HEADER), alignment);
      uint64_t fileAt = dataAt - header;
      placed.push_back({position, EncodeFile(PadFile(fileAt - position, volume.ffs3, volume.erasePolarity, fileEntry.where),
                                             volume.ffs3, volume.erasePolarity)});
      position = fileAt;
    }
    // A header that never became valid (still under construction, or marked
    // invalid) cannot be trusted for its size: readers step over the header
    // alone, so only the header is written and the next file follows it.
    uint8_t top = HighestStateBit(fileEntry.state);
    if (top == EFI_FILE_HEADER_CONSTRUCTION || top == EFI_FILE_HEADER_INVALID) bytes.resize(header);
    placed.push_back({position, std::move(bytes)});
    position = AlignUp(position + placed.back().bytes.size(), 8);
  }
  // End of the last file without the padding after it, so alignment alone never pushes a volume
  // over its size.
  uint64_t used = placed.empty() ? position : placed.back().offset + placed.back().bytes.size();

  // Block map and volume length.
  uint64_t length = 0;
  if (blocks.empty()) {
    if (volume.blockSize == 0) Fail(layoutWhere, "block size 0; use for example `block-size 4K`");
    // Without a given size the volume is the smallest whole number of blocks: 0x1234 bytes used
    // with 4K blocks give 0x2000.
    length = volume.size ? volume.size : AlignUp(used, volume.blockSize);
    if (length == 0) length = volume.blockSize;
    if (length % volume.blockSize != 0) {
      Fail(layoutWhere, "volume size " + Hex(length) + " is not a multiple of the block size " + Hex(volume.blockSize) +
                            "; change `size` or `block-size`");
    }
    if (length / volume.blockSize > 0xFFFFFFFFull) Fail(layoutWhere, "too many blocks; raise `block-size`");
    blocks.push_back({static_cast<uint32_t>(length / volume.blockSize), volume.blockSize});
  } else {
    if (volume.size) Fail(layoutWhere, "both `block` runs and `size` are given; keep one of them");
    for (const BlockRun& run : blocks) {
      if (run.count == 0 || run.length == 0) Fail(layoutWhere, "a block run needs a count and a length above 0");
      length += uint64_t(run.count) * run.length;
    }
  }
  // Also keeps the copies into the image at the end within its bounds.
  if (used > length) {
    Fail(layoutWhere, "the files need " + Hex(used) + " bytes but the volume is " + Hex(length) +
                          " bytes; raise `size` (or the block runs), or leave `size` out to get the smallest volume");
  }
  if (used > 0xFFFFFFFFull && volume.usedSizeEntry) Fail(volume.where, "`used-size` cannot describe more than 4 GiB");

  // Volume alignment: at least the largest file alignment, since file data
  // alignment is counted from the volume start.
  uint64_t alignment = volume.alignment ? volume.alignment : largestAlignment;
  // The header stores the alignment as an exponent, and Log2Exact needs a power of two to give the
  // right one.
  if ((alignment & (alignment - 1)) != 0 || alignment > 0x80000000ull) {
    Fail(alignmentWhere, "volume alignment " + Hex(alignment) + " is not a power of two up to 2G");
  }
  if (alignment < largestAlignment && !volume.weakAlignment) {
    Fail(alignmentWhere,
         "volume alignment " + Hex(alignment) + " is below the alignment " + Hex(largestAlignment) +
             " a file asks for; raise `alignment`, drop it to get the right value, or set `weak-alignment`");
  }
  uint32_t attributes = volume.attributesGiven ? volume.attributes : DefaultVolumeAttributes();
  // These three are derived from their own settings, so whatever the given attributes say about
  // them is discarded.
  attributes &= ~(EFI_FVB2_ERASE_POLARITY | EFI_FVB2_ALIGNMENT | EFI_FVB2_WEAK_ALIGNMENT);
  if (volume.erasePolarity) attributes |= EFI_FVB2_ERASE_POLARITY;
  attributes |= EfiFvb2AlignmentOf(Log2Exact(alignment));
  if (volume.weakAlignment) attributes |= EFI_FVB2_WEAK_ALIGNMENT;

  // Everything not written below, such as gaps between files and the space after the last one,
  // reads as erased flash.
  Bytes image(length, erased);
  // The header must not keep the erased fill: fields left unset have to be 0, the checksum is
  // computed with its own field at 0, and the block map ends with an entry of two zeros that
  // nothing else writes.
  std::fill(image.begin(), image.begin() + headerLength, 0);
  PutGuid(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid),
          volume.ffs3 ? EFI_FIRMWARE_FILE_SYSTEM3_GUID : EFI_FIRMWARE_FILE_SYSTEM2_GUID);
  Put64(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength), length);
  Put32(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  Put32(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes), attributes);
  Put16(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), static_cast<uint16_t>(headerLength));
  Put16(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset),
        static_cast<uint16_t>(volume.name ? headerLength : 0));
  image[offsetof(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  size_t mapAt = kFvHeaderFixedSize;
  for (const BlockRun& run : blocks) {
    Put32(image, mapAt, run.count);
    Put32(image, mapAt + 4, run.length);
    mapAt += sizeof(EFI_FV_BLOCK_MAP_ENTRY);
  }
  // Comes after all other header fields, block map included, since a later change would break the
  // sum. A sum of 0x1234 stores 0xEDCC. The header length is even, as Sum16 requires.
  Put16(image, offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum),
        static_cast<uint16_t>(-Sum16(image.data(), headerLength)));

  if (volume.name) {
    // The extended header and its entries are not covered by a checksum.
    std::fill(image.begin() + headerLength, image.begin() + headerLength + extSize, 0);
    PutGuid(image, headerLength, *volume.name);
    Put32(image, headerLength + offsetof(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize),
          static_cast<uint32_t>(extSize));
    if (volume.usedSizeEntry) {
      size_t entryAt = headerLength + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER);
      Put16(image, entryAt, sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE));
      Put16(image, entryAt + 2, EFI_FV_EXT_TYPE_USED_SIZE_TYPE);
      // Counts from the volume start, so it includes the headers and any pad files.
      Put32(image, entryAt + 4, static_cast<uint32_t>(used));
    }
  }
  for (const PlacedFile& file : placed) std::copy(file.bytes.begin(), file.bytes.end(), image.begin() + file.offset);
  return image;
}

}  // namespace fvbuild
