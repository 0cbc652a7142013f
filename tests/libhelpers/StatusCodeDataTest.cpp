#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/TestBoot.h"
#include "foundation/start/Globals.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

namespace {

struct Reported {
  EFI_STATUS_CODE_TYPE Type;
  EFI_STATUS_CODE_VALUE Value;
  EFI_GUID Caller;
  std::vector<UINT8> Data;  // the whole record, header included
};
std::vector<Reported> Reports;

EFI_STATUS EFIAPI Record(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID* caller,
                         EFI_STATUS_CODE_DATA* data) {
  Reported r{type, value, caller ? *caller : EFI_GUID{}, {}};
  if (data != nullptr) {
    auto* bytes = reinterpret_cast<const UINT8*>(data);
    r.Data.assign(bytes, bytes + data->HeaderSize + data->Size);
  }
  Reports.push_back(r);
  return EFI_SUCCESS;
}
EFI_STATUS_CODE_PROTOCOL Recorder = {&Record};
EFI_STATUS EFIAPI FindRecorder(EFI_GUID* guid, VOID*, VOID** interface) {
  if (!GuidEqual(*guid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)) return EFI_NOT_FOUND;
  *interface = &Recorder;
  return EFI_SUCCESS;
}

class StatusCodeDataTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Reports.clear();
    ResetStatusCodeCache();
    BootServicesTable.LocateProtocol = &FindRecorder;
  }
};

std::vector<UINT8> ExpectedRecord(const EFI_GUID& type, UINT64 data) {
  std::vector<UINT8> r(28);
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
  for (const auto& c : cases) {
    Reports.clear();
    EXPECT_EQ(StatusCodeWithData(0x03041003, c.Caller, c.Type, &handle), EFI_SUCCESS) << c.What;
    ASSERT_EQ(Reports.size(), 1u) << c.What;
    EXPECT_EQ(Reports[0].Type, EFI_PROGRESS_CODE) << c.What;
    EXPECT_EQ(Reports[0].Value, 0x03041003u) << c.What;
    EXPECT_TRUE(GuidEqual(Reports[0].Caller, c.ExpectedCaller)) << c.What;
    EXPECT_EQ(Reports[0].Data, ExpectedRecord(c.ExpectedType, handle)) << c.What;
  }
}

TEST_F(StatusCodeDataTest, LowByteOfTheTypeDecidesWhatIsPassedOn) {
  struct Case {
    EFI_STATUS_CODE_TYPE Type;
    bool Passed;
  };
  const Case cases[] = {{4, false},           {EFI_ERROR_MAJOR | 4, false}, {0x104, false},
                        {EFI_ERROR_MINOR | EFI_ERROR_CODE, true}, {0x300 | EFI_DEBUG_CODE, true}};
  for (const auto& c : cases) {
    Reports.clear();
    EXPECT_EQ(ReportStatus(c.Type, 1, nullptr, nullptr), c.Passed ? EFI_SUCCESS : EFI_UNSUPPORTED) << c.Type;
    EXPECT_EQ(Reports.size(), c.Passed ? 1u : 0u) << c.Type;
  }
}

}  // namespace
