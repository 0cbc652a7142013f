// The order drivers start in: file types, expressions over protocols that
// earlier drivers install, SOR and Schedule, BEFORE/AFTER, the a priori
// file, Untrusted and Trust, nested Dispatch and the dispatch event group.
#include "DispatchTestSupport.h"
#include "foundation/volumes/ConfigTable.h"
#include "pi/FirmwareSection.h"
#include "pi/GuidedSectionExtraction.h"
#include "pi/StatusCode.h"
#include "support/StatusCode.h"

namespace {

using namespace dispatchtest;

const EFI_GUID kA = Guid("2b9e4c10-0000-4a00-8000-00000000000a");
const EFI_GUID kB = Guid("2b9e4c10-0000-4a00-8000-00000000000b");
const EFI_GUID kC = Guid("2b9e4c10-0000-4a00-8000-00000000000c");
const EFI_GUID kD = Guid("2b9e4c10-0000-4a00-8000-00000000000d");
const EFI_GUID kX = Guid("2b9e4c10-0000-4a00-8000-0000000000aa");
const EFI_GUID kB1 = Guid("2b9e4c10-0000-4a00-8000-0000000000b1");
const EFI_GUID kA1 = Guid("2b9e4c10-0000-4a00-8000-0000000000a1");
// P and Q name protocols, whereas the GUIDs above name driver files.
const EFI_GUID kP = Guid("9f3a7700-0000-4b00-8000-000000000001");
const EFI_GUID kQ = Guid("9f3a7700-0000-4b00-8000-000000000002");

// The manifest's name definitions for the GUIDs above.
const std::string kNames = R"(
guid A 2b9e4c10-0000-4a00-8000-00000000000a
guid B 2b9e4c10-0000-4a00-8000-00000000000b
guid C 2b9e4c10-0000-4a00-8000-00000000000c
guid D 2b9e4c10-0000-4a00-8000-00000000000d
guid X 2b9e4c10-0000-4a00-8000-0000000000aa
guid B1 2b9e4c10-0000-4a00-8000-0000000000b1
guid A1 2b9e4c10-0000-4a00-8000-0000000000a1
guid P 9f3a7700-0000-4b00-8000-000000000001
guid Q 9f3a7700-0000-4b00-8000-000000000002
)";

// Writes the manifest text of one file. A null depex leaves the section out altogether, giving a
// driver without an expression, which is not the same as one with an empty expression.
std::string Driver(const char* type, const char* name, const char* depex) {
  std::string text = std::string("file ") + type + " " + name + "\n";
  if (depex != nullptr) text += std::string("  section depex ") + depex + "\n";
  return text + "  section raw text \"body\"\n";
}

TEST_F(DispatchTest, DriversOfEveryDispatchableTypeStartInTypeOrder) {
  Process(kNames + Driver("combined-peim-driver", "A", "TRUE") + Driver("combined-mm-dxe", "B", "TRUE") +
          Driver("driver", "C", "TRUE") + Driver("application", "D", "TRUE"));
  // The application D is left out of the driver list even though its expression is TRUE.
  ASSERT_EQ(CountOf(&DriverList), 3u) << "applications are not drivers";
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // The volume lists the files as A, B, C, but the order follows the types: plain drivers first,
  // then the combined MM kind, then the combined PEIM kind.
  EXPECT_EQ(Images->Started, Names({kC, kB, kA}));
  EXPECT_EQ(Images->Loaded, Images->Started);
  for (const EFI_GUID& name : {kA, kB, kC}) EXPECT_EQ(DriverNamed(name)->Initialized, 1) << Name(name);
}

TEST_F(DispatchTest, ExpressionsWaitForTheProtocolsEarlierDriversInstall) {
  // The order in the volume is the reverse of the order that can run. D's expression is the single
  // byte 08, an END with nothing pushed before it.
  Process(kNames + Driver("driver", "A", "P AND Q") + Driver("driver", "B", "Q") + Driver("driver", "C", "TRUE") +
          "file driver D\n  section custom 0x13 hex 08\n");
  (*Images)[kC].Installs = {kQ};
  (*Images)[kB].Installs = {kP};
  // One call takes several rounds: C starts and installs Q, which frees B; B installs P, which
  // completes A.
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kC, kB, kA}));
  DriverRecord* a = DriverNamed(kA);
  // Both PUSH opcodes of A, at offsets 0 and 17, have become found markers.
  EXPECT_EQ(a->Depex[0], 0xFF);
  EXPECT_EQ(a->Depex[17], 0xFF);
  // END alone never holds.
  EXPECT_EQ(DriverNamed(kD)->Dependent, 1);
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND) << "nothing left that can run";
}

TEST_F(DispatchTest, ADriverWithoutExpressionWaitsForTheArchitecturalProtocols) {
  Process(kNames + Driver("driver", "A", nullptr) + Driver("driver", "B", "TRUE"));
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // B runs without the architectural protocols because its expression says TRUE; A has none, so it
  // falls back to needing all of them.
  EXPECT_EQ(Images->Started, Names({kB}));
  Arch.Install();
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kB, kA}));
}

TEST_F(DispatchTest, SorDriversWaitForScheduleThenTheirExpressionDecides) {
  EFI_HANDLE volume = Process(kNames + Driver("driver", "A", "SOR P") + Driver("driver", "B", "SOR"));
  DriverRecord* a = DriverNamed(kA);
  ASSERT_NE(a, nullptr);
  // SOR sets the driver aside as Unrequested, so Dispatch passes over it whatever the rest of the
  // expression says.
  EXPECT_EQ(a->Unrequested, 1);
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Schedule(volume, &kC), EFI_NOT_FOUND) << "no such driver";
  EXPECT_EQ(Schedule(nullptr, &kA), EFI_NOT_FOUND) << "not in that volume";
  // Called through the services table here, which checks that the slot leads to the same function
  // as the direct calls.
  EXPECT_EQ(DxeServicesTable.Schedule(volume, &kA), EFI_SUCCESS);
  // Schedule only moves the driver to the waiting state. A still needs P, which is why the
  // following Dispatch finds nothing to run.
  EXPECT_EQ(a->Dependent, 1);
  EXPECT_EQ(a->Unrequested, 0);
  EXPECT_EQ(Schedule(volume, &kA), EFI_NOT_FOUND) << "scheduled once";
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND) << "P is still missing";
  // The volume handle's address serves as an arbitrary interface pointer.
  archtest::InstallOnNewHandle(kP, &volume);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kA}));
  // Nothing follows SOR in B's expression, so being scheduled is all that it needs.
  ASSERT_EQ(Schedule(volume, &kB), EFI_SUCCESS);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kA, kB}));
}

TEST_F(DispatchTest, BeforeAndAfterDriversSurroundTheirAnchor) {
  Process(kNames + Driver("driver", "A1", "AFTER X") + Driver("driver", "X", "P") + Driver("driver", "B1", "BEFORE X") +
          Driver("driver", "C", "TRUE") + Driver("driver", "D", "BEFORE A"));
  (*Images)[kC].Installs = {kP};
  EXPECT_TRUE(DriverNamed(kB1)->RunsBefore);
  EXPECT_TRUE(DriverNamed(kA1)->RunsAfter);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // C installs P, which makes X ready, and X then pulls B1 in ahead of itself and A1 in behind. A1
  // comes first in the volume but gains nothing from it.
  EXPECT_EQ(Images->Started, Names({kC, kB1, kX, kA1}));
  // Its anchor is no driver at all: it never runs.
  EXPECT_EQ(DriverNamed(kD)->Dependent, 1);
}

TEST_F(DispatchTest, BeforeChainsRunInnermostFirst) {
  // B1 before X, A1 before B1: A1, B1, X.
  Process(kNames + Driver("driver", "X", "TRUE") + Driver("driver", "B1", "BEFORE X") +
          Driver("driver", "A1", "BEFORE B1"));
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // Putting X in the queue first places B1 before it, and B1 in turn places A1 before itself, so
  // the rule has to be applied again to each driver that is drawn in.
  EXPECT_EQ(Images->Started, Names({kA1, kB1, kX}));
}

TEST_F(DispatchTest, TheAprioriFileRunsFirstInItsOrderWhateverTheExpressions) {
  EFI_HANDLE volume = Process(kNames + Driver("driver", "A", "TRUE") + Driver("driver", "B", "FALSE") +
                              Driver("driver", "C", "SOR") + Driver("driver", "B1", "BEFORE C") +
                              Driver("driver", "D", "TRUE") + R"(
file freeform apriori
  section raw guids C 2b9e4c10-0000-4a00-8000-0000000000ee B C
)");
  // The list reads C, an unknown GUID, B, C. The unknown name matches no driver and the second C
  // is already queued, which leaves C and B.
  EXPECT_EQ(CountOf(&ReadyQueue), 2u) << "queued on arrival; the unknown and repeated names are ignored";
  // The a priori file overrides SOR, so C needs no Schedule call, just as B runs here in spite of
  // its FALSE.
  EXPECT_EQ(DriverNamed(kC)->Unrequested, 0);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // A BEFORE driver whose anchor came from the a priori file never runs.
  EXPECT_EQ(Images->Started, Names({kC, kB, kA, kD}));
  EXPECT_EQ(DriverNamed(kB1)->Dependent, 1);
  EXPECT_EQ(Schedule(volume, &kC), EFI_NOT_FOUND) << "an a priori driver is no longer waiting for Schedule";
}

TEST_F(DispatchTest, AnUntrustedDriverRunsOnlyAfterTrust) {
  EFI_HANDLE volume = Process(kNames + Driver("driver", "A", "TRUE") + Driver("driver", "B", "TRUE") +
                              Driver("driver", "C", "TRUE"));
  (*Images)[kA].LoadResults = {EFI_SECURITY_VIOLATION, EFI_SUCCESS};
  (*Images)[kC].LoadResults = {EFI_LOAD_ERROR, EFI_SUCCESS};
  // A's first load reports a security violation and C's a load error. Both have a success lined up
  // for a second attempt, so whether they run later depends on the dispatcher trying again.
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kB}));
  EXPECT_EQ(Images->Unloaded, Names({kA})) << "the untrusted copy is not kept";
  EXPECT_EQ(DriverNamed(kA)->Untrusted, 1);
  // C counts as Initialized without ever having started; the flag keeps it from being picked up
  // again.
  EXPECT_EQ(DriverNamed(kC)->Initialized, 1) << "another failure gives up for good";
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
  // Trust applies only to a driver marked Untrusted, and C failed for another reason.
  EXPECT_EQ(Trust(volume, &kC), EFI_NOT_FOUND);
  EXPECT_EQ(DxeServicesTable.Trust(volume, &kA), EFI_SUCCESS);
  EXPECT_EQ(Trust(volume, &kA), EFI_NOT_FOUND) << "trusted once";
  // Trust puts A straight into the scheduled state, past the waiting state, as its expression was
  // already satisfied before the first load.
  EXPECT_EQ(DriverNamed(kA)->Scheduled, 1);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kB, kA}));
  // Records load attempts, including failed ones, so A appears twice and C once.
  EXPECT_EQ(Images->Loaded, Names({kA, kB, kC, kA}));
}

TEST_F(DispatchTest, DispatchIsNotReentrantAndTellsTheDispatchGroup) {
  Process(kNames + Driver("driver", "A", "TRUE") + Driver("driver", "B", "P"));
  // Starts as success so that the check below fails if the nested call never happens.
  EFI_STATUS nested = EFI_SUCCESS;
  (*Images)[kA].OnStart = [&] { nested = DxeServicesTable.Dispatch(); };
  (*Images)[kA].Installs = {kP};
  int signals = 0;
  EFI_EVENT member = nullptr;
  ASSERT_EQ(CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, VOID* context) EFIAPI { ++*static_cast<int*>(context); }, &signals,
                &EFI_EVENT_GROUP_DXE_DISPATCH, &member),
            EFI_SUCCESS);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // The inner call returns at once and leaves the work to the outer one, which still finds B after
  // A has installed P.
  EXPECT_EQ(nested, EFI_ALREADY_STARTED);
  EXPECT_EQ(Images->Started, Names({kA, kB}));
  // Once per drained queue after something started: after A, and after B.
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(signals, 2) << "nothing started, nobody told";
  // The flag behind the refusal must be clear again, or each later Dispatch would be turned away.
  EXPECT_EQ(DispatchActive, 0);
  ASSERT_EQ(CloseEvent(member), EFI_SUCCESS);
}

// An extractor for a GUID-defined section whose data is the inner
// sections as they are.
struct PlainExtractor {
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL Protocol{&Extract};
  static EFI_STATUS EFIAPI Extract(const EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL*, const VOID* input, VOID** output,
                                   UINTN* outputSize, UINT32* authentication) {
    auto* section = static_cast<const EFI_GUID_DEFINED_SECTION*>(input);
    // The common header stores the section size as three bytes, lowest first: 34 12 00 gives
    // 0x1234. The contents begin at DataOffset, so the output is the size less that offset.
    UINT32 size = section->CommonHeader.Size[0] | section->CommonHeader.Size[1] << 8 |
                  section->CommonHeader.Size[2] << 16;
    *outputSize = size - section->DataOffset;
    *output = AllocateCopyPool(EfiBootServicesData, *outputSize, static_cast<const UINT8*>(input) + section->DataOffset);
    *authentication = 0;
    // The output is a pool copy that passes to the caller; a null pointer from the copy is
    // reported as lack of memory.
    return *output != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }
};

TEST_F(DispatchTest, ADepexNotExtractableYetIsReadAgainOnEveryPass) {
  // C's expression (AFTER D) sits in a GUID-defined section nobody can
  // extract yet; D waits for P.
  Process(kNames + Driver("driver", "D", "P") + Driver("driver", "A", "TRUE") + R"(
guid G 4f1d0000-0000-4e00-8000-000000000077
file driver C
  section guid G processing-required
    section depex AFTER D
  end
  section raw text "c"
)");
  DriverRecord* c = DriverNamed(kC);
  ASSERT_NE(c, nullptr);
  // The wrapped section could not be opened on arrival, so the driver is flagged for another read
  // instead of being treated as one without an expression.
  EXPECT_EQ(c->DepexRetry, 1);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kA}));
  EXPECT_EQ(c->DepexRetry, 1) << "still not extractable";

  // Static, because the installed protocol and the configuration table keep pointing at these
  // objects after the test body ends.
  static PlainExtractor extractor;
  static EFI_GUID guid = Guid("4f1d0000-0000-4e00-8000-000000000077");
  // The section's GUID is published as a configuration table and as a protocol. The table pointer
  // only has to be non-null, so the GUID's own address will do.
  ASSERT_EQ(InstallConfigurationTable(&guid, &guid), EFI_SUCCESS);
  archtest::InstallOnNewHandle(guid, &extractor.Protocol);
  // This pass reads AFTER D and ties C to its anchor, but D still lacks P, so nothing starts and
  // the status says so.
  EXPECT_EQ(Dispatch(), EFI_NOT_FOUND) << "C's expression is read now, but D has not run";
  EXPECT_EQ(c->DepexRetry, 0);
  EXPECT_EQ(c->RunsAfter, 1);
  EXPECT_EQ(CheckDriverList(), nullptr);
  archtest::InstallOnNewHandle(kP, &extractor);
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  // P releases D, and C follows directly behind it.
  EXPECT_EQ(Images->Started, Names({kA, kD, kC}));
}

// Every status code with the first 8 bytes of its data.
struct CodeRecorder {
  struct Code {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT64 Data;
  };
  EFI_STATUS_CODE_PROTOCOL Protocol{&Report};
  // Static because Report is a plain function that gets no pointer to its recorder.
  inline static std::vector<Code> Codes;
  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                                  EFI_STATUS_CODE_DATA* data) {
    UINT64 bytes = 0;
    // Codes may come without data or with fewer than 8 bytes; these are recorded with 0. The
    // payload begins after the header, at HeaderSize.
    if (data != nullptr && data->Size >= 8) {
      std::memcpy(&bytes, reinterpret_cast<const UINT8*>(data) + data->HeaderSize, sizeof(bytes));
    }
    Codes.push_back({type, value, bytes});
    return EFI_SUCCESS;
  }
};

TEST_F(DispatchTest, EachStartIsBracketedByProgressCodesNamingTheImage) {
  static CodeRecorder recorder;
  // The list outlives a single test, so entries from an earlier one are dropped first.
  CodeRecorder::Codes.clear();
  archtest::InstallOnNewHandle(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &recorder.Protocol);
  ResetStatusCodeCache();
  Process(kNames + Driver("driver", "A", "TRUE") + Driver("driver", "B", "TRUE"));
  std::vector<std::string> seen;
  (*Images)[kA].OnStart = [&] { seen.push_back("A started after " + std::to_string(CodeRecorder::Codes.size())); };
  ASSERT_EQ(Dispatch(), EFI_SUCCESS);
  std::vector<CodeRecorder::Code> progress;
  for (const auto& code : CodeRecorder::Codes) {
    // Other status codes are reported as well, so only the two values that bracket a driver start
    // are kept.
    if (code.Type == EFI_PROGRESS_CODE && (code.Value == 0x03040002 || code.Value == 0x03040003)) progress.push_back(code);
  }
  ASSERT_EQ(progress.size(), 4u);
  // The first 8 bytes of the data are the image handle, which ties each code to its driver.
  const UINT64 a = reinterpret_cast<UINT64>(DriverNamed(kA)->ImageHandle);
  const UINT64 b = reinterpret_cast<UINT64>(DriverNamed(kB)->ImageHandle);
  EXPECT_EQ(progress[0].Value, 0x03040002u);
  EXPECT_EQ(progress[0].Data, a);
  EXPECT_EQ(progress[1].Value, 0x03040003u);
  EXPECT_EQ(progress[1].Data, a);
  // The codes come as begin A, end A, begin B, end B: one start is finished before the next is
  // announced.
  EXPECT_EQ(progress[2].Data, b);
  EXPECT_EQ(progress[3].Data, b);
  ASSERT_EQ(seen.size(), 1u);
  // The entry point ran when exactly one code of any kind had been recorded.
  EXPECT_EQ(seen[0], "A started after 1") << "the begin code comes before the entry point, the end code after";
  ResetStatusCodeCache();
}

TEST_F(DispatchTest, AnAnchorIsMatchedByFileNameInAnyVolume) {
  Process(kNames + Driver("driver", "X", "P") + Driver("driver", "C", "TRUE"));
  // The anchored drivers are in a second volume and arrive after X is already known, so the match
  // cannot depend on a shared volume.
  Process(kNames + Driver("driver", "B1", "BEFORE X") + Driver("driver", "A1", "AFTER X"));
  (*Images)[kC].Installs = {kP};
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Images->Started, Names({kC, kB1, kX, kA1}));
}

TEST_F(DispatchTest, FilePathsAreTheVolumePathAndTheFileNode) {
  EFI_HANDLE volume = Process(kNames + Driver("driver", "A", "TRUE"));
  EXPECT_EQ(Dispatch(), EFI_SUCCESS);
  ASSERT_EQ(Images->Paths.size(), 1u);
  EFI_DEVICE_PATH_PROTOCOL* volumePath = GetDevicePath(volume);
  ASSERT_NE(volumePath, nullptr);
  // Leaves out the end node of the volume's path, because the file node takes its place.
  UINTN volumeSize = DevicePathSize(volumePath) - kEndNodeLength;
  const auto* path = reinterpret_cast<const UINT8*>(Images->Paths[0]);
  // The file node has 20 bytes, a 4-byte header and a 16-byte GUID, and is followed by the 4-byte
  // end node.
  ASSERT_EQ(DevicePathSize(Images->Paths[0]), volumeSize + 20 + 4);
  EXPECT_EQ(std::memcmp(path, volumePath, volumeSize), 0);
  // Type 4, subtype 6, then the length 0x0014 = 20 with its low byte first.
  const UINT8 node[4] = {0x04, 0x06, 0x14, 0x00};
  EXPECT_EQ(std::memcmp(path + volumeSize, node, 4), 0);
  EXPECT_EQ(std::memcmp(path + volumeSize + 4, &kA, 16), 0);
  // Closes the whole path: type 0x7F, subtype 0xFF, length 4.
  const UINT8 end[4] = {0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(path + volumeSize + 20, end, 4), 0);
}

}  // namespace
