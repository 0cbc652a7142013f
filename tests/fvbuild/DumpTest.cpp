// The dumper on good, corrupted and truncated volumes, and the command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/TestBoot.h"
#include "Codecs.h"
#include "Dump.h"
#include "FvTestSupport.h"

namespace {

using fvtest::Build;
using fvtest::Bytes;

// The tests build a manifest in memory, read the bytes back and search the dumped text, often
// after changing chosen bytes. This manifest is shared by most of them, and its layout is pinned
// by offsets in their expectations, so changing a section means recomputing those. The first file
// starts at 0x48, right after the volume header, and ends at 0xb2; alignment to 8 puts the second
// at 0xb8. Only the first file asks for a data checksum, so only there can a changed data byte be
// caught by one.
const char* kTwoDrivers = R"(
erase-polarity 1
file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section depex EFI_CPU_ARCH_PROTOCOL_GUID AND NOT EFI_BDS_ARCH_PROTOCOL_GUID
  section pe32 text "MZ one"
  section ui "Driver One"
file driver 3e6c2b1a-0000-4000-8000-000000000002
  section pe32 text "MZ two"
)";

std::string Dump(const Bytes& fv) {
  return fvbuild::DumpVolume(fvbuild::ReadVolume(fv.data(), fv.size()), fvbuild::GuidNames());
}

// The sizes can be checked by hand. The depex section has a 4-byte header, two pushes of 17 bytes,
// and NOT, AND and END, which makes 41 or 0x29 bytes. The ui section has 4 bytes of header and 11
// two-byte characters with the terminator, which makes 0x1a.
TEST(FvDump, PrintsTheTree) {
  std::string text = Dump(Build(kTwoDrivers));
  for (const char* expected : {
           "volume FFS2, 0x1000 bytes, header 0x48 bytes, checksum",
           "erase-polarity alignment 0x8",
           "blocks 1x0x1000",
           "file 0x48 driver 3e6c2b1a-0000-4000-8000-000000000001",
           "state valid",
           "checksum alignment 0x1; header checksum ok, data checksum ok",
           "section 0x0 depex, 0x29 bytes: EFI_CPU_ARCH_PROTOCOL_GUID AND NOT EFI_BDS_ARCH_PROTOCOL_GUID",
           "section 0x38 ui, 0x1a bytes: \"Driver One\"",
           "file 0xb8 driver 3e6c2b1a-0000-4000-8000-000000000002",
           "free space 0xe0..0x1000",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // The word appears in the dump when the reader found something wrong, so its absence shows that
  // a good volume raises no false alarm.
  EXPECT_EQ(text.find("problems"), std::string::npos) << text;
}

TEST(FvDump, ReportsCorruptionClearly) {
  Bytes good = Build(kTwoDrivers);
  auto files = fvtest::WalkFiles(good);
  // The cases below index both files, so the test has to stop here if the walk finds another
  // number.
  ASSERT_EQ(files.size(), 2u);
  // Each case damages one byte of a fresh copy. Byte 3 of a file name is the top byte of the first
  // GUID field, stored little-endian, so 0x3e becomes 0x3f and the message shows the name as
  // 3f6c2b1a. Data byte 40 lies 16 bytes past the 24-byte file header, inside the depex section.
  // For the volume, byte 44 is changed, but the message points to the checksum field at 0x32.
  struct Case {
    const char* what;
    size_t offset;
    std::string expected;
  } cases[] = {
      {"file name byte", files[1].offset + 3,
       "file 3f6c2b1a-0000-4000-8000-000000000002 at 0xb8: header checksum wrong"},
      {"file data byte", files[0].offset + 40, "data checksum is"},
      {"volume header byte", 44, "volume, offset 0x32: header checksum wrong"},
      {"file state", files[1].offset + 23, "is not a valid file state"},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    // The state byte gets all its bits flipped, because its meaning comes from the highest set bit
    // after the erase polarity is applied; changing only the lowest bit could leave that the same.
    // The std::string makes this a comparison of text, not of pointers.
    bad[c.offset] ^= c.what == std::string("file state") ? 0xFF : 0x01;
    fvbuild::VolumeInfo volume = fvbuild::ReadVolume(bad.data(), bad.size());
    std::string text = fvbuild::DumpVolume(volume, fvbuild::GuidNames());
    EXPECT_FALSE(volume.problems.empty()) << c.what;
    EXPECT_NE(text.find("problems: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.what << "\n" << text;
  }
  // The header checksum case in full: which file, what is wrong, what to do.
  Bytes bad = good;
  // The bit was clear before, so the byte grows by 4 and the header sum goes from 0 to the 0x4
  // named in the message.
  bad[files[1].offset + 19] ^= 0x04;  // attributes: FIXED flipped
  std::string text = Dump(bad);
  EXPECT_NE(text.find("file 3e6c2b1a-0000-4000-8000-000000000002 at 0xb8: header checksum wrong (the header sums to "
                      "0x4 instead of 0, State and file checksum not counted); the header was changed after the "
                      "volume was built; rebuild the volume"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("header checksum WRONG"), std::string::npos) << text;
}

TEST(FvDump, StopsAtBrokenSizesAndTruncation) {
  Bytes good = Build(kTwoDrivers);
  auto files = fvtest::WalkFiles(good);
  Bytes bad = good;
  // Byte 22 is the top byte of the 24-bit size, so 0x22 becomes 0x7F0022, far beyond the
  // 0x1000-byte volume.
  bad[files[1].offset + 22] = 0x7F;  // Size beyond the volume
  EXPECT_NE(Dump(bad).find("runs past the volume end"), std::string::npos);
  // The files end below 0xe0, so this cut removes only free space; the reader has to notice it
  // from the length in the volume header.
  Bytes truncated(good.begin(), good.begin() + 0x800);
  EXPECT_NE(Dump(truncated).find("is more than the 0x800 bytes available"), std::string::npos);
  // 128 bytes are more than the 0x48-byte header of the other volumes, so the missing signature is
  // what gets reported, not a lack of data.
  Bytes notVolume(128, 0);
  EXPECT_NE(Dump(notVolume).find("no _FVH signature"), std::string::npos);
}

// The fill of 0xFFFFFC bytes plus a 4-byte section header makes 0x1000000, one more than a 24-bit
// size can hold. That forces the extended size in the section and the large form of the file.
TEST(FvDump, FlagsWhatFfs2ReadersWouldSkip) {
  // An FFS3 volume relabelled as FFS2 (header checksum repaired): the large
  // file and the extended-size section are reported, not silently shown.
  Bytes fv = Build(R"(
file-system ffs3
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  large
  section raw fill 0x11 0xFFFFFC
)");
  const Bytes ffs2 = fvtest::GuidBytes("8c8ce578-8a3d-4f1c-9935-896185c32dd3");
  std::copy(ffs2.begin(), ffs2.end(), fv.begin() + 16);
  // The checksum field must be zero while the words are added up, or its old value would go into
  // the new one.
  fv[50] = fv[51] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i < 72; i += 2) sum = static_cast<uint16_t>(sum + fvtest::Le(fv, i, 2));
  // The negated sum brings the total of all 36 header words back to 0 modulo 0x10000. A sum of
  // 0x1234 gives 0xEDCC, stored as CC and then ED.
  fv[50] = static_cast<uint8_t>(-sum);
  fv[51] = static_cast<uint8_t>((-sum) >> 8);
  std::string text = Dump(fv);
  EXPECT_NE(text.find("volume FFS2"), std::string::npos) << text;
  EXPECT_NE(text.find("checksum ok"), std::string::npos) << text;
  EXPECT_NE(text.find("a large file in an FFS2 volume; readers skip it"), std::string::npos) << text;
  EXPECT_NE(text.find("extended-size section in an FFS2 volume"), std::string::npos) << text;
}

// The built-in codecs: both kinds of packed sections are built for real
// and dump shows what is inside; a damaged stream is named as a problem.
TEST(FvDump, ShowsTheContentsOfCompressedAndLzmaSections) {
  // Mostly one letter, so it compresses well, with every ninth character changed so that the data
  // is not a single run. Letters alone also need no escaping inside the quoted manifest text.
  std::string body(5000, 'z');
  for (size_t i = 0; i < body.size(); i += 9) body[i] = static_cast<char>('a' + i % 26);
  // The raw string is closed after MZ to splice in the body and then reopened. The MZ prefix is
  // required, since the builder refuses pe32 data without it.
  const std::string manifest = R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section compress standard
    section depex TRUE
    section lzma
      section pe32 text "MZ)" + body + R"("
      section ui "Packed driver"
    end
  end
)";
  Bytes fv = Build(manifest);
  fvbuild::VolumeInfo volume = fvbuild::ReadVolume(fv.data(), fv.size());
  ASSERT_TRUE(volume.problems.empty()) << fvbuild::DumpVolume(volume, {});
  // This reference and lzma below point into volume, so volume must stay unchanged until the last
  // comparison; the damaged bytes are read into a separate object.
  const auto& compressed = volume.files.at(0).sections.at(0);
  EXPECT_EQ(compressed.compressionType, 1) << "EFI_STANDARD_COMPRESSION";
  EXPECT_LT(compressed.body.size(), body.size() / 2) << "the stored data is compressed";
  ASSERT_TRUE(compressed.childrenKnown);
  ASSERT_EQ(compressed.children.size(), 2u);
  const auto& lzma = compressed.children[1];
  ASSERT_TRUE(lzma.childrenKnown);
  ASSERT_EQ(lzma.children.size(), 2u);
  const std::string image = "MZ" + body;
  // The image has passed through both codecs, LZMA inside standard compression, and must come back
  // byte for byte.
  EXPECT_EQ(lzma.children[0].body, Bytes(image.begin(), image.end()));
  std::string text = Dump(fv);
  EXPECT_NE(text.find("\"Packed driver\""), std::string::npos) << text;
  EXPECT_NE(text.find("depex, 0x6 bytes: TRUE"), std::string::npos) << text;

  // Damage inside the compressed data: a problem, not a crash.
  const auto& file = volume.files.at(0);
  // Skips the file header and the section header, then goes 40 bytes into the stored data, past
  // the two 4-byte sizes at its start.
  fv[file.offset + file.headerSize + compressed.headerSize + 40] ^= 0xFF;
  fvbuild::VolumeInfo damaged = fvbuild::ReadVolume(fv.data(), fv.size());
  bool named = false;
  for (const std::string& problem : damaged.problems) named |= problem.find("cannot decode") != std::string::npos ||
                                                            problem.find("decodes to") != std::string::npos;
  // A flipped byte may still decode without an error, so differing contents are accepted as well
  // as a named problem. The order of the tests matters: children[1] is reached only once there are
  // known to be two children, and its own first child only after its count is checked.
  bool changed = !damaged.files.at(0).sections.at(0).childrenKnown ||
                 damaged.files.at(0).sections.at(0).children.size() != 2 ||
                 damaged.files.at(0).sections.at(0).children[1].children.size() != 2 ||
                 damaged.files.at(0).sections.at(0).children[1].children[0].body != lzma.children[0].body;
  EXPECT_TRUE(named || changed) << fvbuild::DumpVolume(damaged, {});
}

// A header that claims a huge decoded size is refused before anything is
// allocated for it (a damaged volume made dump ask for 3.7 GB).
TEST(FvDump, DecodersRefuseHugeSizeClaimsBeforeAllocating) {
  fvbuild::CodecRegistry codecs;
  fvbuild::RegisterBuiltInCodecs(codecs);
  // LZMA: properties 0x5D, a 64 KiB dictionary, then the 64-bit output size.
  Bytes lzma = {0x5D, 0x00, 0x00, 0x01, 0x00};
  // Writes the claimed size low byte first: 00 00 FF DE and four zeros, about 3.7 GB.
  for (int i = 0; i < 8; ++i) lzma.push_back(static_cast<uint8_t>(0xDEFF0000ull >> (8 * i)));
  lzma.resize(64, 0);
  // The UEFI format: compressed size, then the original size.
  Bytes standard = {0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0};
  // 0x38 is the 8 bytes of sizes plus the 0x30 bytes of claimed compressed data, so that first
  // size is consistent and only the original size, 0xC0000000, is out of bounds.
  standard.resize(0x38, 0);
  const struct {
    const char* codec;
    Bytes data;
  } cases[] = {{fvbuild::kLzmaCompressor, lzma}, {fvbuild::kStandardCompressor, standard}};
  for (const auto& c : cases) {
    const fvbuild::DecodeFunction* decode = codecs.FindDecoder(c.codec);
    ASSERT_NE(decode, nullptr) << c.codec;
    try {
      (void)(*decode)(c.data, 0);
      ADD_FAILURE() << c.codec << ": a claim of over 3 GiB was decoded";
    } catch (const fvbuild::Error& error) {
      EXPECT_NE(std::string(error.what()).find("more than the 256 MiB"), std::string::npos) << c.codec << ": " << error.what();
    }
  }
}

// The last byte lies in the free space 0xe0..0x1000, far from the files, so the reader has to scan
// to the very end to find it.
TEST(FvDump, NoticesDataInFreeSpace) {
  Bytes fv = Build(kTwoDrivers);
  fv[fv.size() - 1] = 0x00;  // polarity 1: free space must read 0xFF
  EXPECT_NE(Dump(fv).find("holds a non-erased byte"), std::string::npos);
}

std::string Tool() {
  return FW_TOOL_PATH;
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the real executable through the shell. The steps share the same manifest, volume and log
// paths, and each redirect overwrites the log, so it must be read before the next command.
TEST(FvTool, BuildsAndDumpsFromTheCommandLine) {
  std::string dir = PrivateTempDir();
  std::string manifest = dir + "/cli.fvm";
  {
    // The inner scope closes the stream, which flushes the manifest to disk before the tool opens
    // it.
    std::ofstream out(manifest);
    out << kTwoDrivers;
  }
  std::string volume = dir + "/cli.fv", log = dir + "/cli.txt";
  ASSERT_EQ(std::system((Tool() + " build " + manifest + " -o " + volume + " 2>" + log).c_str()), 0) << ReadAll(log);
  std::ifstream in(volume, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  Bytes built((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(built, Build(kTwoDrivers));
  ASSERT_EQ(std::system((Tool() + " dump " + volume + " >" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("\"Driver One\""), std::string::npos);
  ASSERT_EQ(std::system((Tool() + " --help >" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("section depex EXPRESSION"), std::string::npos);
  // The expression arrives as separate arguments. TRUE is pushed first, then negated, then ended,
  // hence 06 05 08.
  ASSERT_EQ(std::system((Tool() + " depex NOT TRUE >" + log).c_str()), 0);
  EXPECT_EQ(ReadAll(log), "06 05 08\n");

  // Failures: non-zero exit and the manifest line on stderr.
  {
    std::ofstream out(manifest);
    out << "file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section lzma\n    section pe32 text \"x\"\n  end\n";
  }
  EXPECT_NE(std::system((Tool() + " build " + manifest + " -o " + volume + " 2>" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("cli.fvm:3: the pe32 data does not start with the MZ signature"), std::string::npos)
      << ReadAll(log);
  // Changes the top byte of the first GUID field in the first file's name, which breaks that
  // file's header checksum.
  built[0x48 + 3] ^= 1;
  {
    std::ofstream out(volume, std::ios::binary);
    out.write(reinterpret_cast<const char*>(built.data()), static_cast<std::streamsize>(built.size()));
  }
  // The dump still prints its report to standard output; the non-zero exit tells scripts that the
  // volume has problems.
  EXPECT_NE(std::system((Tool() + " dump " + volume + " >" + log).c_str()), 0);
  EXPECT_NE(ReadAll(log).find("header checksum wrong"), std::string::npos);
}

}  // namespace
