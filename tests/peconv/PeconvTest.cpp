// peconv: the TE layout it writes, its refusals, the command line, and the
// TE sections fvbuild makes with it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "Builder.h"
#include "Manifest.h"
#include "PeConvert.h"
#include "Reader.h"
#include "common/TestBoot.h"
#include "pi/FirmwareSection.h"
#include "uefi/PeImage.h"

namespace {

using peconv::Bytes;

// Converts fixture images from the firmware build and checks the result against header fields read
// directly from the source PE, so the expected values never pass through the converter under test.
// Refusals are checked by their message text, which ErrorOf turns from an exception into a string.
// The command line test runs the tool through the shell and compares its output with the
// library's. The last test goes through a manifest and a built volume instead, then reads that
// volume back.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path << " (the firmware build makes the fixture images)";
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
Bytes Fixture(const char* name) { return ReadFile(std::string(FW_IMAGE_DIR) + "/" + name); }

// Copies the bytes out, so the offset may be unaligned for T. There is no bounds check: offset
// plus sizeof(T) must lie inside the buffer.
template <typename T>
T Get(const Bytes& b, size_t offset) {
  T value;
  std::memcpy(&value, b.data() + offset, sizeof(T));
  return value;
}

// Returns an empty string when the conversion succeeds, so a search for the expected words finds
// nothing and the test fails. Exceptions of other types pass through to the test.
std::string ErrorOf(const Bytes& input, Bytes (*convert)(const Bytes&)) {
  try {
    (void)convert(input);
  } catch (const peconv::Error& error) {
    return error.what();
  }
  return "";
}

// The image with its debug directory removed: the linker always leaves
// one, and TE conversion rewrites its file offsets.
Bytes WithoutDebugDirectory(Bytes pe) {
  const UINT32 nt = Get<UINT32>(pe, kDosNtHeaderOffsetField);
  // The 24 bytes are the 4-byte PE signature and the 20-byte file header. Zeroing the 8-byte entry
  // hides the directory from the converter; the debug data itself stays in the file.
  const size_t directory = nt + 24 + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
                           EFI_IMAGE_DIRECTORY_ENTRY_DEBUG * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  std::memset(pe.data() + directory, 0, sizeof(EFI_IMAGE_DATA_DIRECTORY));
  return pe;
}

TEST(PeToTe, SectionsSitAtTheirRvaLessTheAdjustment) {
  const Bytes pe = WithoutDebugDirectory(Fixture("probe-driver.efi"));
  const Bytes te = peconv::PeToTe(pe);
  auto header = Get<EFI_TE_IMAGE_HEADER>(te, 0);
  const UINT32 nt = Get<UINT32>(pe, kDosNtHeaderOffsetField);
  const auto file = Get<EFI_IMAGE_FILE_HEADER>(pe, nt + 4);
  const auto optional = Get<EFI_IMAGE_OPTIONAL_HEADER64>(pe, nt + 24);
  EXPECT_EQ(header.Signature, EFI_TE_IMAGE_HEADER_SIGNATURE);
  EXPECT_EQ(header.Machine, file.Machine);
  EXPECT_EQ(header.NumberOfSections, file.NumberOfSections);
  EXPECT_EQ(header.Subsystem, optional.Subsystem);
  EXPECT_EQ(header.StrippedSize, nt + 24 + file.SizeOfOptionalHeader);
  EXPECT_EQ(header.AddressOfEntryPoint, optional.AddressOfEntryPoint);
  EXPECT_EQ(header.ImageBase, optional.ImageBase);
  EXPECT_EQ(header.DataDirectory[0].VirtualAddress, optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress);
  // A TE file replaces the first StrippedSize bytes with a 40-byte header, so data at an RVA sits
  // that much lower in the file. With StrippedSize 392 the adjustment is 352, and a section at RVA
  // 4096 starts at byte 3744.
  const UINT32 adjustment = header.StrippedSize - 40;
  const size_t peSections = nt + 24 + file.SizeOfOptionalHeader;
  for (UINT32 i = 0; i < file.NumberOfSections; ++i) {
    auto original = Get<EFI_IMAGE_SECTION_HEADER>(pe, peSections + i * 40);
    auto converted = Get<EFI_IMAGE_SECTION_HEADER>(te, 40 + i * 40);
    EXPECT_EQ(converted.VirtualAddress, original.VirtualAddress);
    EXPECT_EQ(converted.PointerToRawData, original.VirtualAddress) << "file offset = RVA in TE numbering";
    // Must stop the test on failure, because the comparison below would read past the end of the
    // TE.
    ASSERT_LE(original.VirtualAddress - adjustment + original.SizeOfRawData, te.size());
    EXPECT_EQ(std::memcmp(te.data() + original.VirtualAddress - adjustment, pe.data() + original.PointerToRawData,
                          original.SizeOfRawData),
              0)
        << "section " << i;
  }
}

TEST(PeToTe, RefusalsSayWhatIsWrong) {
  const Bytes pe = Fixture("probe-driver.efi");
  EXPECT_NE(ErrorOf(Bytes{'X', 'Y'}, &peconv::PeToTe).find("does not start with the MZ signature"), std::string::npos);
  Bytes noPe = pe;
  // Overwrites the first byte of the PE signature and leaves the MZ header intact, so the second
  // check is the one that refuses.
  noPe[Get<UINT32>(pe, kDosNtHeaderOffsetField)] = 'X';
  EXPECT_NE(ErrorOf(noPe, &peconv::PeToTe).find("no PE signature"), std::string::npos);
  Bytes cut(pe.begin(), pe.begin() + 0x100);
  EXPECT_NE(ErrorOf(cut, &peconv::PeToTe).find("cut short"), std::string::npos);
  EXPECT_NE(ErrorOf(WithoutDebugDirectory(pe), &peconv::DetachCodeView).find("no debug directory"), std::string::npos);
}

TEST(DetachCodeView, PayloadMovesToTheEndOfTheFile) {
  const Bytes pe = Fixture("probe-codeview.efi");
  const Bytes out = peconv::DetachCodeView(pe);
  ASSERT_GT(out.size(), pe.size());
  // The payload starts at the old size rounded up to 8: 1001 gives 1008, while 1000 stays 1000.
  EXPECT_EQ(std::memcmp(out.data() + (pe.size() + 7) / 8 * 8, "RSDS", 4), 0);
}

TEST(PeconvCommand, ConvertsAndRefusesWithExitStatus) {
  const std::string tool = FW_TOOL_PATH, dir = PrivateTempDir();
  const std::string in = std::string(FW_IMAGE_DIR) + "/probe-driver.efi", out = dir + "/d.te", log = dir + "/log";
  ASSERT_EQ(std::system((tool + " te " + in + " -o " + out + " 2>" + log).c_str()), 0);
  EXPECT_EQ(ReadFile(out), peconv::PeToTe(Fixture("probe-driver.efi")));
  // Each run truncates the log, so the text read below comes from this refused conversion alone.
  EXPECT_NE(std::system((tool + " te " + out + " -o " + dir + "/again 2>" + log).c_str()), 0) << "a TE is not a PE";
  std::ifstream text(log);
  std::stringstream message;
  message << text.rdbuf();
  EXPECT_NE(message.str().find("d.te: not a PE image"), std::string::npos) << message.str();
  // system() returns a wait status, not the exit code, so the code must be extracted before it is
  // compared with 2.
  EXPECT_EQ(WEXITSTATUS(std::system((tool + " convert " + in + " 2>/dev/null").c_str())), 2);
  EXPECT_EQ(std::system((tool + " --help >/dev/null").c_str()), 0);
}

TEST(FvbuildTeFromPe, ManifestMakesATeSectionOrSaysWhy) {
  const char* manifest = "file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section te from-pe file probe-driver.efi\n";
  Bytes volume = fvbuild::BuildVolume(fvbuild::ParseManifest(manifest, "te.fvm", FW_IMAGE_DIR).volume);
  fvbuild::VolumeInfo info = fvbuild::ReadVolume(volume.data(), volume.size());
  ASSERT_EQ(info.files.size(), 1u);
  ASSERT_EQ(info.files[0].sections.size(), 1u);
  EXPECT_EQ(info.files[0].sections[0].type, EFI_SECTION_TE);
  try {
    (void)fvbuild::ParseManifest("file driver 3e6c2b1a-0000-4000-8000-000000000001\n  section te from-pe text \"MZ\"\n",
                                 "bad.fvm", ".");
    ADD_FAILURE() << "a two-byte PE was converted";
  } catch (const fvbuild::Error& error) {
    EXPECT_NE(std::string(error.what()).find("bad.fvm:2: cannot convert the image to TE"), std::string::npos)
        << error.what();
  }
}

}  // namespace
