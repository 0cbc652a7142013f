/*
 * Walks the raw bytes of a volume image and fills a tree with what it finds, noting defects in a
 * list as it goes. ReadVolume starts a VolumeReader, which checks the header, then the block map
 * and extended header, and then steps through the files. File data goes through ReadSections and
 * Decode, which call each other for encapsulated streams and start another VolumeReader for a
 * nested volume. All levels append to one problem list and pass a depth counter down. Each size or
 * offset is checked against its container before the bytes behind it are read, so the order of the
 * checks matters.
 */
#include "Reader.h"

#include <cstring>

#include "Builder.h"
#include "Depex.h"
#include "Encoders.h"
#include "Guid.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"
#include "uefi/Guids.h"

namespace fvbuild {

namespace {

// Bounds the recursion for sections and nested volumes together. Depths 0 to 15 are read. A volume
// found at depth 16 still has its files listed, but their sections are refused.
constexpr int kMaxNesting = 16;

// The integer readers assemble values byte by byte, low byte first, so they need no alignment and
// don't depend on the host's byte order. Bytes 34 12 give 0x1234. They check no bounds; the caller
// must have done so.
uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get24(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16);
}
uint32_t Get32(const uint8_t* p) {
  return Get16(p) | (static_cast<uint32_t>(Get16(p + 2)) << 16);
}
uint64_t Get64(const uint8_t* p) {
  return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
// Copied with memcpy because the GUID may sit at any address in the image, where a cast pointer
// could be misaligned.
EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof(guid));
  return guid;
}

std::string Hex(uint64_t value) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Converts each 16-bit unit on its own and stops at the first zero unit or at the end of the data,
// so a missing terminator is accepted. A single odd byte at the end is ignored. 0x00E9 becomes C3
// A9, and 0x20AC becomes E2 82 AC.
std::string Utf8FromUcs2(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint16_t c = Get16(data + i);
    if (c == 0) break;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

// Reads one volume. The image is borrowed and must outlive the reader, while the results hold
// copies of the bytes, so the tree stays valid after the image is gone.
class VolumeReader {
 public:
  VolumeReader(const CodecRegistry& codecs, const uint8_t* image, size_t size, std::string label,
               std::vector<std::string>& problems, int depth)
      : codecs_(codecs), image_(image), size_(size), label_(std::move(label)), problems_(problems), depth_(depth) {}

  // Defects that make later offsets meaningless end the read and return the fields filled so far.
  // Others, such as a wrong checksum, are noted and the walk goes on.
  VolumeInfo Read() {
    VolumeInfo info;
    // Must come first: the fixed header fields below are read without further size checks.
    if (size_ < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return Problem(info, 0, "too short for a volume header");
    if (Get32(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature)) != EFI_FVH_SIGNATURE) {
      return Problem(info, 0, "no _FVH signature at byte 40; this is not a firmware volume");
    }
    EFI_GUID fileSystem = GetGuid(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
    info.ffs3 = SameGuid(fileSystem, EFI_FIRMWARE_FILE_SYSTEM3_GUID);
    if (!info.ffs3 && !SameGuid(fileSystem, EFI_FIRMWARE_FILE_SYSTEM2_GUID)) {
      return Problem(info, 16, "file system " + FormatGuid(fileSystem) + " is neither FFS2 nor FFS3");
    }
    info.length = Get64(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
    info.attributes = Get32(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
    info.headerLength = Get16(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
    info.checksum = Get16(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, Checksum));
    info.extHeaderOffset = Get16(image_ + offsetof(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
    // From here on info.length is the limit for every offset, which works only because it is known
    // to fit in the buffer. Bytes after FvLength are ignored.
    if (info.length > size_) {
      return Problem(info, 32,
                     "FvLength " + Hex(info.length) + " is more than the " + Hex(size_) +
                         " bytes available; the image is truncated");
    }
    if (info.headerLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || info.headerLength > info.length) {
      return Problem(info, 48, "HeaderLength " + Hex(info.headerLength) + " is below 64 or beyond the volume");
    }
    // The stored checksum makes all 16-bit header words sum to 0. Clearing the lowest bit keeps
    // the sum to whole words if HeaderLength is odd.
    info.checksumOk = Sum16(image_, info.headerLength & ~1u) == 0;
    if (!info.checksumOk) {
      Problem(info, 50,
              "header checksum wrong (the header words sum to " + Hex(Sum16(image_, info.headerLength & ~1u)) +
                  " instead of 0); the header was changed after the volume was built; rebuild it");
    }
    ReadBlockMap(info);
    size_t firstFile = info.headerLength;
    if (info.extHeaderOffset != 0) {
      // The fixed part of the extended header takes 20 bytes: a 16-byte GUID and a 32-bit total
      // size. The ull suffix makes the comparison 64-bit.
      if (info.extHeaderOffset < info.headerLength || info.extHeaderOffset + 20ull > info.length) {
        return Problem(info, 52, "ExtHeaderOffset " + Hex(info.extHeaderOffset) + " lies outside the volume data");
      }
      const uint8_t* ext = image_ + info.extHeaderOffset;
      info.name = GetGuid(ext);
      uint32_t extSize = Get32(ext + 16);
      if (extSize < 20 || info.extHeaderOffset + uint64_t(extSize) > info.length) {
        return Problem(info, info.extHeaderOffset, "extended header size " + Hex(extSize) + " is out of range");
      }
      // Entries follow the fixed part, each starting with a 16-bit size and a 16-bit type. The
      // minimum size of 4 also keeps the loop moving, as a zero size would never advance. If
      // several used-size entries exist, the last one wins.
      for (uint32_t at = 20; at + 4 <= extSize;) {
        uint16_t entrySize = Get16(ext + at);
        uint16_t entryType = Get16(ext + at + 2);
        if (entrySize < 4 || at + entrySize > extSize) {
          Problem(info, info.extHeaderOffset + at, "extended header entry size " + Hex(entrySize) + " is out of range");
          break;
        }
        if (entryType == EFI_FV_EXT_TYPE_USED_SIZE_TYPE && entrySize >= 8) info.usedSize = Get32(ext + at + 4);
        at += entrySize;
      }
      firstFile = info.extHeaderOffset + extSize;
    }
    // Files start on 8-byte boundaries counted from the volume start. An extended header at 0x60
    // with size 0x14 ends at 0x74, so the first file is looked for at 0x78.
    ReadFiles(info, (firstFile + 7) & ~size_t{7});
    return info;
  }

 private:
  // Returns the info it was given, so that Read can note a problem and leave in one statement.
  // Callers that carry on ignore the result.
  VolumeInfo& Problem(VolumeInfo& info, uint64_t offset, const std::string& what) {
    problems_.push_back(label_ + ", offset " + Hex(offset) + ": " + what);
    return info;
  }

  // Adds up count times length for each run until the {0, 0} pair and compares the sum with
  // FvLength: 16 blocks of 0x1000 must match a length of 0x10000. A mismatch is only noted, since
  // the file walk doesn't use the map.
  void ReadBlockMap(VolumeInfo& info) {
    uint64_t total = 0;
    for (size_t at = kFvHeaderFixedSize; at + 8 <= info.headerLength; at += 8) {
      BlockRun run{Get32(image_ + at), Get32(image_ + at + 4)};
      if (run.count == 0 && run.length == 0) {
        if (total != info.length) {
          Problem(info, at, "the block map covers " + Hex(total) + " bytes, FvLength says " + Hex(info.length));
        }
        return;
      }
      info.blocks.push_back(run);
      // Widened before multiplying, as the product of two 32-bit values may not fit in 32 bits.
      total += uint64_t(run.count) * run.length;
    }
    Problem(info, kFvHeaderFixedSize, "the block map has no {0, 0} terminator inside the header");
  }

  // Steps from header to header until a fully erased header, a size that can't be followed, or too
  // little room for another header. The position must already be 8-byte aligned.
  void ReadFiles(VolumeInfo& info, uint64_t position) {
    bool polarity = (info.attributes & EFI_FVB2_ERASE_POLARITY) != 0;
    uint8_t erased = polarity ? 0xFF : 0x00;
    // Stays at the volume end unless an erased header is found, which means no free space was
    // seen.
    info.freeSpaceAt = info.length;
    while (position + sizeof(EFI_FFS_FILE_HEADER) <= info.length) {
      const uint8_t* header = image_ + position;
      bool allErased = true;
      for (size_t i = 0; i < sizeof(EFI_FFS_FILE_HEADER); ++i) allErased = allErased && header[i] == erased;
      if (allErased) {
        info.freeSpaceAt = position;
        // Only the first stray byte is reported, so one overwritten region doesn't flood the list.
        for (uint64_t at = position; at < info.length; ++at) {
          if (image_[at] != erased) {
            Problem(info, at,
                    "free space starting at " + Hex(position) +
                        " holds a non-erased byte; readers ignore "
                        "everything after the first free header");
            break;
          }
        }
        return;
      }
      FileInfo file;
      file.offset = position;
      file.name = GetGuid(header);
      file.type = header[offsetof(EFI_FFS_FILE_HEADER, Type)];
      file.attributes = header[offsetof(EFI_FFS_FILE_HEADER, Attributes)];
      file.storedState = header[offsetof(EFI_FFS_FILE_HEADER, State)];
      // With erase polarity 1, bits are written by clearing them, so the stored byte is inverted:
      // 0xF8 becomes 0x07, a completely written file.
      file.state = polarity ? static_cast<uint8_t>(~file.storedState) : file.storedState;
      bool large = (file.attributes & FFS_ATTRIB_LARGE_FILE) != 0;
      file.headerSize = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
      // Section problems are appended without going through Problem, so inside a nested volume
      // this text has to carry the label itself.
      std::string where =
          (depth_ ? label_ + ", file " : std::string("file ")) + FormatGuid(file.name) + " at " + Hex(position);
      // The loop condition only covers the small header; the longer one must fit before
      // ExtendedSize is read.
      if (position + file.headerSize > info.length) {
        Problem(info, position, where + ": the large-file header runs past the volume end");
        return;
      }
      file.size = large ? Get64(header + offsetof(EFI_FFS_FILE_HEADER2, ExtendedSize))
                        : Get24(header + offsetof(EFI_FFS_FILE_HEADER, Size));
      // Such a file is listed with its header fields only, with no data or sections, and both
      // checksum flags stay false.
      if (uint8_t top = HighestStateBit(file.state);
          top == EFI_FILE_HEADER_CONSTRUCTION || top == EFI_FILE_HEADER_INVALID) {
        // Its size cannot be trusted: readers step over the header alone.
        info.files.push_back(std::move(file));
        position = (position + info.files.back().headerSize + 7) & ~uint64_t{7};
        continue;
      }
      // Subtracting on the right avoids overflow when a 64-bit ExtendedSize is huge; position
      // can't exceed the length here. The lower bound keeps the data range below valid and makes
      // the walk advance.
      if (file.size < file.headerSize || file.size > info.length - position) {
        Problem(info, position,
                where + ": size " + Hex(file.size) +
                    " is smaller than its header or runs past the volume end; the walk stops here");
        return;
      }
      int group = (file.attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) ? 1 : 0;
      int index = (file.attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
      // The attribute bits select a table entry holding a power of two: an entry of 4 gives an
      // alignment of 16.
      file.alignment = 1u << kFfsAlignmentLog2[group][index];
      uint8_t fileChecksum = header[offsetof(EFI_FFS_FILE_HEADER, IntegrityCheck) + 1];
      // The header checksum is defined with State and the file checksum counted as zero, so both
      // are subtracted from the sum. That lets State change later without upsetting the header
      // checksum.
      uint8_t headerSum = static_cast<uint8_t>(Sum8(header, file.headerSize) - file.storedState - fileChecksum);
      file.headerChecksumOk = headerSum == 0;
      if (!file.headerChecksumOk) {
        Problem(info, position,
                where + ": header checksum wrong (the header sums to " + Hex(headerSum) +
                    " instead of 0, State and file checksum not counted); the header was changed "
                    "after the volume was built; rebuild the volume");
      }
      file.data.assign(header + file.headerSize, header + file.size);
      // With the attribute set, the checksum is the negated byte sum of the data without the
      // header: data summing to 0x34 needs 0xCC. Without it, a fixed constant is expected.
      uint8_t expected = (file.attributes & FFS_ATTRIB_CHECKSUM)
                             ? static_cast<uint8_t>(-Sum8(file.data.data(), file.data.size()))
                             : FFS_FIXED_CHECKSUM;
      uint8_t top = HighestStateBit(file.state);
      // The highest state bit tells how far the file got. A checksum mismatch is reported, and
      // sections are read, only once the data counts as written; that includes deleted files.
      bool dataWritten = top >= EFI_FILE_DATA_VALID && top <= EFI_FILE_DELETED;
      file.dataChecksumOk = fileChecksum == expected;
      if (dataWritten && !file.dataChecksumOk) {
        Problem(info, position,
                where + ": data checksum is " + Hex(fileChecksum) + ", expected " + Hex(expected) +
                    "; the file data was changed after the volume was built; rebuild the volume");
      }
      if (top == 0 || top > EFI_FILE_HEADER_INVALID) {
        Problem(info, position, where + ": state byte " + Hex(file.storedState) + " is not a valid file state");
      }
      // Alignment applies to the data, not the header. With a 0x18-byte header, a file at 0xFE8
      // has its data at 0x1000 and meets an alignment of 0x1000.
      if ((position + file.headerSize) % file.alignment != 0) {
        Problem(
            info, position,
            where + ": data at " + Hex(position + file.headerSize) + " misses its alignment " + Hex(file.alignment));
      }
      if (large && !info.ffs3) {
        Problem(info, position, where + ": a large file in an FFS2 volume; readers skip it; build the volume as FFS3");
      }
      bool sections = dataWritten && file.type != EFI_FV_FILETYPE_RAW && file.type != EFI_FV_FILETYPE_FFS_PAD;
      if (sections) file.sections = ReadSections(file.data.data(), file.data.size(), info, where, depth_);
      info.files.push_back(std::move(file));
      // The size is taken from the stored entry because file has been moved from. Rounding up to 8
      // finds the next header.
      position = (position + info.files.back().size + 7) & ~uint64_t{7};
    }
  }

  // Splits a stream into sections, with offsets counted from the stream's start. A broken size
  // ends the loop, as the next header can't be located, but the sections found before it are
  // returned.
  std::vector<SectionInfo> ReadSections(const uint8_t* stream, size_t length, VolumeInfo& info,
                                        const std::string& where, int depth) {
    std::vector<SectionInfo> sections;
    if (depth >= kMaxNesting) {
      problems_.push_back(where + ": sections nested deeper than " + std::to_string(kMaxNesting) + " levels");
      return sections;
    }
    for (size_t at = 0; at < length;) {
      std::string here = where + ", section at " + Hex(at);
      if (length - at < 4) {
        problems_.push_back(here + ": " + Hex(length - at) + " stray bytes after the last section");
        break;
      }
      SectionInfo section;
      section.offset = at;
      section.type = stream[at + 3];
      section.size = Get24(stream + at);
      uint32_t common = 4;
      // This 24-bit value is a marker: the real size is in the next four bytes, and the common
      // header grows from 4 to 8 bytes.
      if (section.size == kSectionSizeExtended) {
        if (length - at < 8) {
          problems_.push_back(here + ": extended-size header truncated");
          break;
        }
        section.extended = true;
        section.size = Get32(stream + at + 4);
        common = 8;
        if (!info.ffs3)
          problems_.push_back(here + ": extended-size section in an FFS2 volume; readers will not find it");
      }
      // The lower bound guarantees progress, and the upper one keeps Decode inside the stream.
      if (section.size < common || section.size > length - at) {
        problems_.push_back(here + ": size " + Hex(section.size) + " is below its header or past the stream end");
        break;
      }
      Decode(section, stream + at, common, info, here, depth);
      sections.push_back(std::move(section));
      at += sections.back().size;
      if (at < length) {
        // Sections start on 4-byte boundaries within the stream: one ending at 0x15 is followed by
        // a header at 0x18. A stream ending exactly with its last section never gets here; one
        // with only padding left is reported.
        size_t padded = (at + 3) & ~size_t{3};
        if (padded >= length) {
          problems_.push_back(here +
                              ": the stream ends inside the padding after this section; the sections do not "
                              "end exactly at the file end");
          break;
        }
        at = padded;
      }
    }
    return sections;
  }

  // Fills in the fields specific to the section type and descends into its contents. The caller
  // has checked that section.size bytes are available at raw. Whatever goes wrong here, the
  // section stays in the list and the caller moves on to the next one.
  void Decode(SectionInfo& section, const uint8_t* raw, uint32_t common, VolumeInfo& info, const std::string& where,
              int depth) {
    // Length of the type's own fields after the common header: 4 + 1 bytes for compression, 16 + 2
    // + 2 for GUID-defined. Types without such fields keep 0, and their whole content becomes the
    // body.
    uint32_t fixed = 0;
    switch (section.type) {
      case EFI_SECTION_COMPRESSION:
        fixed = 5;
        break;
      case EFI_SECTION_GUID_DEFINED:
        fixed = 20;
        break;
      case EFI_SECTION_VERSION:
        fixed = 2;
        break;
      case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
        fixed = 16;
        break;
      default:
        break;
    }
    // Must precede the field reads below, which would otherwise run past the section.
    if (section.size < common + fixed) {
      problems_.push_back(where + ": section too short for its header");
      return;
    }
    section.headerSize = common + fixed;
    const uint8_t* fields = raw + common;
    section.body.assign(raw + section.headerSize, raw + section.size);
    switch (section.type) {
      case EFI_SECTION_COMPRESSION:
        section.uncompressedLength = Get32(fields);
        section.compressionType = fields[4];
        if (section.compressionType == EFI_NOT_COMPRESSED) {
          // A wrong length is only noted; the children are read from the bytes actually present.
          if (section.uncompressedLength != section.body.size()) {
            problems_.push_back(where + ": uncompressed section says " + Hex(section.uncompressedLength) +
                                " bytes but holds " + Hex(section.body.size()));
          }
          section.children = ReadSections(section.body.data(), section.body.size(), info, where, depth + 1);
          section.childrenKnown = true;
        } else if (section.compressionType == EFI_STANDARD_COMPRESSION) {
          DecodeChildren(section, kStandardCompressor, section.uncompressedLength, info, where, depth,
                         "contents not shown: decompressor not built yet");
        } else {
          problems_.push_back(where + ": compression type " + Hex(section.compressionType) +
                              " is not defined; rebuild the section with `compress none` or `compress standard`");
        }
        break;
      case EFI_SECTION_GUID_DEFINED:
        section.guid = GetGuid(fields);
        section.dataOffset = Get16(fields + 16);
        section.guidAttributes = Get16(fields + 18);
        // DataOffset counts from the section start, common header included. With a 4-byte common
        // header the smallest valid value is 0x18; a larger one leaves format-specific bytes
        // between header and data, which the body then omits.
        if (section.dataOffset < section.headerSize || section.dataOffset > section.size) {
          problems_.push_back(where + ": DataOffset " + Hex(section.dataOffset) + " lies outside the section");
          section.body.clear();
          break;
        }
        section.body.assign(raw + section.dataOffset, raw + section.size);
        // Without this attribute the data is a plain section stream and can be read directly,
        // whatever the GUID.
        if (section.guidAttributes & EFI_GUIDED_SECTION_PROCESSING_REQUIRED) {
          if (SameGuid(section.guid, LzmaSectionGuid)) {
            // The section header gives no decoded length, so 0 is passed and the length comparison
            // is skipped.
            DecodeChildren(section, kLzmaCompressor, 0, info, where, depth,
                           "contents not shown: LZMA decoder not built yet");
          } else {
            section.note = "contents not shown: needs the decoder of its GUID";
          }
        } else {
          section.children = ReadSections(section.body.data(), section.body.size(), info, where, depth + 1);
          section.childrenKnown = true;
        }
        break;
      case EFI_SECTION_VERSION:
        section.buildNumber = Get16(fields);
        section.text = Utf8FromUcs2(section.body.data(), section.body.size());
        break;
      case EFI_SECTION_USER_INTERFACE:
        section.text = Utf8FromUcs2(section.body.data(), section.body.size());
        break;
      case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
        section.guid = GetGuid(fields);
        break;
      case EFI_SECTION_DXE_DEPEX:
      case EFI_SECTION_PEI_DEPEX:
      case EFI_SECTION_MM_DEPEX:
        section.text = DescribeDepex(section.body.data(), section.body.size(), GuidNames());
        break;
      case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
        // The nested reader shares the codecs and the problem list, and its label names the
        // enclosing section. Its own VolumeInfo therefore keeps an empty problems list; everything
        // ends up in the outermost one.
        section.volume = std::make_shared<VolumeInfo>(
            VolumeReader(codecs_, section.body.data(), section.body.size(), "volume in " + where, problems_, depth + 1)
                .Read());
        break;
      default:
        break;
    }
  }

  // Encoded contents: decoded and read as a stream when a decoder is
  // registered, otherwise left out with a note.
  void DecodeChildren(SectionInfo& section, const char* codec, uint32_t expectedLength, VolumeInfo& info,
                      const std::string& where, int depth, const char* missingNote) {
    // A missing decoder is not a defect of the volume, so it leaves a note instead of a problem,
    // and childrenKnown stays false.
    const DecodeFunction* decode = codecs_.FindDecoder(codec);
    if (!decode) {
      section.note = missingNote;
      return;
    }
    // Only the builder's own Error becomes a problem entry; any other exception, such as running
    // out of memory, reaches the caller of ReadVolume.
    try {
      section.decoded = (*decode)(section.body, expectedLength);
    } catch (const Error& error) {
      problems_.push_back(where + ": cannot decode the " + codec + " data: " + error.what());
      return;
    }
    // As with uncompressed sections, a mismatch doesn't stop the read. The body keeps the encoded
    // bytes beside the decoded ones.
    if (expectedLength != 0 && section.decoded.size() != expectedLength) {
      problems_.push_back(where + ": decodes to " + Hex(section.decoded.size()) + " bytes, the header says " +
                          Hex(expectedLength));
    }
    section.children = ReadSections(section.decoded.data(), section.decoded.size(), info, where, depth + 1);
    section.childrenKnown = true;
  }

  const CodecRegistry& codecs_;
  const uint8_t* image_;
  size_t size_;
  std::string label_;
  // Owned by ReadVolume and shared by all nested readers, which keeps the problems in the order
  // they were found.
  std::vector<std::string>& problems_;
  // 0 for the outermost volume; sections of this volume's files start counting from here, so
  // nesting adds up across volumes.
  int depth_;
};

}  // namespace

// The list is created here because the readers only hold a reference to it; it moves into the
// result once the whole tree has been read. Malformed input shows up in info.problems, so callers
// must check that list before relying on the tree.
VolumeInfo ReadVolume(const uint8_t* image, size_t size, const CodecRegistry* codecs) {
  std::vector<std::string> problems;
  VolumeInfo info = VolumeReader(codecs ? *codecs : DefaultCodecs(), image, size, "volume", problems, 0).Read();
  info.problems = std::move(problems);
  return info;
}

}  // namespace fvbuild
