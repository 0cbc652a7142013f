// Encapsulations read through ReadSection: compressed and GUID-defined
// sections, instance order across nesting, an extractor that arrives late,
// the authentication-status rules, the depth limit, and the extraction
// registry with FoundationExtractor.
#include "VolumeTestSupport.h"

#include "UefiCompress.h"
#include "foundation/decompress/UefiDecompress.h"
#include "foundation/volumes/ConfigTable.h"
#include "foundation/volumes/ExtractionHandlers.h"
#include "uefi/Guids.h"

namespace {

using namespace voltest;

// Name of the file most tests here read; their manifests repeat it as text, so both must change
// together.
const EFI_GUID kFile = Guid("3e6c2b1a-0000-4000-8000-000000000001");
// A GUID-defined format of the tests: the data is stored as it is, and the
// decoder hands back a pointer into the section.
const EFI_GUID kPlainGuid = Guid("5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21");

// Counts the streams on the global StreamList, whichever volume they belong to. Tests therefore
// compare the number before and after a read instead of expecting a fixed total.
size_t OpenStreams() {
  size_t count = 0;
  for (ListEntry* link : ListRange{&StreamList}) {
    (void)link;
    ++count;
  }
  return count;
}

UINT32 SectionSize(const UINT8* section) {
  // The size is 24 bits, low byte first: 0x22, 0, 0 gives 34. The value 0xFFFFFF marks the
  // extended form, whose real size is the 32-bit field at offset 4.
  UINT32 size = section[0] | section[1] << 8 | section[2] << 16;
  if (size == 0xFFFFFF) std::memcpy(&size, section + 4, 4);
  return size;
}
// Offset 20 follows the 4-byte common header and the 16-byte GUID. This holds for the standard
// header form; in the extended form the field sits at 24.
UINT16 DataOffsetOf(const UINT8* section) {
  UINT16 offset = 0;
  std::memcpy(&offset, section + 20, 2);
  return offset;
}

// Counts successful runs of PlainDecode. Tests use it to prove that a section is decoded once, or
// not at all, however often it is read.
int PlainDecodes = 0;
// The status PlainDecode reports; a test sets it before the read that triggers decoding.
UINT32 PlainAuthentication = 0;

// Sizes the output as the section without its header: a 40-byte section with data at 24 gives 16.
// The scratch size is not zero, so the decoder must be handed a scratch buffer, which PlainDecode
// checks.
EFI_STATUS PlainInfo(const VOID* section, UINT32* outputSize, UINT32* scratchSize, UINT16* attributes) {
  auto* bytes = static_cast<const UINT8*>(section);
  *outputSize = SectionSize(bytes) - DataOffsetOf(bytes);
  *scratchSize = 16;
  std::memcpy(attributes, bytes + 22, 2);
  return EFI_SUCCESS;
}
// Replaces the caller's output pointer with one into the section instead of filling a buffer.
// Whoever calls it must copy the data before handing it on as memory of its own.
EFI_STATUS PlainDecode(const VOID* section, VOID** output, VOID* scratch, UINT32* authentication) {
  EXPECT_NE(scratch, nullptr);
  ++PlainDecodes;
  *output = const_cast<UINT8*>(static_cast<const UINT8*>(section)) + DataOffsetOf(static_cast<const UINT8*>(section));
  *authentication = PlainAuthentication;
  return EFI_SUCCESS;
}
// Leaves its outputs untouched and fails with a code that differs from the one ReadSection is
// expected to report.
EFI_STATUS FailingDecode(const VOID*, VOID**, VOID*, UINT32*) { return EFI_VOLUME_CORRUPTED; }

// Registers the plain format and installs FoundationExtractor under it, as
// start-up does for the foundation's own formats.
void InstallPlainExtractor(EXTRACT_DECODE_HANDLER decode = &PlainDecode) {
  // The handler has to be registered before the protocol appears: installing it can trigger
  // extraction at once, and FoundationExtractor refuses a GUID it has no handler for. A failed
  // ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(RegisterExtractionHandler(&kPlainGuid, &PlainInfo, decode), EFI_SUCCESS);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = kPlainGuid;
  ASSERT_EQ(InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE,
                                     const_cast<EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*>(&FoundationExtractor)),
            EFI_SUCCESS);
}

class SectionExtractTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    // Both are globals that outlive a test, so each test starts them from zero.
    PlainDecodes = 0;
    PlainAuthentication = 0;
  }
  void TearDown() override {
    // These checks run after each test, even one that a failed ASSERT ended early, so damage to
    // the streams or the handler table is reported with the test that caused it.
    EXPECT_EQ(CheckSectionStreams(), nullptr);
    EXPECT_EQ(CheckExtractionHandlers(), nullptr);
  }
  // Builds, places and processes a volume in one step. A refused volume comes back as null, so
  // callers assert on the result before reading.
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Open(const std::string& manifest) {
    HostImage& image = Place(Build(manifest));
    return Process(image);
  }
};

TEST_F(SectionExtractTest, StartupInstallsTheDecompressProtocol) {
  EFI_GUID guid = EFI_DECOMPRESS_PROTOCOL_GUID;
  VOID* interface = nullptr;
  ASSERT_EQ(LocateProtocol(&guid, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &DecompressProtocolInstance);
  // Sixteen is one growth step: what start-up registers fits into the first one.
  EXPECT_EQ(ExtractionHandlerTable.Capacity, 16u);
}

TEST_F(SectionExtractTest, StandardCompressedSectionsAreDecompressedOnce) {
  std::string text(3000, 'x');
  // A changing letter at every seventh place keeps the text easy to compress without making it one
  // uniform run, so misplaced output would differ.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section compress standard
    section depex TRUE
    section raw text ")" + text + R"("
  end
  section ui "after"
)");
  ASSERT_NE(fv, nullptr);
  // Taken after the volume is open, so the difference counts only streams that reading creates.
  size_t before = OpenStreams();
  EFI_STATUS status = EFI_SUCCESS;
  // 0x06 is the TRUE opcode and 0x08 the END opcode of a dependency expression.
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_DXE_DEPEX, 0, &status), (Bytes{0x06, 0x08}));
  EXPECT_EQ(status, EFI_SUCCESS);
  size_t afterFirst = OpenStreams();
  EXPECT_EQ(afterFirst, before + 2) << "the file's stream and the decompressed one";
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0), Text(text));
  // Five letters and the terminating null as 16-bit characters make 6 * 2 = 12 bytes. The section
  // lies behind the compressed one, so the search passes through the extracted stream and back
  // out.
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_USER_INTERFACE, 0).size(), 12u);
  EXPECT_EQ(OpenStreams(), afterFirst) << "later reads reuse the extracted stream";
}

TEST_F(SectionExtractTest, StartupPublishesAndServesTheLzmaFormat) {
  EFI_GUID lzma = LzmaSectionGuid;
  VOID* interface = nullptr;
  ASSERT_EQ(LocateProtocol(&lzma, nullptr, &interface), EFI_SUCCESS);
  EXPECT_EQ(interface, &FoundationExtractor);
  EFI_SYSTEM_TABLE* system = ConfigTableSystemTable();
  // Guards the access to entry 0 below.
  ASSERT_GE(system->NumberOfTableEntries, 1u);
  EXPECT_EQ(std::memcmp(&system->ConfigurationTable[0].VendorGuid, &lzma, 16), 0) << "the first table published";
  EXPECT_EQ(std::memcmp(system->ConfigurationTable[0].VendorTable, &lzma, 16), 0);
}

// A PE32 section inside an LZMA section inside a compression section: the
// dependency section is read first, then the image, and each layer is
// extracted once.
TEST_F(SectionExtractTest, LzmaInsideCompressionIsExtractedOnce) {
  std::string image = "MZ";
  // Steps through the letters A to W in a cycle of 23, so the text holds no quote that would end
  // the manifest string.
  for (int i = 0; i < 4000; ++i) image += static_cast<char>('A' + (i * 7) % 23);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section compress standard
    section lzma
      section depex TRUE
      section pe32 text ")" + image + R"("
    end
  end
)");
  ASSERT_NE(fv, nullptr);
  size_t before = OpenStreams();
  EFI_STATUS status = EFI_SUCCESS;
  // Starts at a value no success here leaves behind, so the 0 checked below must have been written
  // by the read.
  UINT32 authentication = 0xFF;
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_DXE_DEPEX, 0, &status, &authentication), (Bytes{0x06, 0x08}));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(authentication, 0u);
  size_t extracted = OpenStreams();
  EXPECT_EQ(extracted, before + 3) << "the file's stream, the decompressed one, the decoded one";
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_PE32, 0, &status), Text(image));
  EXPECT_EQ(OpenStreams(), extracted);
}

TEST_F(SectionExtractTest, InstancesCountDepthFirstAcrossNesting) {
  // Installed before the first read, so the third string is decoded on the way instead of stopping
  // the search. The other GUID has no extractor, and its data is used as it is.
  InstallPlainExtractor();
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section guid 99999999-2222-3333-4444-555555555555
    section raw text "X1"
    section compress standard
      section raw text "X2"
    end
  end
  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21 processing-required
    section raw text "X3"
  end
  section raw text "X4"
)");
  ASSERT_NE(fv, nullptr);
  const char* expected[] = {"X1", "X2", "X3", "X4"};
  for (UINTN instance = 0; instance < 4; ++instance) {
    EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, instance), Text(expected[instance])) << instance;
  }
  EFI_STATUS status = EFI_SUCCESS;
  ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 4, &status);
  EXPECT_EQ(status, EFI_NOT_FOUND);
  // The encapsulations count too, before what they hold.
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_GUID_DEFINED, 1, &status).size(), 20u + 6);
  Bytes compressed = ReadSectionBytes(fv, kFile, EFI_SECTION_COMPRESSION, 0, &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_GE(compressed.size(), 5u);
  // In the returned bytes the 4-byte uncompressed length comes first, so the compression type is
  // at index 4.
  EXPECT_EQ(compressed[4], EFI_STANDARD_COMPRESSION);
  // Four raw reads, a miss and two searches for encapsulations walked past the plain section, yet
  // it was decoded a single time.
  EXPECT_EQ(PlainDecodes, 1);
}

TEST_F(SectionExtractTest, APendingExtractorIsUsedOnceItArrives) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21 processing-required
    section raw text "inside"
  end
)");
  ASSERT_NE(fv, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status);
  // The section is marked processing-required and nothing can process it yet, so the search cannot
  // tell what lies inside. It reports an error rather than a missing section.
  EXPECT_EQ(status, EFI_PROTOCOL_ERROR);
  // Searching for the GUID-defined section itself is not held up.
  ReadSectionBytes(fv, kFile, EFI_SECTION_GUID_DEFINED, 0, &status);
  EXPECT_EQ(status, EFI_SUCCESS);
  // The successful search in between must not have marked the section as done; raw data is still
  // unreachable.
  ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status);
  EXPECT_EQ(status, EFI_PROTOCOL_ERROR);
  EXPECT_EQ(PlainDecodes, 0);

  // Remembers how much serial output exists, so that only the text of the next dump is searched.
  size_t seen = Boot->Serial().size();
  DumpSectionStreams();
  std::string dump = Boot->Serial().substr(seen);
  // 0x22 is the 24-byte GUID-defined header plus a raw section of 4 + 6 bytes.
  EXPECT_NE(dump.find("section type 0x02 at 0x0, 0x22 bytes, waiting for 5C0E9A57-1D2B-4C3F-9E8A-7B6D5C4B3A21"),
            std::string::npos)
      << dump;

  InstallPlainExtractor();
  EXPECT_EQ(PlainDecodes, 1) << "the arrival notification extracts at once";
  seen = Boot->Serial().size();
  DumpSectionStreams();
  dump = Boot->Serial().substr(seen);
  EXPECT_NE(dump.find("section type 0x02 at 0x0, 0x22 bytes, holds stream"), std::string::npos) << dump;
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status), Text("inside"));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(PlainDecodes, 1);
}

TEST_F(SectionExtractTest, AClosedStreamTakesItsPendingWaitWithIt) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21 processing-required
    section raw text "inside"
  end
)");
  ASSERT_NE(fv, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status);
  ASSERT_EQ(status, EFI_PROTOCOL_ERROR);
  VolumeReader* reader = VolumeReaderOf(fv);
  ASSERT_NE(reader, nullptr);
  CachedFile* file = nullptr;
  // Only one file has been read, so the one entry with a stream handle belongs to it.
  for (ListEntry* link : ListRange{&reader->FileList}) {
    CachedFile* entry = LIST_RECORD(link, CachedFile, Link);
    if (entry->StreamHandle != 0) file = entry;
  }
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(CloseStream(file->StreamHandle, FALSE), EFI_SUCCESS);
  // Must follow the close: with the old value left in place, the next read would use a stream that
  // no longer exists instead of opening a new one.
  file->StreamHandle = 0;
  // The extractor arriving now finds no wait to serve.
  InstallPlainExtractor();
  // A wait that outlived its stream would be served here and work on released memory.
  EXPECT_EQ(PlainDecodes, 0);
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status), Text("inside"));
  // The fresh stream finds the extractor installed and decodes during the read itself.
  EXPECT_EQ(PlainDecodes, 1);
}

TEST_F(SectionExtractTest, AuthenticationStatusFollowsTheGuidedSectionAttributes) {
  // The decoder's status counts only if the section carries auth-status-valid; otherwise the
  // file's own status of 0 stays, even when the decoder reports a failed test.
  struct Case {
    const char* attributes;
    UINT32 decoderStatus;
    UINT32 expected;
  } cases[] = {
      {"", EFI_AUTH_STATUS_TEST_FAILED, 0},
      {"auth-status-valid", EFI_AUTH_STATUS_NOT_TESTED, EFI_AUTH_STATUS_NOT_TESTED},
      {"processing-required", EFI_AUTH_STATUS_TEST_FAILED, 0},
      {"processing-required auth-status-valid", EFI_AUTH_STATUS_TEST_FAILED | EFI_AUTH_STATUS_IMAGE_SIGNED,
       EFI_AUTH_STATUS_TEST_FAILED | EFI_AUTH_STATUS_IMAGE_SIGNED},
  };
  int fileNumber = 0;
  std::string manifest;
  for (const Case& c : cases) {
    // The number supplies the last digit of the file name, so the table can hold up to ten cases.
    // The loop below restarts at 0 to form the same names in the same order.
    manifest += "file freeform 3e6c2b1a-0000-4000-8000-00000000001" + std::to_string(fileNumber++) + "\n";
    manifest += "  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21 " + std::string(c.attributes) + "\n";
    manifest += "    section raw text \"data\"\n  end\n";
  }
  InstallPlainExtractor();
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(manifest);
  ASSERT_NE(fv, nullptr);
  fileNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    // Set before the read because decoding happens during it; the value at installation time plays
    // no part.
    PlainAuthentication = c.decoderStatus;
    int decodesBefore = PlainDecodes;
    EFI_STATUS status = EFI_SUCCESS;
    UINT32 authentication = 0xFFFF;
    EFI_GUID name = Guid(("3e6c2b1a-0000-4000-8000-00000000001" + std::to_string(fileNumber++)).c_str());
    EXPECT_EQ(ReadSectionBytes(fv, name, EFI_SECTION_RAW, 0, &status, &authentication), Text("data"));
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(authentication, c.expected);
    // An extractor registered for the GUID is used whatever the attributes.
    EXPECT_EQ(PlainDecodes - decodesBefore, 1);
  }
}

TEST_F(SectionExtractTest, DataAsIsWithoutAnExtractorKeepsTheParentStatus) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21
    section raw text "plain"
  end
file freeform 3e6c2b1a-0000-4000-8000-000000000002
  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21 auth-status-valid
    section raw text "marked"
  end
)");
  ASSERT_NE(fv, nullptr);
  UINT32 authentication = 0xFFFF;
  EFI_STATUS status = EFI_SUCCESS;
  EXPECT_EQ(ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status, &authentication), Text("plain"));
  // Without auth-status-valid the section adds nothing, and the 0 of the surrounding file remains.
  EXPECT_EQ(authentication, 0u);
  EXPECT_EQ(ReadSectionBytes(fv, Guid("3e6c2b1a-0000-4000-8000-000000000002"), EFI_SECTION_RAW, 0, &status,
                             &authentication),
            Text("marked"));
  // The section claims to carry a signature, but nothing was there to check it, so the data is
  // delivered as signed and not tested.
  EXPECT_EQ(authentication, EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED);
  EXPECT_EQ(PlainDecodes, 0);
}

TEST_F(SectionExtractTest, NestingStopsAtSixteenStreams) {
  // The file's own stream counts towards the limit. Fifteen encapsulations make 16 streams and
  // still work; the sixteenth would need a seventeenth stream, and its contents are treated as not
  // found.
  struct Case {
    int depth;
    EFI_STATUS expected;
  } cases[] = {{15, EFI_SUCCESS}, {16, EFI_NOT_FOUND}, {17, EFI_NOT_FOUND}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string manifest = "file freeform 3e6c2b1a-0000-4000-8000-000000000001\n";
    // Alternates both compression kinds, starting with standard, so the limit is shown to count
    // layers whether or not their data is packed.
    for (int i = 0; i < c.depth; ++i) manifest += i % 2 ? "section compress none\n" : "section compress standard\n";
    manifest += "section raw text \"deep\"\n";
    for (int i = 0; i < c.depth; ++i) manifest += "end\n";
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(manifest);
    ASSERT_NE(fv, nullptr);
    EFI_STATUS status = EFI_SUCCESS;
    Bytes body = ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status);
    EXPECT_EQ(status, c.expected);
    if (c.expected == EFI_SUCCESS) EXPECT_EQ(body, Text("deep"));
  }
}

// Compression sections changed in place after the build.
TEST_F(SectionExtractTest, MalformedCompressionSectionsAreRefused) {
  // One byte is changed per case. In the section the uncompressed length starts at 4 and the type
  // is at 8. The raw section inside has 4 + 26 = 30 bytes, so a length of 0x40 asks for more than
  // there is.
  struct Case {
    const char* what;
    size_t at;  // offset in the section
    UINT8 value;
    EFI_STATUS expected;
  } cases[] = {
      {"compression type 2", 8, 2, EFI_UNSUPPORTED},
      {"compression type 0xFF", 8, 0xFF, EFI_UNSUPPORTED},
      {"uncompressed length past the data", 4, 0x40, EFI_NOT_FOUND},
      {"standard data that does not decode", 8, EFI_STANDARD_COMPRESSION, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = Build(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section compress none
    section raw text "0123456789abcdef0123456789"
  end
)");
    auto files = FilesOf(bytes.data(), bytes.size());
    ASSERT_EQ(files.size(), 1u);
    // File offset plus header size is the start of the first section. The change comes before
    // Place, so the volume is processed with the damage already in it.
    bytes[files[0].offset + files[0].headerSize + c.at] = c.value;
    HostImage& image = Place(bytes);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(image);
    ASSERT_NE(fv, nullptr);
    EFI_STATUS status = EFI_SUCCESS;
    ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status);
    EXPECT_EQ(status, c.expected);
  }
}

TEST_F(SectionExtractTest, AFailingExtractorIsAProtocolError) {
  InstallPlainExtractor(&FailingDecode);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Open(R"(
file freeform 3e6c2b1a-0000-4000-8000-000000000001
  section guid 5c0e9a57-1d2b-4c3f-9e8a-7b6d5c4b3a21 processing-required
    section raw text "inside"
  end
)");
  ASSERT_NE(fv, nullptr);
  EFI_STATUS status = EFI_SUCCESS;
  ReadSectionBytes(fv, kFile, EFI_SECTION_RAW, 0, &status);
  // The decoder's own code does not reach the reader; a failing extractor looks the same as one
  // that is missing.
  EXPECT_EQ(status, EFI_PROTOCOL_ERROR);
}

TEST_F(SectionExtractTest, RegisteringAGuidTwiceKeepsOneEntryWithTheSecondHandlers) {
  // The old count is also the index the new entry will get, which the handler check below relies
  // on.
  UINT32 before = ExtractionHandlerTable.Count;
  UINTN tablesBefore = ConfigTableSystemTable()->NumberOfTableEntries;
  ASSERT_EQ(RegisterExtractionHandler(&kPlainGuid, &PlainInfo, &FailingDecode), EFI_SUCCESS);
  ASSERT_EQ(RegisterExtractionHandler(&kPlainGuid, &PlainInfo, &PlainDecode), EFI_SUCCESS);
  EXPECT_EQ(ExtractionHandlerTable.Count, before + 1);
  EXPECT_EQ(ConfigTableSystemTable()->NumberOfTableEntries, tablesBefore + 1);
  // The second registration replaced the handler in place, and the published table was not added
  // again.
  EXPECT_EQ(ExtractionHandlerTable.DecodeHandlers[before], &PlainDecode);
  VOID* table = nullptr;
  EFI_SYSTEM_TABLE* system = ConfigTableSystemTable();
  for (UINTN i = 0; i < system->NumberOfTableEntries; ++i) {
    if (std::memcmp(&system->ConfigurationTable[i].VendorGuid, &kPlainGuid, 16) == 0) {
      table = system->ConfigurationTable[i].VendorTable;
    }
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(std::memcmp(table, &kPlainGuid, 16), 0) << "the table holds the GUID itself";
}

TEST_F(SectionExtractTest, TheTableGrowsInStepsOfSixteen) {
  UINT32 before = ExtractionHandlerTable.Count;
  for (UINT32 i = 0; i < 40; ++i) {
    // This copy ends with each round, so the table has to keep the GUID's value and not a pointer
    // to it.
    EFI_GUID guid = kPlainGuid;
    guid.Data1 = 0xA0000000u + i;
    ASSERT_EQ(RegisterExtractionHandler(&guid, &PlainInfo, &PlainDecode), EFI_SUCCESS);
    ASSERT_EQ(CheckExtractionHandlers(), nullptr);
  }
  EXPECT_EQ(ExtractionHandlerTable.Count, before + 40);
  // Rounds up to a multiple of 16: with one entry before, 41 + 15 = 56 gives 3 * 16 = 48.
  EXPECT_EQ(ExtractionHandlerTable.Capacity, (before + 40 + 15) / 16 * 16);
  EFI_GUID last = kPlainGuid;
  last.Data1 = 0xA0000000u + 39;
  // Entries keep the order of registration through each growth, so the last GUID is at the last
  // index.
  EXPECT_EQ(std::memcmp(&ExtractionHandlerTable.Guids[before + 39], &last, 16), 0);
}

TEST_F(SectionExtractTest, FoundationExtractorServesOnlyRegisteredGuids) {
  // A GUID-defined section by hand: size 40, GUID at 4, data offset 24 at byte 20, attributes left
  // at 0, and 16 bytes of data from 24 on.
  UINT8 section[40] = {40, 0, 0, EFI_SECTION_GUID_DEFINED};
  EFI_GUID other = Guid("11111111-2222-3333-4444-555555555555");
  std::memcpy(section + 4, &other, 16);
  section[20] = 24;
  VOID* output = nullptr;
  UINTN size = 0;
  UINT32 authentication = 0;
  EXPECT_EQ(FoundationExtractor.ExtractSection(&FoundationExtractor, section, &output, &size, &authentication),
            EFI_UNSUPPORTED);
  ASSERT_EQ(RegisterExtractionHandler(&kPlainGuid, &PlainInfo, &PlainDecode), EFI_SUCCESS);
  // The plain format is registered now, but the section still names the other GUID: the lookup
  // goes by the section, not by whether the table has entries.
  EXPECT_EQ(FoundationExtractor.ExtractSection(&FoundationExtractor, section, &output, &size, &authentication),
            EFI_UNSUPPORTED);
  std::memcpy(section + 4, &kPlainGuid, 16);
  for (int i = 24; i < 40; ++i) section[i] = static_cast<UINT8>(i);
  ASSERT_EQ(FoundationExtractor.ExtractSection(&FoundationExtractor, section, &output, &size, &authentication),
            EFI_SUCCESS);
  ASSERT_EQ(size, 16u);
  EXPECT_NE(output, section + 24) << "the caller gets a pool copy, not a pointer into the section";
  EXPECT_EQ(std::memcmp(output, section + 24, 16), 0);
  // The copy belongs to the caller, who has to free it.
  EXPECT_EQ(FreePool(output), EFI_SUCCESS);
}

}  // namespace

namespace {

using namespace voltest;

// Nested volumes as fvbuild places them: on their own alignment inside the
// FV-image section, so the foundation takes them where they lie in the
// outer volume (outside system memory, where a misaligned volume is
// refused) as well as from the pool copy ReadSection makes.
class NestedVolumeTest : public FoundationTest {};

TEST_F(NestedVolumeTest, NestedVolumesAreAlignedInTheirFiles) {
  struct Case {
    const char* alignment;  // of the nested volume
    uint64_t expected;
  } cases[] = {{"", 8}, {"alignment 16", 16}, {"alignment 4K", 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    // The one-byte file in front shifts what follows, so the alignment has to come from the
    // builder's placement and not from a lucky offset.
    std::string manifest = std::string(R"(
file raw 3e6c2b1a-0000-4000-8000-0000000000aa
  data text "x"
file fv-image 3e6c2b1a-0000-4000-8000-000000000001
  section depex TRUE
  section fv-image
    )") + c.alignment + R"(
    file driver 3e6c2b1a-0000-4000-8000-000000000002
      section pe32 text "MZ inner"
  end
)";
    Bytes bytes = Build(manifest);
    auto files = FilesOf(bytes.data(), bytes.size());
    ASSERT_EQ(files.size() >= 2, true);
    // The file with the nested volume is the last one in the manifest, so it is taken from the
    // back rather than by a fixed index.
    const fvbuild::FileInfo& file = files.back();
    const fvbuild::SectionInfo& image = file.sections.back();
    ASSERT_EQ(image.type, EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
    // Sums the file's position, its header, the section's place in the file and the section
    // header, which gives the first byte of the nested volume in the outer image.
    uint64_t at = file.offset + file.headerSize + image.offset + image.headerSize;
    EXPECT_EQ(at % c.expected, 0u) << "volume at offset 0x" << std::hex << at;

    HostImage& outer = Place(bytes);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = Process(outer);
    ASSERT_NE(fv, nullptr);
    EFI_STATUS status = EFI_SUCCESS;
    Bytes copy = ReadSectionBytes(fv, kFile, EFI_SECTION_FIRMWARE_VOLUME_IMAGE, 0, &status);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(copy, image.body);
    // In place, where the outer volume holds it.
    EFI_HANDLE handle = nullptr;
    // Uses the bytes inside the outer image, not the copy; the copy only supplies the length.
    ASSERT_EQ(DxeServicesTable.ProcessFirmwareVolume(outer.Data + at, copy.size(), &handle), EFI_SUCCESS);
    EFI_FIRMWARE_VOLUME2_PROTOCOL* inner = VolumeOn(handle);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(ReadSectionBytes(inner, Guid("3e6c2b1a-0000-4000-8000-000000000002"), EFI_SECTION_PE32, 0),
              Text("MZ inner"));
  }
}

}  // namespace

namespace {

using namespace voltest;

class LargeFormTest : public FoundationTest {};

// Encapsulations in the extended-size header form (FFS3), built by hand:
// their fields sit 4 bytes further on.
TEST_F(LargeFormTest, LargeFormEncapsulationsAreExtracted) {
  // An ordinary raw section: 4 header bytes and 6 of text make the size 0x0A. The three cases wrap
  // this same content.
  Bytes inner = {0x0A, 0, 0, EFI_SECTION_RAW, 'l', 'a', 'r', 'g', 'e', '!'};
  auto put32 = [](Bytes& out, uint32_t value) {
    // Appends the low byte first, as section headers store their numbers.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(value >> (8 * i)));
  };
  struct Case {
    const char* what;
    Bytes section;
  };
  std::vector<Case> cases;
  {
    Bytes s = {0xFF, 0xFF, 0xFF, EFI_SECTION_COMPRESSION};
    // 13 is the 8-byte extended header, the 4-byte uncompressed length and the type byte; with the
    // 10 bytes inside, the section has 23.
    put32(s, static_cast<uint32_t>(13 + inner.size()));
    put32(s, static_cast<uint32_t>(inner.size()));
    s.push_back(EFI_NOT_COMPRESSED);
    s.insert(s.end(), inner.begin(), inner.end());
    cases.push_back({"not compressed", s});
  }
  {
    Bytes packed = compress::UefiCompress(inner.data(), inner.size());
    Bytes s = {0xFF, 0xFF, 0xFF, EFI_SECTION_COMPRESSION};
    put32(s, static_cast<uint32_t>(13 + packed.size()));
    // The uncompressed length stays at 10, the size after decoding, while the section size above
    // follows the packed data.
    put32(s, static_cast<uint32_t>(inner.size()));
    s.push_back(EFI_STANDARD_COMPRESSION);
    s.insert(s.end(), packed.begin(), packed.end());
    cases.push_back({"standard", s});
  }
  {
    Bytes s = {0xFF, 0xFF, 0xFF, EFI_SECTION_GUID_DEFINED};
    // 28 is the 8-byte extended header, the 16-byte GUID and two 16-bit fields; the whole section
    // has 38 bytes.
    put32(s, static_cast<uint32_t>(28 + inner.size()));
    EFI_GUID guid = Guid("99999999-2222-3333-4444-555555555555");
    s.insert(s.end(), reinterpret_cast<UINT8*>(&guid), reinterpret_cast<UINT8*>(&guid) + 16);
    // Data offset 28, then attributes 0. Without processing-required the contents can be read
    // although no extractor serves this GUID.
    s.insert(s.end(), {28, 0, 0, 0});
    s.insert(s.end(), inner.begin(), inner.end());
    cases.push_back({"GUID-defined, data as is", s});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UINT64 handle = 0;
    ASSERT_EQ(OpenStream(c.section.size(), const_cast<UINT8*>(c.section.data()), TRUE, 0, &handle), EFI_SUCCESS);
    EFI_SECTION_TYPE raw = EFI_SECTION_RAW;
    // A null buffer asks the reader to allocate one, which is why it is freed below.
    VOID* buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    ASSERT_EQ(ReadStreamSection(handle, &raw, 0, &buffer, &size, &authentication, TRUE), EFI_SUCCESS);
    EXPECT_EQ(Bytes(static_cast<UINT8*>(buffer), static_cast<UINT8*>(buffer) + size), Text("large!"));
    (void)FreePool(buffer);
    // Without large sections the encapsulation itself is not delivered.
    EFI_SECTION_TYPE outer = c.section[3];
    // Cleared because the old buffer is gone; the next call must not take it for one supplied by
    // the caller.
    buffer = nullptr;
    EXPECT_EQ(ReadStreamSection(handle, &outer, 0, &buffer, &size, &authentication, FALSE), EFI_NOT_FOUND);
    EXPECT_EQ(CloseStream(handle, TRUE), EFI_SUCCESS);
    EXPECT_EQ(CheckSectionStreams(), nullptr);
  }
}

}  // namespace
