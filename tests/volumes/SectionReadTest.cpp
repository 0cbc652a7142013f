// ReadSection over the section stream of a file: instances, the large
// section form in FFS2 and FFS3 volumes, one stream per file, arguments.
#include "VolumeTestSupport.h"

namespace {

using namespace voltest;

// The manifests below spell this same GUID out as text. The two must stay equal, since a read for
// a file name that is not in the volume returns EFI_NOT_FOUND.
const EFI_GUID kFile = Guid("3e6c2b1a-0000-4000-8000-000000000001");

// Counts the links of the global StreamList. Streams opened earlier are counted too, so callers
// compare the result with a count taken beforehand instead of expecting an absolute number.
size_t OpenStreams() {
  size_t count = 0;
  for (ListEntry* link : ListRange{&StreamList}) {
    (void)link;
    ++count;
  }
  return count;
}

class SectionReadTest : public FoundationTest {};

// A raw section "abcd" turned into the 8-byte header form in place: its
// first body bytes become ExtendedSize (12 = 8 + 4).
TEST_F(SectionReadTest, LargeSectionHeadersAreReadInFfs3VolumesOnly) {
  for (bool ffs3 : {false, true}) {
    SCOPED_TRACE(ffs3 ? "FFS3" : "FFS2");
    Bytes bytes = Build(std::string("file-system ") + (ffs3 ? "ffs3" : "ffs2") + R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "small"
  section raw hex 0c00000061626364
)");
    auto files = FilesOf(bytes.data(), bytes.size());
    // The 24 bytes are the file header. The first section takes 4 + 5 = 9 bytes, rounded up to 12,
    // so the second section header starts 36 bytes into the file.
    size_t second = files[0].offset + 24 + 12;  // 4 + "small" padded to 4
    ASSERT_EQ(bytes[second + 3], EFI_SECTION_RAW);
    // A 24-bit size of 0xFFFFFF announces the large form, and the next four bytes, 0c 00 00 00,
    // are then the little-endian size 12. Under FFS2 the same bytes do not make a readable
    // section, so instance 1 is not found.
    bytes[second] = bytes[second + 1] = bytes[second + 2] = 0xFF;
    HostImage& image = Place(bytes);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr);
    EFI_STATUS status = EFI_SUCCESS;
    Bytes body = ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 1, &status);
    EXPECT_EQ(status, ffs3 ? EFI_SUCCESS : EFI_NOT_FOUND);
    if (ffs3) EXPECT_EQ(body, Text("abcd"));
    EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0), Text("small")) << "the small form reads in both";
  }
}

TEST_F(SectionReadTest, EachFileKeepsOneStreamAcrossReads) {
  HostImage& image = Place(Build(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "one"
  section ui "name"
  section raw text "three"
file freeform 3e6c2b1a-0000-4000-8000-000000000002
  section raw text "other"
)"));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  // Taken after Process, so streams opened while the volume was being processed do not disturb the
  // differences checked below.
  size_t before = OpenStreams();
  // Instances count only sections of the requested type: "three" is raw instance 1 although it is
  // the third section. Asking for the later one first shows that the open stream also serves an
  // earlier section afterwards.
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 1), Text("three"));
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0), Text("one"));
  // The whole stream comes back with headers and padding: 4 + 3 + 1 for "one", 4 + 10 + 2 for
  // "name" in UTF-16 with its terminator, and 4 + 5 for "three" with no padding after it, 33 bytes
  // in all.
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_ALL, 0).size(), 4u + 3 + 1 + 4 + 10 + 2 + 4 + 5);
  EXPECT_EQ(OpenStreams(), before + 1);
  EXPECT_EQ(ReadSectionBytes(fv, Guid("3e6c2b1a-0000-4000-8000-000000000002"), EFI_SECTION_RAW, 0), Text("other"));
  EXPECT_EQ(OpenStreams(), before + 2);
  EXPECT_EQ(CheckSectionStreams(), nullptr);
  // The serial log keeps growing, so its length is noted to cut out just the text of this dump.
  size_t seen = Boot->Serial().size();
  DumpVolumeReader(*VolumeReaderOf(fv));
  std::string dump = Boot->Serial().substr(seen);
  EXPECT_NE(dump.find("(in RAM) (stream open)"), std::string::npos) << dump;

  EFI_STATUS status = EFI_SUCCESS;
  // Three ways to miss: an instance past the last raw section, a type the file lacks, and a file
  // the volume lacks.
  ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 2, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  ReadSectionBytes(fv, kFile, EFI_SECTION_PE32, 0, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  ReadSectionBytes(fv, Guid("3e6c2b1a-0000-4000-8000-0000000000ff"), EFI_SECTION_RAW, 0, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
}

TEST_F(SectionReadTest, CallerBuffersGetWhatFitsAndTheFullSize) {
  HostImage& image = Place(Build(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "0123456789"
)"));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  // The fifth byte lies outside the 4 bytes offered, so 0xEE must survive the truncated copy.
  UINT8 small[5] = {0, 0, 0, 0, 0xEE};
  VOID* buffer = small;
  UINTN size = 4;
  UINT32 authentication = 0;
  EXPECT_EQ(fv->ReadSection(fv, &kFile, EFI_SECTION_RAW, 0, &buffer, &size, &authentication),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(Bytes(small, small + 5), (Bytes{'0', '1', '2', '3', 0xEE}));
  // A buffer of exactly the body's size is enough.
  UINT8 exact[11] = {};
  exact[10] = 0xEE;
  buffer = exact;
  size = 10;
  EXPECT_EQ(fv->ReadSection(fv, &kFile, EFI_SECTION_RAW, 0, &buffer, &size, &authentication), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(Bytes(exact, exact + 11), (Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0xEE}));
  // The calls above left 10 in size, so it is set again to what the small buffer may take.
  buffer = small;
  size = 4;
  EXPECT_EQ(fv->ReadSection(fv, nullptr, EFI_SECTION_RAW, 0, &buffer, &size, &authentication), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fv->ReadSection(fv, &kFile, EFI_SECTION_RAW, 0, nullptr, &size, &authentication), EFI_INVALID_PARAMETER);
}

// A section of its header alone, as the last of the stream and inside an
// encapsulation: found, with an empty body.
TEST_F(SectionReadTest, EmptySectionsAtTheEndOfAStreamAreFound) {
  HostImage& image = Place(Build(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section raw text "first"
  section compress none
    section custom 0x18 hex 00112233445566778899aabbccddeeff
    section raw text ""
  end
  section raw text ""
)"));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  // Instances run through the stream in order and enter the encapsulation: 0 is "first", 1 the
  // empty section inside it, 2 the empty one at the end, and 3 does not exist.
  struct Case {
    UINTN instance;
    EFI_STATUS status;
    size_t size;
  } cases[] = {{0, EFI_SUCCESS, 5}, {1, EFI_SUCCESS, 0}, {2, EFI_SUCCESS, 0}, {3, EFI_NOT_FOUND, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    // Larger than the longest body of 5 bytes, so EFI_WARN_BUFFER_TOO_SMALL cannot hide the
    // expected status.
    UINT8 caller[8] = {};
    VOID* buffer = caller;
    UINTN size = sizeof(caller);
    UINT32 authentication = 0;
    EXPECT_EQ(fv->ReadSection(fv, &kFile, EFI_SECTION_RAW, c.instance, &buffer, &size, &authentication), c.status);
    if (c.status == EFI_SUCCESS) EXPECT_EQ(size, c.size);
    // Into a pool buffer of the foundation's choosing too.
    EFI_STATUS status = EFI_SUCCESS;
    Bytes body = ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, c.instance, &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body.size(), c.size);
  }
  EXPECT_EQ(CheckSectionStreams(), nullptr);
}

TEST_F(SectionReadTest, SearchesPassOverEncapsulationsToLaterSections) {
  HostImage& image = Place(Build(R"(
file driver 3e6c2b1a-0000-4000-8000-000000000001
  section compress none
    section raw text "inside"
  end
  section guid 99999999-2222-3333-4444-555555555555
    section raw text "guided"
  end
  section ui "after both"
)"));
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
  ASSERT_NE(fv, nullptr);
  // User interface text is UTF-16: each ASCII character is followed by a zero byte, and a two-byte
  // terminator ends it, giving 10 * 2 + 2 = 22 bytes.
  Bytes expected;
  for (char c : std::string("after both")) expected.insert(expected.end(), {static_cast<UINT8>(c), 0});
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_USER_INTERFACE, 0), expected);
  EXPECT_EQ(CheckSectionStreams(), nullptr);
}

}  // namespace
