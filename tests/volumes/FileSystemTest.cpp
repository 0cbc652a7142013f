// The file system over block instances: round trips from the builder, file
// states and polarity, checksums and sizes that hide a volume, large files,
// GetNextFile, ReadFile and ReadSection.
#include "VolumeTestSupport.h"
#include "foundation/start/Startup.h"

namespace {

using namespace voltest;

// Checks firmware volumes from two sides: the HobVolume tests announce images in the hand-off list
// before the foundation boots, while the FileSystemTest cases process images after start-up.
// Images are built from text manifests, and many tests then patch bytes at offsets found by
// FilesOf, mending the header checksum where the checksum is not itself the fault being tried.
// Results are compared with the builder's own reader or with the manifest text. These names repeat
// those in MixedManifest, so the two must change together.
const EFI_GUID kDriverA = Guid("3e6c2b1a-0000-4000-8000-00000000000a");
const EFI_GUID kAppB = Guid("3e6c2b1a-0000-4000-8000-00000000000b");
const EFI_GUID kRawC = Guid("3e6c2b1a-0000-4000-8000-00000000000c");
const EFI_GUID kFreeformD = Guid("3e6c2b1a-0000-4000-8000-00000000000d");
const EFI_GUID kDeletedE = Guid("3e6c2b1a-0000-4000-8000-00000000000e");
const EFI_GUID kUpdateF = Guid("3e6c2b1a-0000-4000-8000-00000000000f");

// The order of the files matters to the callers: with the deleted file left out, the freeform file
// is entry 3 and the file marked for update entry 4. Callers may put a name line in front, because
// the volume settings come before the first file.
std::string MixedManifest(bool ffs3, int polarity) {
  return std::string("file-system ") + (ffs3 ? "ffs3" : "ffs2") + "\nerase-polarity " + std::to_string(polarity) +
         R"(
file driver 3e6c2b1a-0000-4000-8000-00000000000a
  checksum
  section depex TRUE
  section pe32 hex 4d5a0102
  section ui "Driver A"
file application 3e6c2b1a-0000-4000-8000-00000000000b
  alignment 4K
  section pe32 text "MZ application"
file raw 3e6c2b1a-0000-4000-8000-00000000000c
  checksum
  data text "raw bytes, no sections"
file freeform 3e6c2b1a-0000-4000-8000-00000000000d
  section raw text "one"
  section raw text "two!"
  section compress none
    section raw text "inside"
  end
  section ui "after"
file driver 3e6c2b1a-0000-4000-8000-00000000000e
  state deleted
  section raw text "gone"
file driver 3e6c2b1a-0000-4000-8000-00000000000f
  state marked-for-update
  section raw text "kept"
)";
}

// Widens each character to two bytes, low byte first, and adds a two-byte terminator: "A" becomes
// 41 00 00 00. This holds for ASCII text, which is what the manifests use.
Bytes Ucs2(const std::string& text) {
  Bytes out;
  for (char c : text) out.insert(out.end(), {static_cast<UINT8>(c), 0});
  out.insert(out.end(), {0, 0});
  return out;
}

// --- Round trips through the hand-off list --------------------------------------
struct Layout {
  bool Ffs3;
  // The value of an erased bit: with 1 free space reads 0xFF and state bits are stored inverted,
  // with 0 free space reads 0x00.
  int Polarity;
};

class HobVolumeTest : public ::testing::TestWithParam<Layout> {};

TEST_P(HobVolumeTest, FoundationListsAndReadsExactlyWhatWasBuilt) {
  const Layout layout = GetParam();
  HostImage& image = Place(Build(MixedManifest(layout.Ffs3, layout.Polarity)));
  HostBootOptions options;
  options.AddHobs = [&](HobBuilder& hobs, const HostArena&) {
    hobs.AddFv(image.Address(), image.Size);
    // The second block describes the same range and adds no second volume; it supplies the
    // authentication status 0x2 that the reads below must report.
    hobs.AddFv3(image.Address(), image.Size, 0x2);
  };
  auto boot = BootFoundation(options);
  EXPECT_EQ(StartupSteps[18], StepState::Done);
  EXPECT_EQ(StartupSteps[19], StepState::Done);

  auto volumes = HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  ASSERT_EQ(volumes.size(), 1u);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = VolumeOn(volumes[0]);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(fv->KeySize, 8u);
  EXPECT_EQ(fv->ParentHandle, nullptr);

  // What the builder's own reader finds, pads and deleted files left out.
  std::vector<fvbuild::FileInfo> expected;
  for (const auto& file : FilesOf(image.Data, image.Size)) {
    // State bits are set one after another as a file ages, so the highest one decides. A file
    // marked for update has not reached the deleted bit and stays in the expected list.
    UINT8 highest = fvbuild::HighestStateBit(file.state);
    if (file.type == EFI_FV_FILETYPE_FFS_PAD || highest == EFI_FILE_DELETED) continue;
    expected.push_back(file);
  }
  auto listed = ListFiles(fv);
  // The sizes must agree before the loop indexes both lists. The fixed count that follows catches
  // a file that both readers might have lost in the same way.
  ASSERT_EQ(listed.size(), expected.size());
  ASSERT_EQ(listed.size(), 5u) << "A, B, C, D and the file marked for update";
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(GuidEqual(listed[i].Name, expected[i].name));
    EXPECT_EQ(listed[i].Type, expected[i].type);
    // The listed size is that of the file data, without the file header.
    EXPECT_EQ(listed[i].Size, expected[i].data.size());
    EXPECT_NE(listed[i].Attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, 0u);
    EFI_STATUS status = EFI_SUCCESS;
    UINT32 authentication = 0;
    EXPECT_EQ(ReadWholeFile(fv, listed[i].Name, &status, &authentication), expected[i].data);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(authentication, 0x2u) << "from the FV3 hand-off block";
  }
  EXPECT_TRUE(GuidEqual(listed[4].Name, kUpdateF));
  // The alignment attribute holds a power of two: 4K is 2^12, hence 12.
  EXPECT_EQ(ListFiles(fv, EFI_FV_FILETYPE_APPLICATION)[0].Attributes & EFI_FV_FILE_ATTRIB_ALIGNMENT, 12u);

  // Sections come back as they were put in.
  struct SectionCase {
    const EFI_GUID* File;
    EFI_SECTION_TYPE Type;
    // Counts from 0 among the sections of the same type: in the freeform file, RAW instance 0 is
    // "one" and instance 1 is "two!".
    UINTN Instance;
    Bytes Body;
  };
  const SectionCase sections[] = {
      {&kDriverA, EFI_SECTION_PE32, 0, {0x4D, 0x5A, 0x01, 0x02}},
      {&kDriverA, EFI_SECTION_USER_INTERFACE, 0, Ucs2("Driver A")},
      {&kDriverA, EFI_SECTION_DXE_DEPEX, 0, {0x06, 0x08}},  // TRUE END
      {&kAppB, EFI_SECTION_PE32, 0, Text("MZ application")},
      {&kFreeformD, EFI_SECTION_RAW, 0, Text("one")},
      {&kFreeformD, EFI_SECTION_RAW, 1, Text("two!")},
      {&kFreeformD, EFI_SECTION_USER_INTERFACE, 0, Ucs2("after")},
  };
  for (const SectionCase& c : sections) {
    SCOPED_TRACE(static_cast<int>(c.Type));
    EFI_STATUS status = EFI_SUCCESS;
    UINT32 authentication = 0;
    EXPECT_EQ(ReadSectionBytes(fv, *c.File, c.Type, c.Instance, &status, &authentication), c.Body);
    EXPECT_EQ(status, EFI_SUCCESS);
    // Tests just the bit that came from the volume, so further bits in a section's status do not
    // fail the case.
    EXPECT_EQ(authentication & 0x2u, 0x2u);
  }
  // Type 0: the whole file data, every section with its header.
  EXPECT_EQ(ReadSectionBytes(fv, kFreeformD, EFI_SECTION_ALL, 0), expected[3].data);
  // The bytes returned by the next two reads are dropped; the status alone tells why nothing came
  // back.
  EFI_STATUS status = EFI_SUCCESS;
  ReadSectionBytes(fv, kRawC, EFI_SECTION_RAW, 0, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND) << "raw files have no sections";
  ReadSectionBytes(fv, kDeletedE, EFI_SECTION_RAW, 0, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND) << "deleted files are not listed";
  EXPECT_EQ(CheckSectionStreams(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Layouts, HobVolumeTest,
                         ::testing::Values(Layout{false, 1}, Layout{false, 0}, Layout{true, 1}, Layout{true, 0}),
                         [](const auto& info) {
                           // GoogleTest needs a distinct name of letters, digits or underscores
                           // for each parameter, here for example Ffs3Polarity0.
                           return std::string(info.param.Ffs3 ? "Ffs3" : "Ffs2") + "Polarity" +
                                  std::to_string(info.param.Polarity);
                         });

TEST(HobVolumes, EachFvHobGetsTheStatusOfTheFirstMatchingFv3Hob) {
  // The two volumes get different names because volumes of one name cannot be installed side by
  // side; the names also show below which handle belongs to which image.
  HostImage& first = Place(Build("name 11111111-0000-4000-8000-000000000001\n" + MixedManifest(false, 1)));
  HostImage& second = Place(Build("name 11111111-0000-4000-8000-000000000002\n" + MixedManifest(true, 1)));
  HostBootOptions options;
  options.AddHobs = [&](HobBuilder& hobs, const HostArena&) {
    hobs.AddFv3(first.Address(), first.Size - 8, 0x9);  // another length: no match
    hobs.AddFv(first.Address(), first.Size);
    hobs.AddFv(second.Address(), second.Size);
    hobs.AddFv3(second.Address(), second.Size, 0x4);
    hobs.AddFv3(second.Address(), second.Size, 0x1);  // not the first match
  };
  auto boot = BootFoundation(options);
  auto volumes = HandlesWith(EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID);
  ASSERT_EQ(volumes.size(), 2u);
  // The first volume's FV3 block is 8 bytes short and does not match, so its status is 0. The
  // second has two matching blocks, 0x4 and then 0x1, and the earlier one counts.
  const UINT32 expected[] = {0, 0x4};
  const char* names[] = {"11111111-0000-4000-8000-000000000001", "11111111-0000-4000-8000-000000000002"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto* path = InterfaceOn<FvNameDevicePath>(volumes[i], EFI_DEVICE_PATH_PROTOCOL_GUID);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(GuidEqual(path->Volume.FvName, Guid(names[i]))) << "volumes in hand-off order";
    // Starts at a value neither volume expects, so the expected 0 of the first volume must really
    // have been written by the read.
    UINT32 authentication = 0xFF;
    EFI_STATUS status = EFI_SUCCESS;
    ReadWholeFile(VolumeOn(volumes[i]), kDriverA, &status, &authentication);
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(authentication, expected[i]);
  }
}

TEST(HobVolumes, AnFvHobShorterThanItsVolumeIsPassedOver) {
  HostImage& image = Place(Build(MixedManifest(false, 1)));
  HostImage& good = Place(Build("name 11111111-0000-4000-8000-000000000002\n" + MixedManifest(true, 1)));
  HostBootOptions options;
  options.AddHobs = [&](HobBuilder& hobs, const HostArena&) {
    hobs.AddFv(image.Address(), image.Size - 8);  // the header claims 8 bytes more
    hobs.AddFv(image.Address(), 40);              // not even the fixed header
    hobs.AddFv(0, image.Size);                    // nowhere
    hobs.AddFv(good.Address(), good.Size);
  };
  auto boot = BootFoundation(options);
  // Looks for the block protocol rather than the file system one: a volume refused later, for its
  // files, would keep its block instance, so a count of 1 shows the bad blocks were dropped before
  // that.
  auto volumes = HandlesWith(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
  ASSERT_EQ(volumes.size(), 1u) << "only the HOB that holds its whole volume gets a block instance";
  EXPECT_NE(boot->Serial().find("no volume of that size there; passed over"), std::string::npos);
}

// --- Volumes processed after start-up ---------------------------------------------
class FileSystemTest : public FoundationTest {};

// A volume of three files with the middle one's stored State replaced.
struct StateCase {
  UINT8 Stored;         // with erase polarity 1
  bool VolumeAccepted;  // false: the whole volume is refused
  // Read only for an accepted volume; the loop moves on to the next case before using it
  // otherwise.
  bool MiddleListed;
};

// With polarity 1 a cleared bit counts as set: 0xF8 stands for 0x07, whose highest bit 0x04 means
// data valid, and 0xE8 stands for 0x17, whose highest bit 0x10 means deleted.
TEST_F(FileSystemTest, StateBytesDecideWhatIsListedUnderBothPolarities) {
  const StateCase cases[] = {
      {0xF8, true, true},    // data valid
      {0xF0, true, true},    // marked for update
      {0xE8, true, false},   // deleted: validated, not listed
      {0xE0, true, false},   // deleted and marked for update
      {0xFC, false, false},  // header valid only
      {0xB8, false, false},  // highest bit 0x40
      {0x78, false, false},  // highest bit 0x80
      {0xFF, false, false},  // no bit set (not free space: the rest of the header is written)
  };
  for (int polarity : {1, 0}) {
    for (const StateCase& c : cases) {
      // Polarity 0 stores the same state uninverted, so 0xF8 becomes 0x07. The cast drops the
      // upper bits that ~ sets after promotion to int.
      UINT8 stored = polarity == 1 ? c.Stored : static_cast<UINT8>(~c.Stored);
      SCOPED_TRACE(testing::Message() << "polarity " << polarity << " state 0x" << std::hex << int(stored));
      Bytes bytes = Build("erase-polarity " + std::to_string(polarity) + R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "first"
file driver 3e6c2b1a-0000-4000-8000-000000000002
  checksum
  section raw text "middle"
file driver 3e6c2b1a-0000-4000-8000-000000000003
  section raw text "last"
)");
      auto files = FilesOf(bytes.data(), bytes.size());
      ASSERT_EQ(files.size(), 3u);
      // State is the last byte of the 24-byte file header. It is not counted in the header
      // checksum, so nothing has to be mended and the state alone decides the outcome.
      bytes[files[1].offset + 23] = stored;
      HostImage& image = Place(bytes);
      EFI_STATUS status = EFI_SUCCESS;
      EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image, &status);
      EXPECT_EQ(status, c.VolumeAccepted ? EFI_SUCCESS : EFI_VOLUME_CORRUPTED);
      if (!c.VolumeAccepted) continue;
      ASSERT_NE(fv, nullptr);
      // The first and last files are intact, so a missing entry can only be the middle one.
      EXPECT_EQ(ListFiles(fv).size(), c.MiddleListed ? 3u : 2u);
    }
  }
}

TEST_F(FileSystemTest, HeadersThatNeverBecameValidAreSteppedOverAlone) {
  // Polarity 1: 0xFE is "under construction", 0xDC has the invalid bit on top.
  for (const char* state : {"under-construction", "header-invalid"}) {
    SCOPED_TRACE(state);
    HostImage& image = Place(Build(std::string(R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "first"
file driver 3e6c2b1a-0000-4000-8000-000000000002
  state )") + state + R"(
  section raw text "unfinished"
file driver 3e6c2b1a-0000-4000-8000-000000000003
  section raw text "last"
)"));
    auto files = FilesOf(image.Data, image.Size);
    ASSERT_EQ(files.size(), 3u);
    // The walk passes such a header by its 24 bytes alone, so the next file has to start right
    // there for the test to show that "last" is still found.
    ASSERT_EQ(files[2].offset, files[1].offset + 24) << "the builder writes such a file as its header alone";
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr);
    auto listed = ListFiles(fv);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_TRUE(GuidEqual(listed[1].Name, Guid("3e6c2b1a-0000-4000-8000-000000000003")));
  }
}

TEST_F(FileSystemTest, FreeSpaceEndsTheWalkRightAfterTheLastFile) {
  for (int polarity : {1, 0}) {
    SCOPED_TRACE(polarity);
    Bytes bytes = Build("erase-polarity " + std::to_string(polarity) + R"(
size 0x4000
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "only"
)");
    auto files = FilesOf(bytes.data(), bytes.size());
    // Files start on 8-byte boundaries, so the end of the last file is rounded up: an end at 101
    // would give 104.
    size_t freeAt = (files[0].offset + files[0].size + 7) & ~size_t{7};
    UINT8 erased = polarity ? 0xFF : 0x00;
    // Makes sure the computed offset really lies in free space; otherwise the byte written below
    // would damage a file instead.
    ASSERT_EQ(bytes[freeAt], erased);
    // Something that is not a valid file, but comes after 24 erased bytes.
    bytes[freeAt + 24] = static_cast<UINT8>(~erased);
    HostImage& image = Place(bytes);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr);
    // The 24 erased bytes, one header's length, must end the walk. A walk that carried on would
    // meet the byte written behind them.
    EXPECT_EQ(ListFiles(fv).size(), 1u);
  }
}

// One good volume, then each of its deliberately broken variants.
TEST_F(FileSystemTest, OneBadChecksumOrSizeHidesTheWholeVolume) {
  // No FvName: volumes of one name cannot be installed side by side.
  const std::string manifest = R"(
file-system ffs3
file driver 3e6c2b1a-0000-4000-8000-000000000001
  checksum
  section raw text "checksummed data"
file driver 3e6c2b1a-0000-4000-8000-000000000002
  section raw text "fixed checksum data"
file freeform 3e6c2b1a-0000-4000-8000-000000000003
  section raw text "last"
)";
  const Bytes good = Build(manifest);
  const auto files = FilesOf(good.data(), good.size());
  ASSERT_EQ(files.size(), 3u);
  // The two files differ in what protects them: a has a checksum over its data, b just the fixed
  // value, so the same data change is refused in one and accepted in the other.
  const size_t a = files[0].offset, b = files[1].offset;
  const size_t fvLength = good.size();
  using Edit = std::function<void(Bytes&)>;
  // Writes the 24-bit size low byte first, so 0x1234 is stored as 34 12 00, and mends the header
  // checksum so that the size is the sole fault in the file.
  auto setSize = [](Bytes& v, size_t at, UINT32 size) {
    v[at + 20] = static_cast<UINT8>(size);
    v[at + 21] = static_cast<UINT8>(size >> 8);
    v[at + 22] = static_cast<UINT8>(size >> 16);
    FixFileHeaderChecksum(v.data() + at);
  };
  struct Case {
    const char* What;
    Edit Change;
    EFI_STATUS Expected;  // of ProcessFirmwareVolume
  };
  // Within a file, byte 17 is the data checksum, byte 18 the type, and byte 30 the third character
  // of the section text (24 + 4 + 2). Size 20 is tried on the checksummed file because subtracting
  // its 24-byte header would go below zero.
  const Case cases[] = {
      {"unchanged", [](Bytes&) {}, EFI_SUCCESS},
      {"size below the header of a checksummed file", [&](Bytes& v) { setSize(v, a, 20); }, EFI_VOLUME_CORRUPTED},
      {"volume header checksum", [](Bytes& v) { v[50] ^= 1; }, EFI_VOLUME_CORRUPTED},
      {"file header byte", [&](Bytes& v) { v[b + 18] = EFI_FV_FILETYPE_APPLICATION; }, EFI_VOLUME_CORRUPTED},
      {"checksummed data byte", [&](Bytes& v) { v[a + 30] ^= 0x10; }, EFI_VOLUME_CORRUPTED},
      {"data byte of a fixed-checksum file", [&](Bytes& v) { v[b + 30] ^= 0x10; }, EFI_SUCCESS},
      {"fixed checksum value", [&](Bytes& v) { v[b + 17] = 0xAB; }, EFI_VOLUME_CORRUPTED},
      {"size 0", [&](Bytes& v) { setSize(v, b, 0); }, EFI_VOLUME_CORRUPTED},
      {"size below the header", [&](Bytes& v) { setSize(v, b, 16); }, EFI_VOLUME_CORRUPTED},
      {"size past the volume end", [&](Bytes& v) { setSize(v, b, static_cast<UINT32>(fvLength - b + 8)); },
       EFI_VOLUME_CORRUPTED},
  };
  // Marks how much serial output earlier work produced. Each case searches from here on, so a
  // message from a previous case cannot satisfy it; the mark is moved at the end of each round.
  size_t serialSeen = Boot->Serial().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // Each case edits a fresh copy, so faults do not add up.
    Bytes bytes = good;
    c.Change(bytes);
    HostImage& image = Place(bytes);
    EFI_STATUS status = EFI_SUCCESS;
    EFI_HANDLE handle = nullptr;
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image, &status, &handle);
    EXPECT_EQ(status, c.Expected);
    EXPECT_EQ(fv != nullptr, c.Expected == EFI_SUCCESS);
    EXPECT_NE(BlockOn(handle), nullptr) << "the block instance stays";
    if (fv != nullptr) EXPECT_EQ(ListFiles(fv).size(), 3u);
    // Refused files are reported as a corrupt volume, not as exhausted pool
    // (which a walk that never advances would end in).
    if (c.Expected != EFI_SUCCESS && std::string(c.What) != "volume header checksum") {
      // The low digits tell the errors apart: 0xA is EFI_VOLUME_CORRUPTED, while 9 would be
      // EFI_OUT_OF_RESOURCES.
      EXPECT_NE(Boot->Serial().find("not usable (status 0x800000000000000A)", serialSeen), std::string::npos);
    }
    serialSeen = Boot->Serial().size();
  }
  // Runs after all cases, so pool damage done while backing out of a refused volume would show
  // here.
  EXPECT_EQ(CheckPoolInvariants(), nullptr);
}

TEST_F(FileSystemTest, AnExtendedHeaderReachingPastTheEndLeavesNoFiles) {
  Bytes bytes = Build(R"(
name 7a3c1f10-0d8e-4b47-9a31-2c4f6b9e0a11
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "data"
)");
  // The offset is set because the manifest names the volume. The extended header starts with the
  // 16-byte name, followed by the 32-bit size that is overwritten next.
  UINT16 ext = reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data())->ExtHeaderOffset;
  UINT32 huge = 0xFFFFFF00;
  std::memcpy(&bytes[ext + 16], &huge, sizeof(huge));
  HostImage& image = Place(bytes);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  // Unlike a bad file header, this fault does not refuse the volume: the protocol is installed but
  // lists nothing.
  ASSERT_NE(fv, nullptr);
  EXPECT_TRUE(ListFiles(fv).empty());
}

TEST_F(FileSystemTest, LargeFilesAreListedInFfs3AndSkippedInFfs2) {
  Bytes bytes = Build(R"(
file-system ffs3
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "before"
file freeform 3e6c2b1a-0000-4000-8000-000000000002
  large
  checksum
  section raw fill 0x5A 200
file freeform 3e6c2b1a-0000-4000-8000-000000000003
  section raw text "after"
)");
  auto files = FilesOf(bytes.data(), bytes.size());
  ASSERT_EQ(files.size(), 3u);
  // A large file has the usual 24-byte header followed by an 8-byte ExtendedSize.
  ASSERT_EQ(files[1].headerSize, 32u);
  {
    HostImage& image = Place(bytes);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr);
    auto listed = ListFiles(fv);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1].Size, 4u + 200u) << "ExtendedSize minus the 32-byte header";
    EXPECT_EQ(ReadWholeFile(fv, listed[1].Name), files[1].data);
  }
  // The same volume declared FFS2: the large file is passed over silently.
  reinterpret_cast<EFI_FIRMWARE_VOLUME_HEADER*>(bytes.data())->FileSystemGuid = EFI_FIRMWARE_FILE_SYSTEM2_GUID;
  // The file system GUID is part of the volume header, so its checksum must be redone or the
  // volume would be refused for that instead.
  FixVolumeChecksum(bytes.data());
  HostImage& image = Place(bytes);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  auto listed = ListFiles(fv);
  // The large file is skipped by its full length, so the file behind it is still found.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(GuidEqual(listed[1].Name, Guid("3e6c2b1a-0000-4000-8000-000000000003")));
}

// --- GetNextFile ------------------------------------------------------------------------
TEST_F(FileSystemTest, GetNextFileFiltersByTypeAndNeverReturnsPadFiles) {
  HostImage& image = Place(Build(R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "driver one"
file application 3e6c2b1a-0000-4000-8000-000000000002
  alignment 1K
  section raw text "app"
file pad 3e6c2b1a-0000-4000-8000-000000000003
file driver 3e6c2b1a-0000-4000-8000-000000000004
  alignment 4K
  section raw text "driver two"
)"));
  // The comparison adds 1 for a pad file and 0 for any other.
  size_t pads = 0;
  for (const auto& file : FilesOf(image.Data, image.Size)) pads += file.type == EFI_FV_FILETYPE_FFS_PAD;
  ASSERT_GE(pads, 2u) << "the explicit pad file and at least one alignment pad";
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  EXPECT_EQ(ListFiles(fv).size(), 3u);
  auto drivers = ListFiles(fv, EFI_FV_FILETYPE_DRIVER);
  ASSERT_EQ(drivers.size(), 2u);
  EXPECT_TRUE(GuidEqual(drivers[1].Name, Guid("3e6c2b1a-0000-4000-8000-000000000004")));
  // Pad files stay hidden even when their type is asked for by name.
  EXPECT_TRUE(ListFiles(fv, EFI_FV_FILETYPE_FFS_PAD).empty());
  EXPECT_TRUE(ListFiles(fv, EFI_FV_FILETYPE_PEIM).empty());

  // Types above 0x0F end at once, and the key is left as it was.
  UINT64 key = 0;
  EFI_FV_FILETYPE type = 0x10;
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  EXPECT_EQ(key, 0u);
  // The key follows every entry visited: after the end it stays at the end.
  type = EFI_FV_FILETYPE_APPLICATION;
  // The refused call left the key at 0, so this search starts at the first file and passes the
  // driver to reach the application.
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  type = EFI_FV_FILETYPE_APPLICATION;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  type = EFI_FV_FILETYPE_ALL;
  // A second driver follows the application, yet nothing is found: the failed search before this
  // had already moved the key past it to the last entry.
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  // A key that names no file of this volume is not followed.
  UINT64 bogus = reinterpret_cast<UINT64>(&key);
  EXPECT_EQ(fv->GetNextFile(fv, &bogus, &type, &name, &attributes, &size), EFI_NOT_FOUND);
}

TEST_F(FileSystemTest, FileAttributesFollowTheAlignmentTable) {
  const Bytes good = Build(R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "data"
)");
  const size_t at = FilesOf(good.data(), good.size())[0].offset;
  // The row is chosen by the second-table bit and the column by the 3-bit index: row 0, index 5
  // gives 12, or 4K, and row 1, index 0 gives 17, or 128K.
  const UINT8 exponents[2][8] = {{0, 4, 7, 9, 10, 12, 15, 16}, {17, 18, 19, 20, 21, 22, 23, 24}};
  for (UINT8 second = 0; second < 2; ++second) {
    for (UINT8 index = 0; index < 8; ++index) {
      for (bool fixed : {false, true}) {
        SCOPED_TRACE(testing::Message() << "index " << int(index) << " second table " << int(second) << " fixed "
                                        << fixed);
        Bytes bytes = good;
        // Byte 19 holds the file attributes, with the alignment index in bits 3 to 5, so index 5
        // gives 0x28. The file is not moved to suit, so this covers the reported attribute and not
        // the placement.
        bytes[at + 19] = static_cast<UINT8>(index << 3 | (second ? FFS_ATTRIB_DATA_ALIGNMENT_2 : 0) |
                                            (fixed ? FFS_ATTRIB_FIXED : 0));
        // The attributes are counted in the header checksum, which must match again before the
        // volume is processed.
        FixFileHeaderChecksum(&bytes[at]);
        HostImage& image = Place(bytes);
        EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
        ASSERT_NE(fv, nullptr);
        auto listed = ListFiles(fv);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].Attributes & EFI_FV_FILE_ATTRIB_ALIGNMENT, exponents[second][index]);
        EXPECT_EQ((listed[0].Attributes & EFI_FV_FILE_ATTRIB_FIXED) != 0, fixed);
        EXPECT_NE(listed[0].Attributes & EFI_FV_FILE_ATTRIB_MEMORY_MAPPED, 0u);
      }
    }
  }
}

// --- ReadFile ----------------------------------------------------------------------------
TEST_F(FileSystemTest, ReadFileQueriesAllocatesOrCopiesWhatFits) {
  HostImage& image = Place(Build(R"(
file raw 3e6c2b1a-0000-4000-8000-000000000001
  data fill 0x41 90
  data text "0123456789"
)"));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  const EFI_GUID name = Guid("3e6c2b1a-0000-4000-8000-000000000001");
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 0xFF;

  UINTN size = 0;
  // A null buffer argument asks for the size and attributes alone, and succeeds although size came
  // in as 0.
  EXPECT_EQ(fv->ReadFile(fv, &name, nullptr, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  EXPECT_EQ(size, 100u) << "size query";
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(authentication, 0u);

  // One byte more than the size passed in; the last byte is a guard that shows whether the copy
  // ran over.
  UINT8 small[17] = {};
  small[16] = 0xEE;
  VOID* buffer = small;
  size = 16;
  // A short buffer of the caller's gets a warning and not an error: the first 16 bytes are
  // delivered and size becomes the full 100.
  EXPECT_EQ(fv->ReadFile(fv, &name, &buffer, &size, &type, &attributes, &authentication), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(Bytes(small, small + 16), Bytes(16, 0x41));
  EXPECT_EQ(small[16], 0xEE) << "nothing past the caller's size";

  Bytes whole = ReadWholeFile(fv, name);
  ASSERT_EQ(whole.size(), 100u);
  // The two data lines are joined without a gap: 90 fill bytes, then the 10 digits.
  EXPECT_EQ(Bytes(whole.begin() + 90, whole.end()), Text("0123456789"));

  UINT8 large[128] = {};
  buffer = large;
  // Must be set again, because the earlier call replaced it with the size of the file.
  size = sizeof(large);
  EXPECT_EQ(fv->ReadFile(fv, &name, &buffer, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  EXPECT_EQ(Bytes(large, large + 100), whole);

  const EFI_GUID missing = Guid("3e6c2b1a-0000-4000-8000-0000000000ff");
  EXPECT_EQ(fv->ReadFile(fv, &missing, nullptr, &size, &type, &attributes, &authentication), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadFile(fv, nullptr, nullptr, &size, &type, &attributes, &authentication), EFI_INVALID_PARAMETER);
}

TEST_F(FileSystemTest, MemoryMappedFilesMoveToRamOnceAndStopChangingWithTheDevice) {
  Bytes bytes = Build(R"(
file raw 3e6c2b1a-0000-4000-8000-000000000001
  data text "original"
file raw 3e6c2b1a-0000-4000-8000-000000000002
  checksum
  data text "checked at build time"
)");
  HostImage& image = Place(bytes);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  auto files = FilesOf(image.Data, image.Size);
  const EFI_GUID first = Guid("3e6c2b1a-0000-4000-8000-000000000001");
  const EFI_GUID second = Guid("3e6c2b1a-0000-4000-8000-000000000002");
  // The checksummed file was copied when the cache was built, the other at
  // its first read; later changes of the device memory are not seen.
  image.Data[files[1].offset + 24] = 'X';
  // This is the first read of the file and comes after the device byte changed, so the old text
  // can only come from the copy made during processing.
  EXPECT_EQ(ReadWholeFile(fv, second), Text("checked at build time"));
  EXPECT_EQ(ReadWholeFile(fv, first), Text("original"));
  // The change has to follow the read above, since that read makes the copy. Offset 24 is the
  // first data byte behind the header.
  image.Data[files[0].offset + 24] = 'X';
  EXPECT_EQ(ReadWholeFile(fv, first), Text("original"));
}

// The header checked at build time may have changed in device memory by
// the first read, which copies the file: the copy must stay inside the
// volume and cover the header, whatever the size now says.
TEST_F(FileSystemTest, AFileWhoseSizeChangedInDeviceMemoryIsNotCopiedPastTheVolume) {
  struct Case {
    const char* What;
    // Written into the 24-bit size field after the volume was accepted; 0xFFFFFF is the largest
    // value that fits.
    UINT32 Size;
  };
  const Case cases[] = {
      {"past the volume end", 0xFFFFFF},
      {"below the header", 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    // The file carries no data checksum on purpose: a checksummed file would already be copied
    // during processing, and the later change would go unseen.
    HostImage& image = Place(Build(R"(
file raw 3e6c2b1a-0000-4000-8000-000000000001
  data text "original"
)"));
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr);
    const size_t at = FilesOf(image.Data, image.Size)[0].offset;
    image.Data[at + 20] = static_cast<UINT8>(c.Size);
    image.Data[at + 21] = static_cast<UINT8>(c.Size >> 8);
    image.Data[at + 22] = static_cast<UINT8>(c.Size >> 16);
    EFI_STATUS status = EFI_SUCCESS;
    EXPECT_TRUE(ReadWholeFile(fv, Guid("3e6c2b1a-0000-4000-8000-000000000001"), &status).empty());
    EXPECT_EQ(status, EFI_VOLUME_CORRUPTED);
    // A copy that ran past its allocation could damage the pool, which the returned status alone
    // would not show.
    EXPECT_EQ(CheckPoolInvariants(), nullptr);
  }
}

// --- ReadSection ---------------------------------------------------------------------------
TEST_F(FileSystemTest, SectionsMustTileTheFileData) {
  const Bytes good = Build(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "first"
  section raw text "second"
file freeform 3e6c2b1a-0000-4000-8000-000000000002
)");
  const auto files = FilesOf(good.data(), good.size());
  ASSERT_EQ(files.size(), 2u);
  const size_t data = files[0].offset + 24;
  // The first section takes 4 header bytes and 5 of text; 9 is rounded up to 12, so the second
  // starts 12 bytes into the data.
  const size_t second = data + ((4 + 5 + 3) & ~3);  // "first" section padded to 4
  struct Case {
    const char* What;
    // Offset 0 lies in the volume header and never holds a section, so it serves to mean that
    // nothing is changed.
    size_t At;
    UINT32 Size;
    EFI_STATUS Expected;
  };
  // The last section really has 4 + 6 = 10 bytes. Size 14 runs past the end of the data, and size
  // 6 leaves bytes behind it that belong to no section; both are refused.
  const Case cases[] = {
      {"as built", 0, 0, EFI_SUCCESS},
      {"section smaller than its header", data, 3, EFI_INVALID_PARAMETER},
      {"section of size 0", data, 0, EFI_INVALID_PARAMETER},
      {"last section past the data end", second, 4 + 6 + 4, EFI_INVALID_PARAMETER},
      {"last section short of the data end", second, 4 + 2, EFI_INVALID_PARAMETER},
  };
  const EFI_GUID name = Guid("3e6c2b1a-0000-4000-8000-000000000001");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes bytes = good;
    if (c.At != 0) {
      // The section size is stored like a file size, in 24 bits with the low byte first. No
      // checksum needs mending, because the file does not checksum its data.
      bytes[c.At] = static_cast<UINT8>(c.Size);
      bytes[c.At + 1] = static_cast<UINT8>(c.Size >> 8);
      bytes[c.At + 2] = static_cast<UINT8>(c.Size >> 16);
    }
    HostImage& image = Place(bytes);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr) << "sections are checked at the first ReadSection, not at build";
    EFI_STATUS status = EFI_SUCCESS;
    // Asks for the second RAW section, so the reader has to get past the first one to find it.
    ReadSectionBytes(fv, name, EFI_SECTION_RAW, 1, &status);
    EXPECT_EQ(status, c.Expected);
    if (c.Expected == EFI_SUCCESS) EXPECT_EQ(ReadSectionBytes(fv, name, EFI_SECTION_RAW, 1), Text("second"));
    // Repeated in each round on a file that no case touches. Its status differs from that of a raw
    // file, which reports EFI_NOT_FOUND.
    ReadSectionBytes(fv, Guid("3e6c2b1a-0000-4000-8000-000000000002"), EFI_SECTION_RAW, 0, &status);
    EXPECT_EQ(status, EFI_INVALID_PARAMETER) << "a file without data has no sections";
  }
}
}  // namespace
