/*
 * Drives status-code reports through a fake protocol and checks which reports get through and what
 * record arrives. The code under test asks the LocateProtocol slot for the protocol, FindRecorder
 * counts the lookup and hands out whatever Installed points at, and Record then copies the report
 * into Reports. These globals are shared by the tests, so SetUp restores them and empties the
 * library's cached protocol before a test body runs. A test then changes Installed or the slots
 * and compares the returned status, Lookups and Reports.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "support/Library.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

namespace {

struct Reported {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  EFI_GUID Caller;
  std::vector<UINT8> Data;  // the whole record, header included
  UINT32 Instance;
};
std::vector<Reported> Reports;

// Copies the caller GUID and the record by value, since the pointers belong to the reporter and
// the tests look at them after the call has returned. A null caller is stored as an all-zero GUID
// and a null record as empty Data. The length comes from the record's own two size fields, so a
// wrong HeaderSize or Size shows up as a Data mismatch.
EFI_STATUS EFIAPI Record(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                         const EFI_GUID* caller, EFI_STATUS_CODE_DATA* data) {
  Reported r{type, value, caller ? *caller : EFI_GUID{}, {}, instance};
  if (data != nullptr) {
    auto* bytes = reinterpret_cast<const UINT8*>(data);
    r.Data.assign(bytes, bytes + data->HeaderSize + data->Size);
  }
  Reports.push_back(r);
  return EFI_SUCCESS;
}
EFI_STATUS_CODE_PROTOCOL Recorder = {&Record};
// What LocateProtocol finds for the status-code protocol: the recorder, an
// instance without a function, or nothing; every lookup is counted.
EFI_STATUS_CODE_PROTOCOL* Installed = &Recorder;
int Lookups = 0;
EFI_STATUS EFIAPI FindRecorder(EFI_GUID* guid, VOID*, VOID** interface) {
  ++Lookups;
  // Both a request for some other protocol and a null Installed end as EFI_NOT_FOUND, and both
  // have already been counted.
  if (!GuidEqual(*guid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID) || Installed == nullptr) return EFI_NOT_FOUND;
  *interface = Installed;
  return EFI_SUCCESS;
}

class StatusCodeDataTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Reports.clear();
    // A protocol once found is kept across reports. Without this reset, a test would inherit the
    // one found by an earlier test and its lookup count would start from the wrong state.
    ResetStatusCodeCache();
    Installed = &Recorder;
    Lookups = 0;
    BootServicesTable.LocateProtocol = &FindRecorder;
  }
};

// Builds the expected bytes by hand: 2 for the header size, 2 for the data size, 16 for the type
// GUID and 8 for the data, 28 in total.
std::vector<UINT8> ExpectedRecord(const EFI_GUID& type, UINT64 data) {
  std::vector<UINT8> r(28);
  // The data size counts the 8 payload bytes alone, without the 20 of the header.
  UINT16 headerSize = 20, size = 8;
  std::memcpy(&r[0], &headerSize, 2);
  std::memcpy(&r[2], &size, 2);
  std::memcpy(&r[4], &type, 16);
  std::memcpy(&r[20], &data, 8);
  return r;
}

TEST_F(StatusCodeDataTest, RecordCarriesHeaderTypeAndEightBytes) {
  constexpr EFI_GUID kCaller = {0xCA11E5, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  constexpr EFI_GUID kType = {0x7E, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
  const UINT64 handle = 0x1122334455667788ull;
  struct Case {
    const char* What;
    const EFI_GUID* Caller;
    const EFI_GUID* Type;
    EFI_GUID ExpectedCaller, ExpectedType;
  };
  const Case cases[] = {
      {"defaults", nullptr, nullptr, FoundationCallerId, EFI_STATUS_CODE_SPECIFIC_DATA_GUID},
      {"given caller and type", &kCaller, &kType, kCaller, kType},
  };
  const UINT64 none = 0;
  for (const auto& c : cases) {
    Reports.clear();
    EXPECT_EQ(StatusCodeWithData(0x03041003, c.Caller, c.Type, &handle), EFI_SUCCESS) << c.What;
    ASSERT_EQ(Reports.size(), 1u) << c.What;
    EXPECT_EQ(Reports[0].Type, EFI_PROGRESS_CODE) << c.What;
    EXPECT_EQ(Reports[0].Value, 0x03041003u) << c.What;
    EXPECT_TRUE(GuidEqual(Reports[0].Caller, c.ExpectedCaller)) << c.What;
    EXPECT_EQ(Reports[0].Data, ExpectedRecord(c.ExpectedType, handle)) << c.What;
  }
  Reports.clear();
  EXPECT_EQ(StatusCodeWithData(0x03041003, nullptr, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Data, ExpectedRecord(EFI_STATUS_CODE_SPECIFIC_DATA_GUID, none)) << "no data: eight zero bytes";
}

TEST_F(StatusCodeDataTest, LowByteOfTheTypeDecidesWhatIsPassedOn) {
  struct Case {
    EFI_STATUS_CODE_TYPE Type;
    bool Passed;
  };
  // Flags above the low byte must not influence the choice: 0x104 has low byte 4 and is refused
  // like plain 4, while 0x300 combined with the debug code is still passed on.
  const Case cases[] = {{4, false},           {EFI_ERROR_MAJOR | 4, false}, {0x104, false},
                        {EFI_ERROR_MINOR | EFI_ERROR_CODE, true}, {0x300 | EFI_DEBUG_CODE, true}};
  for (const auto& c : cases) {
    Reports.clear();
    EXPECT_EQ(ReportStatus(c.Type, 1, nullptr, nullptr), c.Passed ? EFI_SUCCESS : EFI_UNSUPPORTED) << c.Type;
    EXPECT_EQ(Reports.size(), c.Passed ? 1u : 0u) << c.Type;
  }
}

TEST_F(StatusCodeDataTest, ProtocolIsLookedUpUntilFoundThenKept) {
  EFI_STATUS_CODE_PROTOCOL withoutFunction = {nullptr};
  struct Step {
    const char* What;
    EFI_STATUS_CODE_PROTOCOL* Installed;
    EFI_STATUS Result;
    int Lookups;  // in total so far
    size_t Reports;
  };
  // The rows depend on their order, because the lookup count and the report count run on from row
  // to row. In the last row Installed is null again, yet the report succeeds with the count still
  // at 4, which proves that the kept pointer was used.
  const Step steps[] = {
      {"not installed", nullptr, EFI_UNSUPPORTED, 1, 0},
      {"still not installed: looked up again", nullptr, EFI_UNSUPPORTED, 2, 0},
      {"an instance without a function counts as none", &withoutFunction, EFI_UNSUPPORTED, 3, 0},
      {"installed: found and used", &Recorder, EFI_SUCCESS, 4, 1},
      {"kept: no further lookup", nullptr, EFI_SUCCESS, 4, 2},
  };
  for (const auto& s : steps) {
    Installed = s.Installed;
    EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 7, &FoundationCallerId, nullptr), s.Result) << s.What;
    EXPECT_EQ(Lookups, s.Lookups) << s.What;
    ASSERT_EQ(Reports.size(), s.Reports) << s.What;
  }
  EXPECT_EQ(Reports[0].Instance, 0u);
  EXPECT_EQ(Reports[0].Value, 7u);
  EXPECT_TRUE(GuidEqual(Reports[0].Caller, FoundationCallerId));
}

TEST_F(StatusCodeDataTest, NothingIsReportedWithoutTheBootServicesOrLocateProtocol) {
  BootServicesTable.LocateProtocol = nullptr;  // as after ExitBootServices cleared the table
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE, 1, nullptr, nullptr), EFI_UNSUPPORTED);
  // The pointer is put back before the later calls, which reach LocateProtocol through it again.
  EFI_BOOT_SERVICES* saved = LibBootServices;
  LibBootServices = nullptr;  // an image whose library globals are not set yet
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE, 1, nullptr, nullptr), EFI_UNSUPPORTED);
  LibBootServices = saved;
  EXPECT_TRUE(Reports.empty());
  // Once the service is back the next report finds the protocol.
  BootServicesTable.LocateProtocol = &FindRecorder;
  // This also shows that the two failures above were not remembered as a final answer.
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE, 1, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Reports.size(), 1u);
}

}  // namespace
