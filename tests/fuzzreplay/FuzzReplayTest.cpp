// Every fuzz target's routine on its generated starting inputs and on the
// kept reproducers in fuzz/regressions/<target>/*.hex, so what a fuzzer once
// found stays fixed. A fault shows as a sanitizer report or an abort naming
// the broken expectation; the counts below show the inputs reach the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Builder.h"
#include "Manifest.h"
#include "inputs/FoundationHost.h"
#include "inputs/FuzzInputs.h"
#include "foundation/memory/Memory.h"
#include "pi/FirmwareVolume.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"

namespace {

using fuzzinputs::Bytes;

// Hex text: byte pairs, whitespace anywhere, `#` to the end of a line is a note.
Bytes ParseHex(const std::string& text, const std::string& path) {
  Bytes bytes;
  std::istringstream lines(text);
  std::string line, digits;
  while (std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    for (char c : line) {
      if (std::isspace(static_cast<unsigned char>(c))) continue;
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << path << ": '" << c << "' is not a hex digit";
      digits += c;
    }
  }
  EXPECT_EQ(digits.size() % 2, 0u) << path << ": odd number of hex digits";
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<std::pair<std::string, Bytes>> Regressions(const std::string& target) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  std::filesystem::path dir = std::filesystem::path(FW_SOURCE_DIR) / "fuzz" / "regressions" / target;
  if (!std::filesystem::is_directory(dir)) return inputs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".hex") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    inputs.emplace_back(entry.path().filename().string(), ParseHex(text.str(), entry.path().string()));
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class FuzzReplayTest : public ::testing::Test {
 protected:
  void TearDown() override { fuzzinputs::ShutDownFoundation(); }
};

TEST_F(FuzzReplayTest, StartingVolumesAreAcceptedAndReadWhole) {
  for (const auto& [name, bytes] : fuzzinputs::StartingVolumes()) {
    SCOPED_TRACE(name);
    size_t built = fuzzinputs::RunFvbuildInput(bytes.data() + 1, bytes.size() - 1);
    EXPECT_GE(built, 3u);
    // Pad files are not listed by the foundation, so it sees at most as many.
    int listed = fuzzinputs::RunVolumeInput(bytes.data(), bytes.size());
    EXPECT_GE(listed, 2);
    EXPECT_LE(listed, static_cast<int>(built));
    // 40 bytes off a 64 KiB boundary: fine in system memory (the arena),
    // elsewhere only when the volume asks for no more than 8-byte alignment.
    Bytes shifted = bytes;
    shifted[0] = 0x85;  // arena, 5 steps of 8
    EXPECT_EQ(fuzzinputs::RunVolumeInput(shifted.data(), shifted.size()), listed);
    shifted[0] = 0x05;  // heap, 5 steps of 8
    EFI_FIRMWARE_VOLUME_HEADER header;
    std::memcpy(&header, bytes.data() + 1, sizeof(header));
    const bool asksMore = (header.Attributes & EFI_FVB2_WEAK_ALIGNMENT) == 0 &&
                          EfiFvb2AlignmentLog2(header.Attributes) > 3;
    EXPECT_EQ(fuzzinputs::RunVolumeInput(shifted.data(), shifted.size()), asksMore ? -1 : listed);
  }
}

TEST_F(FuzzReplayTest, TruncatedAndShortVolumesAreRefusedWithoutReadingPastThem) {
  const Bytes good = fuzzinputs::StartingVolumes().front().second;
  for (size_t size : {size_t{0}, size_t{1}, size_t{40}, size_t{65}, good.size() / 2, good.size() - 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(fuzzinputs::RunVolumeInput(good.data(), size), -1);
    (void)fuzzinputs::RunFvbuildInput(good.data() + 1, size > 0 ? size - 1 : 0);
  }
}

TEST_F(FuzzReplayTest, StartingDevicePathsAreValid) {
  for (const auto& [name, bytes] : fuzzinputs::StartingDevicePaths()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fuzzinputs::RunDevicePathInput(bytes.data(), bytes.size()));
    // Any shorter limit cuts the end node off.
    for (size_t size = 0; size < bytes.size(); ++size) {
      EXPECT_FALSE(fuzzinputs::RunDevicePathInput(bytes.data(), size)) << size;
    }
  }
}

// Every starting image decodes, and cut short or bit-flipped it is refused
// or decoded within its buffers.
TEST_F(FuzzReplayTest, StartingCompressedImagesDecode) {
  struct Decoder {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> inputs;
    bool (*run)(const uint8_t*, size_t);
  } decoders[] = {
      {"uefi_decompress", fuzzinputs::StartingUefiCompressed(), &fuzzinputs::RunUefiDecompressInput},
      {"lzma_decode", fuzzinputs::StartingLzma(), &fuzzinputs::RunLzmaInput},
  };
  for (const Decoder& decoder : decoders) {
    EXPECT_GE(decoder.inputs.size(), 5u);
    for (const auto& [name, bytes] : decoder.inputs) {
      SCOPED_TRACE(std::string(decoder.name) + "/" + name);
      EXPECT_TRUE(decoder.run(bytes.data(), bytes.size()));
      EXPECT_LE(bytes.size(), 16384u) << "within the fuzzers' input limit";
      (void)decoder.run(bytes.data(), bytes.size() / 2);
      Bytes flipped = bytes;
      flipped[flipped.size() * 2 / 3] ^= 0x5A;
      (void)decoder.run(flipped.data(), flipped.size());
    }
  }
}

TEST_F(FuzzReplayTest, StartingSectionStreamsAreSearchedThroughTheirEncapsulations) {
  for (const auto& [name, bytes] : fuzzinputs::StartingSectionStreams()) {
    SCOPED_TRACE(name);
    // Each stream holds at least three sections inside encapsulations, and
    // every one of them is found in both searches.
    EXPECT_GE(fuzzinputs::RunSectionStreamInput(bytes.data(), bytes.size()), 2u * 4);
    for (size_t cut : {bytes.size() - 1, bytes.size() / 2, size_t{3}}) {
      (void)fuzzinputs::RunSectionStreamInput(bytes.data(), cut);
    }
  }
}

TEST_F(FuzzReplayTest, StartingDepexesEvaluateAsTheirProtocolsSay) {
  // Which of them hold follows from the protocols their first byte installs.
  const std::map<std::string, bool> expected = {{"true", true},  {"push-and", true}, {"push-or-not", true},
                                                {"sor", true},   {"before", false},  {"nested", true}};
  for (const auto& [name, bytes] : fuzzinputs::StartingDepexes()) {
    SCOPED_TRACE(name);
    ASSERT_EQ(expected.count(name), 1u);
    EXPECT_EQ(fuzzinputs::RunDepexInput(bytes.data(), bytes.size()), expected.at(name));
    // Without the protocols, only the expressions that need none still hold.
    Bytes none = bytes;
    none[0] = 0;
    EXPECT_EQ(fuzzinputs::RunDepexInput(none.data(), none.size()), name == "true" || name == "push-or-not");
    // Every shorter cut is malformed (no END) or at least never read past.
    for (size_t size = 1; size < bytes.size(); ++size) (void)fuzzinputs::RunDepexInput(bytes.data(), size);
  }
}

TEST_F(FuzzReplayTest, StartingHobListsBootThroughStartUp) {
  for (const auto& [name, bytes] : fuzzinputs::StartingHobLists()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fuzzinputs::RunHobListInput(bytes.data(), bytes.size()));
    // The lists describe working machines: memory services came up.
    EXPECT_EQ(StartupSteps[2], StepState::Done);
    EXPECT_EQ(StartupSteps[7], StepState::Done);
  }
}

TEST_F(FuzzReplayTest, HobListsThatLieAboutLengthsStayInsideTheList) {
  const Bytes good = fuzzinputs::StartingHobLists().front().second;
  struct Case {
    const char* what;
    size_t offset;  // of a HobLength field in the input (after the control byte)
    UINT16 length;
  };
  // The first HOB of the input is the CPU HOB (16 bytes), the second the
  // resource descriptor (48 bytes).
  const Case cases[] = {
      {"zero length", 1 + 2, 0},
      {"odd length", 1 + 2, 13},
      {"length past the input", 1 + 16 + 2, 0xFFF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes input = good;
    std::memcpy(input.data() + c.offset, &c.length, sizeof(c.length));
    EXPECT_TRUE(fuzzinputs::RunHobListInput(input.data(), input.size()));
  }
  // Cut anywhere, with and without the harness's machine in front.
  for (size_t size = 0; size < good.size(); size += 5) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    (void)fuzzinputs::RunHobListInput(cut.data(), cut.size());
    if (!cut.empty()) {
      cut[0] = 0x80;
      EXPECT_TRUE(fuzzinputs::RunHobListInput(cut.data(), cut.size()));
    }
  }
}

TEST_F(FuzzReplayTest, StartingQrTextsDecodeAndLongTextsGiveTheBlankImage) {
  for (const auto& [name, bytes] : fuzzinputs::StartingQrTexts()) {
    SCOPED_TRACE(name);
    EXPECT_GT(fuzzinputs::RunQrInput(bytes.data(), bytes.size()), 0);
  }
  const Bytes letters(fuzzinputs::kQrInputLimit, 'q');
  EXPECT_EQ(fuzzinputs::RunQrInput(letters.data(), letters.size()), 0);
  // Past the limit only the first 4 KiB count: 4096 digits fit.
  const Bytes digits(fuzzinputs::kQrInputLimit + 100, '5');
  EXPECT_GT(fuzzinputs::RunQrInput(digits.data(), digits.size()), 0);
}

TEST_F(FuzzReplayTest, StartingTokenInputsReachEveryToken) {
  const auto inputs = fuzzinputs::StartingTokenInputs();
  ASSERT_EQ(inputs.size(), 3u);
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    // Six tokens, five of them with values here (the VPD one is elsewhere).
    EXPECT_EQ(fuzzinputs::RunTokenInput(bytes.data(), bytes.size()), 5u);
    // Every cut of the input is read without going past it.
    for (size_t size = 0; size < bytes.size(); size += 7) (void)fuzzinputs::RunTokenInput(bytes.data(), size);
  }
}

TEST_F(FuzzReplayTest, KeptReproducersStayFixed) {
  struct Target {
    const char* name;
    void (*run)(const uint8_t*, size_t);
  };
  const Target targets[] = {
      {"volume_reader", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunVolumeInput(d, s); }},
      {"fvbuild_reader", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunFvbuildInput(d, s); }},
      {"device_path", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunDevicePathInput(d, s); }},
      {"uefi_decompress", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunUefiDecompressInput(d, s); }},
      {"lzma_decode", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunLzmaInput(d, s); }},
      {"section_stream", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunSectionStreamInput(d, s); }},
      {"depex_eval", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunDepexInput(d, s); }},
      {"hob_list", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunHobListInput(d, s); }},
      {"token_database", [](const uint8_t* d, size_t s) { (void)fuzzinputs::RunTokenInput(d, s); }},
  };
  for (const Target& target : targets) {
    const auto kept = Regressions(target.name);
    EXPECT_FALSE(kept.empty()) << "no fuzz/regressions/" << target.name << "/*.hex found under " << FW_SOURCE_DIR;
    for (const auto& [name, bytes] : kept) {
      SCOPED_TRACE(std::string(target.name) + "/" + name);
      target.run(bytes.data(), bytes.size());
    }
  }
}

// A volume at an address that is not a multiple of 8 would have its file
// headers read in place through misaligned pointers: it is refused, and the
// same volume on the next 8-byte boundary is read.
TEST_F(FuzzReplayTest, VolumesOffAnEightByteBoundaryAreRefused) {
  fvbuild::Manifest parsed = fvbuild::ParseManifest(
      "file raw 3e6c2b1a-0000-4000-8000-000000000001\n  data fill 0x22 30\n", "odd.fvm", ".");
  const Bytes volume = fvbuild::BuildVolume(parsed.volume);
  fuzzinputs::EnsureFoundation();
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(AllocatePages(AllocateAnyPages, EfiBootServicesData, EfiSizeToPages(volume.size()) + 1, &pages),
            EFI_SUCCESS);
  auto* image = reinterpret_cast<uint8_t*>(pages) + 5;
  std::memcpy(image, volume.data(), volume.size());
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(image, volume.size(), &handle), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(handle, nullptr);
  // The same volume on the next 8-byte boundary is read.
  std::memmove(image + 3, image, volume.size());
  EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(image + 3, volume.size(), &handle), EFI_SUCCESS);
}

// A volume whose FvLength claims more than the Size the caller handed to
// ProcessFirmwareVolume would be read past the caller's buffer: refused.
TEST_F(FuzzReplayTest, ProcessFirmwareVolumeStaysWithinSize) {
  fvbuild::Manifest parsed = fvbuild::ParseManifest(
      "file raw 3e6c2b1a-0000-4000-8000-000000000001\n  data fill 0x22 3000\n", "short.fvm", ".");
  const Bytes volume = fvbuild::BuildVolume(parsed.volume);
  fuzzinputs::EnsureFoundation();
  const size_t given = volume.size() / 2;  // the header and the start of the file
  uint8_t* image = fuzzinputs::PlaceImage(volume.data(), given, 0x10000);
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(image, given, &handle), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(DxeServicesTable.ProcessFirmwareVolume(image, 20, &handle), EFI_VOLUME_CORRUPTED);
}

}  // namespace

// The HII stand-in: the generated package lists are accepted, read, edited
// and removed; every cut of them is refused or read safely; the
// configuration strings round-trip.
TEST_F(FuzzReplayTest, StartingHiiInputsReachTheDatabase) {
  for (const auto& [name, bytes] : fuzzinputs::StartingHiiInputs()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fuzzinputs::RunHiiInput(bytes.data(), bytes.size()), 1);
  }
  // A cut list is refused: its packages no longer add up to its length.
  const Bytes list = fuzzinputs::StartingHiiInputs()[1].second;
  for (size_t size = 1; size < list.size(); size += 5) EXPECT_EQ(fuzzinputs::RunHiiInput(list.data(), size), 0);
}

// media-sanitize: the configuration strings reach the request checks and
// give the statuses the grammar calls for; the generated package list is
// rewritten in each mode, a list cut inside its forms package is not.
TEST_F(FuzzReplayTest, StartingSanitizeInputsReachTheReaders) {
  const std::map<std::string, int> statuses = {
      {"extract-header-only", 0}, {"extract-offset", 0},   {"extract-no-variable", 14}, {"extract-foreign", 14},
      {"extract-bad-element", 2}, {"route-new-variable", 0}, {"route-existing", 0},      {"route-no-amp", 14},
  };
  for (const auto& [name, bytes] : fuzzinputs::StartingSanitizeConfigs()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(statuses.count(name));
    EXPECT_EQ(fuzzinputs::RunSanitizeConfigInput(bytes.data(), bytes.size()), statuses.at(name));
  }
  for (const auto& [name, bytes] : fuzzinputs::StartingSanitizeForms()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fuzzinputs::RunSanitizeFormsInput(bytes.data(), bytes.size()), name != "cut-in-forms");
  }
  // Every prefix of a good request, and every cut of the package list.
  auto configs = fuzzinputs::StartingSanitizeConfigs();
  const Bytes& route = configs[5].second;
  for (size_t size = 1; size < route.size(); size += 3) (void)fuzzinputs::RunSanitizeConfigInput(route.data(), size);
  const Bytes list = fuzzinputs::StartingSanitizeForms()[0].second;
  for (size_t size = 1; size < list.size(); size += 7) (void)fuzzinputs::RunSanitizeFormsInput(list.data(), size);
}

namespace {

TEST_F(FuzzReplayTest, StartingImagesLoadAndRelocate) {
  const auto images = fuzzinputs::StartingImages();
  ASSERT_GE(images.size(), 8u) << "the fixture images of the firmware build are missing; ./test builds them first";
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    // Without relocations an image loads only at its link address, which a
    // heap buffer never is.
    EXPECT_EQ(fuzzinputs::RunImageInput(bytes.data(), bytes.size()), name == "probe-stripped" ? 1 : 3);
  }
}

// Cut short anywhere, or with any header byte overwritten, an image is
// refused or loaded without a read or write outside the buffers.
TEST_F(FuzzReplayTest, DamagedImagesStayInsideTheirBuffers) {
  const auto images = fuzzinputs::StartingImages();
  ASSERT_FALSE(images.empty());
  for (const auto& [name, bytes] : images) {
    SCOPED_TRACE(name);
    for (size_t size = 0; size < bytes.size(); size += 97) (void)fuzzinputs::RunImageLoaderInput(bytes.data(), size);
    for (size_t offset = 0; offset < std::min<size_t>(bytes.size(), 0x200); offset += 3) {
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F}}) {
        fuzzinputs::Bytes damaged = bytes;
        damaged[offset] = value;
        (void)fuzzinputs::RunImageLoaderInput(damaged.data(), damaged.size());
      }
    }
    // A few through image services as well: a section table entry, the
    // relocation directory, the entry point.
    for (size_t offset : {size_t{0x3C}, size_t{0x90}, size_t{0xB8}, size_t{0x130}, size_t{0x1A0}}) {
      if (offset >= bytes.size()) continue;
      fuzzinputs::Bytes damaged = bytes;
      damaged[offset] ^= 0xA5;
      (void)fuzzinputs::RunImageInput(damaged.data(), damaged.size());
    }
  }
}

}  // namespace
