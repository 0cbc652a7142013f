// Volumes built from small manifests, read back both by the builder's reader
// and by the independent raw walk of FvTestSupport.h.
#include <fstream>

#include "Dump.h"
#include "FvTestSupport.h"
#include "pi/FirmwareFile.h"
#include "pi/FirmwareSection.h"
#include "pi/FirmwareVolume.h"

namespace {

using fvtest::Build;
using fvtest::BuildError;
using fvtest::Bytes;
using fvtest::Le;

// Turns manifest text into volume bytes and checks them through three views: the tree that
// ReadVolume parses, the file list that WalkFiles collects, and header fields that Le reads at
// fixed byte offsets. Refusals go through BuildError, whose empty string means the volume was
// built. Expected messages carry manifest line numbers and expected offsets follow from section
// sizes, so editing a manifest moves both. The tests share no changing state and can run in any
// order. This manifest serves the round-trip test, which finds files and sections by their
// position in it.
const char* kDriverManifest = R"(
# A driver with every leaf kind and nested encapsulations.
guid MyProtocol 11111111-2222-3333-4444-555555555555
file-system ffs2
name 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11
erase-polarity 1

file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section depex MyProtocol AND EFI_CPU_ARCH_PROTOCOL_GUID
  section pe32 hex 4d5a 0102
  section ui "Hello"
  section version 258 "1.2"
  section freeform 99999999-2222-3333-4444-555555555555 text "ff"
  section compress none
    section raw text "abc"
    section guid 99999999-2222-3333-4444-555555555555 auth-status-valid
      section te hex 565a 00
    end
  end

file freeform apriori
  section raw guids 3e6c2b1a-0000-4000-8000-000000000001

file application 3e6c2b1a-0000-4000-8000-000000000002
  fixed
  section pe32 text "MZapp"

file raw 3e6c2b1a-0000-4000-8000-000000000003
  data hex 0102030405
)";

// Gives each character a zero high byte and ends with a two-byte terminator, so "Hello" becomes 12
// bytes and an empty string 2. This is right for ASCII text only.
Bytes Utf16(const std::string& text) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

TEST(FvBuild, RoundTripShowsExactlyTheFilesAndSectionsPutIn) {
  Bytes fv = Build(kDriverManifest);
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
  ASSERT_TRUE(volume.problems.empty()) << fvbuild::DumpVolume(volume, {});
  EXPECT_FALSE(volume.ffs3);
  EXPECT_TRUE(volume.checksumOk);
  ASSERT_TRUE(volume.name.has_value());
  EXPECT_EQ(fvbuild::FormatGuid(*volume.name), "7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11");
  ASSERT_EQ(volume.files.size(), 4u);

  const fvbuild::FileInfo& driver = volume.files[0];
  EXPECT_EQ(fvbuild::FormatGuid(driver.name), "3e6c2b1a-0000-4000-8000-000000000001");
  EXPECT_EQ(driver.type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(driver.attributes, FFS_ATTRIB_CHECKSUM);
  EXPECT_EQ(driver.state, 0x07);
  EXPECT_EQ(driver.storedState, 0xF8);  // polarity 1 stores the inverse
  ASSERT_EQ(driver.sections.size(), 6u);
  const auto& s = driver.sections;
  EXPECT_EQ(s[0].type, EFI_SECTION_DXE_DEPEX);
  // MyProtocol is a name local to the manifest and is not stored in the volume, so it reads back
  // as a bare GUID, while the architectural protocol is shown by its name.
  EXPECT_EQ(s[0].text, "11111111-2222-3333-4444-555555555555 AND EFI_CPU_ARCH_PROTOCOL_GUID");
  EXPECT_EQ(s[1].type, EFI_SECTION_PE32);
  EXPECT_EQ(s[1].body, (Bytes{'M', 'Z', 1, 2}));
  EXPECT_EQ(s[2].type, EFI_SECTION_USER_INTERFACE);
  EXPECT_EQ(s[2].body, Utf16("Hello"));
  EXPECT_EQ(s[3].type, EFI_SECTION_VERSION);
  // 258 is 0x0102, whose two bytes differ, so a swapped byte order would show up as 513.
  EXPECT_EQ(s[3].buildNumber, 258);
  EXPECT_EQ(s[3].text, "1.2");
  EXPECT_EQ(s[4].type, EFI_SECTION_FREEFORM_SUBTYPE_GUID);
  EXPECT_EQ(fvbuild::FormatGuid(s[4].guid), "99999999-2222-3333-4444-555555555555");
  // Text goes in as its bare bytes, without the terminator that a ui section gets.
  EXPECT_EQ(s[4].body, (Bytes{'f', 'f'}));
  EXPECT_EQ(s[5].type, EFI_SECTION_COMPRESSION);
  EXPECT_EQ(s[5].compressionType, EFI_NOT_COMPRESSED);
  EXPECT_EQ(s[5].uncompressedLength, s[5].body.size());
  ASSERT_EQ(s[5].children.size(), 2u);
  EXPECT_EQ(s[5].children[0].body, (Bytes{'a', 'b', 'c'}));
  const fvbuild::SectionInfo& guided = s[5].children[1];
  EXPECT_EQ(guided.type, EFI_SECTION_GUID_DEFINED);
  EXPECT_EQ(guided.guidAttributes, EFI_GUIDED_SECTION_AUTH_STATUS_VALID);
  // 4 bytes of common section header, 16 of GUID, 2 of data offset and 2 of attributes make 24.
  EXPECT_EQ(guided.dataOffset, 24);
  ASSERT_EQ(guided.children.size(), 1u);
  EXPECT_EQ(guided.children[0].type, EFI_SECTION_TE);
  EXPECT_EQ(guided.children[0].body, (Bytes{'V', 'Z', 0}));
  // Sections start 4-byte aligned in their stream; the first follows the
  // 3-byte section at offset 0 of the compressed stream after one pad byte.
  for (const auto& section : s) EXPECT_EQ(section.offset % 4, 0u);
  EXPECT_EQ(guided.offset, 8u);

  EXPECT_EQ(volume.files[1].type, EFI_FV_FILETYPE_FREEFORM);
  // The word apriori in the manifest stands in for a file GUID and must resolve to the well-known
  // one of the a priori file.
  EXPECT_EQ(fvbuild::FormatGuid(volume.files[1].name), "fc510ee7-ffdc-11d4-bd41-0080c73c8881");
  ASSERT_EQ(volume.files[1].sections.size(), 1u);
  EXPECT_EQ(volume.files[1].sections[0].body, fvtest::GuidBytes("3e6c2b1a-0000-4000-8000-000000000001"));
  EXPECT_EQ(volume.files[2].attributes, FFS_ATTRIB_FIXED);
  EXPECT_EQ(volume.files[3].type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(volume.files[3].data, (Bytes{1, 2, 3, 4, 5}));
  // The whole file data is the section stream: the last section ends exactly
  // at the file end.
  const auto& last = driver.sections.back();
  // Padding goes between sections but not after the last one; a pad byte there would make the file
  // data longer than this sum.
  EXPECT_EQ(last.offset + last.size, driver.data.size());
}

TEST(FvBuild, EveryChecksumHoldsForBothPolarities) {
  // The three files cover a checksum over section data, a file without the checksum attribute and
  // a checksummed raw file that has no sections.
  for (const char* polarity : {"0", "1"}) {
    std::string manifest = std::string("erase-polarity ") + polarity + "\n" + R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section raw text "checked data"
file driver 3e6c2b1a-0000-4000-8000-000000000002
  section raw text "fixed checksum"
file raw 3e6c2b1a-0000-4000-8000-000000000003
  checksum
  data hex ff00ff00
)";
    Bytes fv = Build(manifest);
    SCOPED_TRACE(polarity);
    fvtest::ExpectChecksumsValid(fv);
    auto files = fvtest::WalkFiles(fv);
    // Exactly three entries also shows that no pad file was put between files that ask for no
    // alignment.
    ASSERT_EQ(files.size(), 3u);
    uint8_t erased = polarity[0] == '1' ? 0xFF : 0x00;
    // The logical state is 0x07 either way. With polarity 1 the erased bits are ones, so the
    // stored byte is the complement, 0xF8.
    for (const auto& f : files) EXPECT_EQ(f.state, polarity[0] == '1' ? 0xF8 : 0x07);
    // Offset 44 of the volume header holds the attributes, where the polarity bit must agree with
    // the state bytes and the fill.
    EXPECT_EQ((Le(fv, 44, 4) & EFI_FVB2_ERASE_POLARITY) != 0, polarity[0] == '1');
    // Free space after the last file and the padding up to it hold the erased value.
    size_t end = files.back().offset + files.back().size;
    for (size_t i = end; i < fv.size(); ++i) ASSERT_EQ(fv[i], erased) << i;
    // The reader agrees: no problems, free space right after the last file.
    fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
    EXPECT_TRUE(volume.problems.empty()) << fvbuild::DumpVolume(volume, {});
    // Rounds up to the next multiple of 8, where a further file could start. Here the files start
    // at 72, 112 and 160, the last ends at 188, and free space begins at 192.
    EXPECT_EQ(volume.freeSpaceAt, (end + 7) & ~size_t{7});
  }
}

TEST(FvBuild, HeadersThatNeverBecameValidAreWrittenAlone) {
  // Readers step over such a header without trusting its size, so the next
  // file must follow the header directly.
  for (const char* state : {"under-construction", "header-invalid"}) {
    Bytes fv = Build(std::string("file driver 3e6c2b1a-0000-4000-8000-000000000001\n  state ") + state +
                     "\n  section raw text \"abandoned\"\n"
                     "file driver 3e6c2b1a-0000-4000-8000-000000000002\n  section raw text \"next\"\n");
    fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
    ASSERT_EQ(volume.files.size(), 2u) << state;
    EXPECT_EQ(volume.files[1].offset, volume.files[0].offset + 24) << state;
    // 24 bytes of file header, 4 of section header and the 9 letters of "abandoned" make 37,
    // though 24 are present. A reader that trusted 37 would go on at the rounded-up 40 and miss
    // the second file.
    EXPECT_EQ(volume.files[0].size, 24u + 13) << "the header keeps the size it was written with";
    EXPECT_TRUE(volume.files[0].sections.empty());
    ASSERT_EQ(volume.files[1].sections.size(), 1u);
    EXPECT_TRUE(volume.problems.empty()) << fvbuild::DumpVolume(volume, {});
    EXPECT_NE(fvbuild::DumpVolume(volume, {}).find("header only: readers step over these 0x18 bytes"),
              std::string::npos);
  }
}

TEST(FvBuild, FileStatesFollowThePolarity) {
  // State bits pile up: a file keeps the bits of the steps it went through. So 0x0F is the valid
  // state 0x07 plus the update mark 0x08, deleted adds 0x10 to that, and header-invalid is 0x20 on
  // top of the two header bits 0x03.
  struct Case {
    const char* state;
    uint8_t logical;
  } cases[] = {{"valid", 0x07},
               {"deleted", 0x1F},
               {"header-only", 0x03},
               {"under-construction", 0x01},
               {"marked-for-update", 0x0F},
               {"header-invalid", 0x23}};
  for (const Case& c : cases) {
    Bytes fv = Build(std::string("file driver 3e6c2b1a-0000-4000-8000-000000000001\n  state ") + c.state +
                     "\n  section raw text \"x\"\n");
    auto files = fvtest::WalkFiles(fv);
    ASSERT_EQ(files.size(), 1u);
    // The complement is computed as an int, so without the cast 0x07 would give 0xFFFFFFF8 and not
    // the stored byte 0xF8.
    EXPECT_EQ(files[0].state, static_cast<uint8_t>(~c.logical)) << c.state;  // default polarity 1
    // The state byte is not part of the header checksum, so the checksum has to hold in whichever
    // state the file was left.
    fvtest::ExpectChecksumsValid(fv);
  }
}

TEST(FvBuild, AlignmentIsHonouredWithPadFiles) {
  Bytes fv = Build(R"(
erase-polarity 0
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "first"
file driver 3e6c2b1a-0000-4000-8000-000000000002
  alignment 4K
  section pe32 text "MZ aligned image"
file driver 3e6c2b1a-0000-4000-8000-000000000003
  alignment 32
  section raw text "rounded up to 128"
file driver 3e6c2b1a-0000-4000-8000-000000000004
  alignment 128K
  section raw text "second alignment table"
)");
  fvtest::ExpectChecksumsValid(fv);
  auto files = fvtest::WalkFiles(fv);
  std::vector<fvtest::RawFile> real;
  // Pad files appear in the walk like other files. They are checked and set aside here, so that
  // the indices of real match the order in the manifest.
  for (const auto& f : files) {
    if (f.type == EFI_FV_FILETYPE_FFS_PAD) {
      EXPECT_EQ(f.attributes, 0);
      // A pad file needs a whole 24-byte header, so a smaller gap cannot be filled by one.
      EXPECT_GE(f.size, 24u);
      for (size_t i = f.offset + 24; i < f.offset + f.size; ++i) ASSERT_EQ(fv[i], 0x00) << "pad data is erased";
    } else {
      real.push_back(f);
    }
  }
  ASSERT_EQ(real.size(), 4u);
  EXPECT_GT(files.size(), real.size()) << "pad files expected";
  // Alignment is asked for the file's data, not its header, so the header starts 24 bytes before
  // the 4K boundary.
  EXPECT_EQ((real[1].offset + 24) % 0x1000, 0u);
  // The attribute holds a table index in bits 3 to 5, not the alignment itself. 4K is index 5,
  // stored as 5 << 3 = 0x28.
  EXPECT_EQ(real[1].attributes & FFS_ATTRIB_DATA_ALIGNMENT, 5u << 3);
  EXPECT_EQ((real[2].offset + 24) % 128, 0u);
  // The table has no entry for 32, as it goes from 16 straight to 128. The builder takes the next
  // larger one, index 2.
  EXPECT_EQ(real[2].attributes & FFS_ATTRIB_DATA_ALIGNMENT, 2u << 3);
  EXPECT_EQ((real[3].offset + 24) % 0x20000, 0u);
  // 128K is index 0 of the second table, so the extra attribute bit is set while the three index
  // bits stay 0.
  EXPECT_EQ(real[3].attributes & (FFS_ATTRIB_DATA_ALIGNMENT | FFS_ATTRIB_DATA_ALIGNMENT_2),
            FFS_ATTRIB_DATA_ALIGNMENT_2 | 0u);
  // The volume asks for the largest file alignment.
  EXPECT_EQ(EfiFvb2AlignmentLog2(Le(fv, 44, 4)), 17u);
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
  EXPECT_TRUE(volume.problems.empty()) << fvbuild::DumpVolume(volume, {});
  // The 128K file is the last in the manifest and nothing is padded after it, so it is the last
  // entry here too.
  EXPECT_EQ(volume.files[volume.files.size() - 1].alignment, 0x20000u);
}

TEST(FvBuild, VolumeHeaderFieldsAndBlockMap) {
  Bytes fv = Build(R"(
file-system ffs3
name 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11
used-size
erase-polarity 0
alignment 64K
weak-alignment
attributes read-enabled-cap read-status
block 2 0x1000
block 1 0x2000
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "x"
)");
  // The block runs alone set the volume size: 2 * 0x1000 + 1 * 0x2000 = 0x4000.
  ASSERT_EQ(fv.size(), 0x4000u);
  EXPECT_EQ(Le(fv, 32, 4), 0x4000u);
  EXPECT_EQ(Le(fv, 40, 4), 0x4856465Fu);  // _FVH
  // The alignment is stored as a power of two from bit 16 up: 64K is 2^16, hence 16 << 16.
  // Comparing the whole field also proves that the polarity bit is clear.
  EXPECT_EQ(Le(fv, 44, 4), EFI_FVB2_READ_ENABLED_CAP | EFI_FVB2_READ_STATUS | EFI_FVB2_WEAK_ALIGNMENT | (16u << 16));
  // The fixed part of the header is 56 bytes and a block map entry is 8, which puts the end of the
  // header at 80.
  EXPECT_EQ(Le(fv, 48, 2), 56u + 3 * 8);  // two runs and the terminator
  EXPECT_EQ(fv[55], 2);                   // revision
  EXPECT_EQ(Le(fv, 56, 4), 2u);
  EXPECT_EQ(Le(fv, 60, 4), 0x1000u);
  EXPECT_EQ(Le(fv, 64, 4), 1u);
  EXPECT_EQ(Le(fv, 68, 4), 0x2000u);
  EXPECT_EQ(Le(fv, 72, 4), 0u);
  EXPECT_EQ(Le(fv, 76, 4), 0u);
  EXPECT_EQ(Le(fv, 52, 2), 80u);  // extended header right after the header
  EXPECT_EQ(Bytes(fv.begin() + 16, fv.begin() + 32), fvtest::GuidBytes("5473c07a-3dcb-4dca-bd6f-1e9689e7349a"));
  // 16 bytes of name and 4 of size field make 20, and the used-size entry adds 8: a 4-byte entry
  // header and a 4-byte value.
  EXPECT_EQ(Le(fv, 80 + 16, 4), 28u);  // FvName + used-size entry
  EXPECT_EQ(Le(fv, 80 + 20, 2), 8u);
  EXPECT_EQ(Le(fv, 80 + 22, 2), EFI_FV_EXT_TYPE_USED_SIZE_TYPE);
  auto files = fvtest::WalkFiles(fv);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].offset, 112u);  // 80 + 28 rounded up to 8
  // The used size runs from the volume start to the end of the last file, without the padding
  // after it: 112 + 24 + 4 + 1 = 141.
  EXPECT_EQ(Le(fv, 80 + 24, 4), files[0].offset + files[0].size);
  fvtest::ExpectChecksumsValid(fv);
}

TEST(FvBuild, Ffs3LargeFileUsesTheLargeHeader) {
  // 17 MiB of generated content; fill keeps the manifest tiny.
  Bytes fv = Build(R"(
file-system ffs3
block-size 64K
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section raw fill 0xA5 17M
file raw 3e6c2b1a-0000-4000-8000-000000000002
  data fill 0x5A 0x1000000
file driver 3e6c2b1a-0000-4000-8000-000000000003
  large
  section raw text "small but forced large"
)");
  auto files = fvtest::WalkFiles(fv);
  ASSERT_EQ(files.size(), 3u);
  // The three files get the large header for different reasons: a section above 16 MiB, raw data
  // of exactly 16 MiB, and the large keyword on a tiny file. It is the 24-byte header plus an
  // 8-byte size.
  for (const auto& f : files) {
    EXPECT_EQ(f.headerSize, 32u);
    EXPECT_TRUE(f.attributes & FFS_ATTRIB_LARGE_FILE);
    EXPECT_EQ(Le(fv, f.offset + 20, 3), 0u) << "Size is 0 in the large header";
  }
  // A section of 16 MiB or more uses the extended-size section header.
  size_t data = files[0].offset + 32;
  // All ones in the 24-bit size field says that the real size is in the 32-bit field after the
  // common header, which makes the section header 8 bytes long.
  EXPECT_EQ(Le(fv, data, 3), 0xFFFFFFu);
  EXPECT_EQ(Le(fv, data + 4, 4), 8u + 17 * 1024 * 1024);
  EXPECT_EQ(files[0].size, 32u + 8 + 17 * 1024 * 1024);
  // Raw data has no section header, so only the 32-byte file header is added.
  EXPECT_EQ(files[1].size, 32u + 0x1000000);
  fvtest::ExpectChecksumsValid(fv);
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
  EXPECT_TRUE(volume.problems.empty());
  ASSERT_EQ(volume.files[0].sections.size(), 1u);
  EXPECT_TRUE(volume.files[0].sections[0].extended);
  EXPECT_EQ(volume.files[0].sections[0].body.size(), 17u * 1024 * 1024);
}

TEST(FvBuild, Ffs2RefusesWhatNeedsLargeHeaders) {
  // The sizes sit right on the limits. 0xFFFFE8 bytes plus the 24-byte file header is 0x1000000,
  // one more than 24 bits hold. 0xFFFFFB plus the 4-byte section header is 0xFFFFFF, which would
  // fit but is the mark of the extended-size header.
  struct Case {
    const char* manifest;
    const char* expected;
  } cases[] = {
      {"file raw 3e6c2b1a-0000-4000-8000-000000000001\n  data fill 0 0xFFFFE8\n",
       "test.fvm:1: file 3e6c2b1a-0000-4000-8000-000000000001 is 0x1000000 bytes; files of 16 MiB or more need the "
       "large-file header, which only FFS3 volumes have; set `file-system ffs3`"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  large\n  section raw text \"x\"\n",
       "test.fvm:1: file 3e6c2b1a-0000-4000-8000-000000000001 is"},
      {"file-system ffs2\nfile freeform 3e6c2b1a-0000-4000-8000-000000000001\n  section raw fill 0 0xFFFFFB\n",
       "test.fvm:3: the leaf section is 0xffffff bytes; sections of 16 MiB or more need the extended-size header"},
  };
  for (const Case& c : cases)
    EXPECT_NE(BuildError(c.manifest).find(c.expected), std::string::npos) << BuildError(c.manifest);
  // Just below the limits both still build in FFS2.
  EXPECT_EQ(BuildError("file raw 3e6c2b1a-0000-4000-8000-000000000001\n  data fill 0 0xFFFFE7\n"), "");
  // Here the section is 0xFFFFE3 bytes and the file 0xFFFFFB. With a section inside, the file's
  // own limit is reached before the section's. The raw file above comes to 0xFFFFFF, the largest
  // size a 24-bit field can hold.
  EXPECT_EQ(BuildError("file freeform 3e6c2b1a-0000-4000-8000-000000000001\n  section raw fill 0 0xFFFFDF\n"), "");
}

TEST(FvBuild, NestedVolumeImageIsAVolumeOfItsOwn) {
  Bytes fv = Build(R"(
file fv-image 3e6c2b1a-0000-4000-8000-000000000001
  section fv-image
    file-system ffs3
    erase-polarity 0
    name 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11
    file driver 3e6c2b1a-0000-4000-8000-000000000002
      section depex TRUE
      section pe32 text "MZ inner"
  end
file driver 3e6c2b1a-0000-4000-8000-000000000003
  section pe32 text "MZ outer"
)");
  fvbuild::VolumeInfo outer = fvbuild::ReadVolume(fv.data(), fv.size());
  ASSERT_TRUE(outer.problems.empty()) << fvbuild::DumpVolume(outer, {});
  ASSERT_EQ(outer.files.size(), 2u);
  // A header-only raw section in front puts the volume on an 8-byte boundary.
  ASSERT_EQ(outer.files[0].sections.size(), 2u);
  EXPECT_EQ(outer.files[0].sections[0].type, EFI_SECTION_RAW);
  EXPECT_EQ(outer.files[0].sections[0].size, 4u);
  const auto& image = outer.files[0].sections[1];
  EXPECT_EQ(image.type, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
  // Files start on multiples of 8 and their header is 24 bytes, so the filler's 4 bytes and the
  // image's 4-byte section header bring the volume to 32. Without the filler it would start at 28.
  EXPECT_EQ((outer.files[0].offset + outer.files[0].headerSize + image.offset + image.headerSize) % 8, 0u);
  ASSERT_TRUE(image.volume);
  EXPECT_TRUE(image.volume->ffs3);
  // The inner volume sets polarity 0 while the outer one keeps the default 1, so settings do not
  // leak between the two.
  EXPECT_EQ(image.volume->attributes & EFI_FVB2_ERASE_POLARITY, 0u);
  ASSERT_EQ(image.volume->files.size(), 1u);
  EXPECT_EQ(image.volume->files[0].sections[0].text, "TRUE");
  // The section body is a complete volume, so the raw walk can take it as it is.
  fvtest::ExpectChecksumsValid(image.body);
}

TEST(FvBuild, CompressorsPlugInThroughTheCodecRegistry) {
  const char* manifest = R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section compress standard
    section pe32 text "MZ"
  end
file driver 3e6c2b1a-0000-4000-8000-000000000002
  section lzma
    section pe32 text "MZ"
  end
)";
  // A registry without the codec: a clear error naming the line.
  fvbuild::CodecRegistry none;
  // Does the work of BuildError but with the empty registry passed in. It returns the message, or
  // an empty string if the build goes through.
  auto errorWith = [&none](const std::string& text) -> std::string {
    try {
      fvbuild::BuildVolume(fvbuild::ParseManifest(text, "test.fvm", ".").volume, {&none});
    } catch (const fvbuild::Error& error) {
      return error.what();
    }
    return "";
  };
  std::string error = errorWith(manifest);
  EXPECT_NE(error.find("test.fvm:3: compress standard section: compressor not built yet"), std::string::npos) << error;
  EXPECT_NE(errorWith("file driver 3e6c2b1a-0000-4000-8000-000000000001\n section lzma\n section raw text \"x\"\n end\n")
                .find("test.fvm:2: lzma section: compressor not built yet"),
            std::string::npos);

  // A registered encoder is used for the section data; the header keeps the
  // length of the stream it was given.
  fvbuild::CodecRegistry encoders;
  std::vector<Bytes> seen;
  // Reversing keeps the length, visibly changes the bytes and undoes itself, so the same operation
  // can act as the decoder later. The lambda refers to seen, which must outlive the registry's use
  // of it.
  auto reverse = [&seen](const Bytes& in) {
    seen.push_back(in);
    return Bytes(in.rbegin(), in.rend());
  };
  encoders.RegisterEncoder(fvbuild::kStandardCompressor, reverse);
  encoders.RegisterEncoder(fvbuild::kLzmaCompressor, reverse);
  fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "test.fvm", ".");
  Bytes fv = fvbuild::BuildVolume(parsed.volume, {&encoders});
  ASSERT_EQ(seen.size(), 2u);
  // The encoder gets the finished inner section stream: a 24-bit size of 6, the PE32 type 0x10 and
  // the two body bytes.
  EXPECT_EQ(seen[0], (Bytes{6, 0, 0, 0x10, 'M', 'Z'}));
  // Reading with the empty registry leaves the encoded bytes as they are stored, so they can be
  // compared directly.
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size(), &none);
  ASSERT_EQ(volume.files.size(), 2u);
  const auto& compressed = volume.files[0].sections[0];
  EXPECT_EQ(compressed.compressionType, EFI_STANDARD_COMPRESSION);
  EXPECT_EQ(compressed.uncompressedLength, 6u);
  EXPECT_EQ(compressed.body, (Bytes{'Z', 'M', 0x10, 0, 0, 6}));
  EXPECT_NE(compressed.note.find("decompressor not built yet"), std::string::npos);
  const auto& lzma = volume.files[1].sections[0];
  EXPECT_EQ(lzma.type, EFI_SECTION_GUID_DEFINED);
  EXPECT_EQ(fvbuild::FormatGuid(lzma.guid), "ee4e5898-3914-4259-9d6e-dc7bd79403cf");
  EXPECT_EQ(lzma.guidAttributes, EFI_GUIDED_SECTION_PROCESSING_REQUIRED);
  EXPECT_EQ(lzma.body, (Bytes{'Z', 'M', 0x10, 0, 0, 6}));
  // Tells contents that could not be decoded apart from a section that has no children.
  EXPECT_FALSE(lzma.childrenKnown);

  // With decoders registered, the reader shows what is inside.
  std::vector<uint32_t> lengths;
  // Records the length it is handed, which must be the uncompressed length from the section header
  // and not the size of the encoded data.
  encoders.RegisterDecoder(fvbuild::kStandardCompressor, [&lengths](const Bytes& in, uint32_t length) {
    lengths.push_back(length);
    return Bytes(in.rbegin(), in.rend());
  });
  // Fails on purpose: the reader has to catch the error and list it as a problem, not pass it on
  // to its caller.
  encoders.RegisterDecoder(fvbuild::kLzmaCompressor,
                           [](const Bytes&, uint32_t) -> Bytes { throw fvbuild::Error("bad LZMA properties"); });
  volume = fvbuild::ReadVolume(fv.data(), fv.size(), &encoders);
  // One entry, since the lzma decoder throws without recording a length.
  EXPECT_EQ(lengths, std::vector<uint32_t>{6});
  const auto& decoded = volume.files[0].sections[0];
  ASSERT_TRUE(decoded.childrenKnown);
  ASSERT_EQ(decoded.children.size(), 1u);
  EXPECT_EQ(decoded.children[0].type, EFI_SECTION_PE32);
  EXPECT_EQ(decoded.children[0].body, (Bytes{'M', 'Z'}));
  // The failed lzma section is the one problem reported, and the other file is still decoded.
  ASSERT_EQ(volume.problems.size(), 1u);
  EXPECT_NE(volume.problems[0].find("cannot decode the lzma data: bad LZMA properties"), std::string::npos);
}

TEST(FvBuild, LayoutErrorsSayWhatToChange) {
  // The first size adds up as 72 bytes of volume header, 24 of file header and 8K of data: 0x48 +
  // 0x18 + 0x2000 = 0x2060. In the second, 6K is one and a half blocks of 0x1000.
  struct Case {
    const char* manifest;
    const char* expected;
  } cases[] = {
      {"erase-polarity 0\nsize 4K\nfile raw 3e6c2b1a-0000-4000-8000-000000000001\n  data fill 0 8K\n",
       "test.fvm:2: the files need 0x2060 bytes but the volume is 0x1000 bytes; raise `size`"},
      {"size 6K\n", "test.fvm:1: volume size 0x1800 is not a multiple of the block size 0x1000"},
      {"alignment 16\nfile driver 3e6c2b1a-0000-4000-8000-000000000001\n  alignment 4K\n  section raw text \"x\"\n",
       "test.fvm:1: volume alignment 0x10 is below the alignment 0x1000 a file asks for"},
      {"file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw text \"a\"\n"
       "file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section raw text \"b\"\n",
       "test.fvm:3: file name 3e6c2b1a-0000-4000-8000-000000000001 is already used by the file on line 1"},
      {"used-size\n", "test.fvm: `used-size` needs an extended header; give the volume a `name`"},
      {"size 8K\nblock 2 0x1000\n", "test.fvm:2: both `block` runs and `size` are given; keep one of them"},
      {"block 0 0x1000\n", "a block run needs a count and a length above 0"},
  };
  for (const Case& c : cases) {
    std::string error = BuildError(c.manifest);
    // Looks for the expected text anywhere in the message, so a case may leave out the position,
    // as the last one does.
    EXPECT_NE(error.find(c.expected), std::string::npos) << c.manifest << "\n-> " << error;
  }
  // Weak alignment lets the volume ask for less than its files.
  EXPECT_EQ(BuildError("alignment 16\nweak-alignment\nfile driver 3e6c2b1a-0000-4000-8000-000000000001\n"
                       "  alignment 4K\n  section raw text \"x\"\n"),
            "");
}

}  // namespace
