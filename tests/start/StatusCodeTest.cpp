/*
 * Routes status code reports into a recording protocol and checks which ones arrive and with what
 * values. FakeLocateProtocol stands in the boot services table and gives out Recorder only while
 * RecorderInstalled is set; RecordStatusCode then appends what it receives to Reports. These
 * globals are shared by the tests, so SetUp clears them, and the library's cached protocol, before
 * a test reports anything. Lookups counts the searches, which is how caching becomes visible.
 */
#include <gtest/gtest.h>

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
  UINT32 Instance;
  EFI_GUID Caller;
};
std::vector<Reported> Reports;
int Lookups = 0;

EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                   const EFI_GUID* caller, EFI_STATUS_CODE_DATA*) {
  // A report without a caller is stored with a zeroed GUID, so a null pointer is not dereferenced
  // here.
  Reports.push_back({type, value, instance, caller ? *caller : EFI_GUID{}});
  return EFI_SUCCESS;
}
EFI_STATUS_CODE_PROTOCOL Recorder = {&RecordStatusCode};
bool RecorderInstalled = false;

EFI_STATUS EFIAPI FakeLocateProtocol(EFI_GUID* guid, VOID*, VOID** interface) {
  ++Lookups;
  if (!RecorderInstalled || !GuidEqual(*guid, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID)) return EFI_NOT_FOUND;
  *interface = &Recorder;
  return EFI_SUCCESS;
}

// A booted foundation whose LocateProtocol slot finds a recording
// status-code protocol once it is "installed".
class StatusCodeTest : public FoundationTest {
 protected:
  void SetUp() override {
    FoundationTest::SetUp();
    Reports.clear();
    Lookups = 0;
    RecorderInstalled = false;
    // Once found, the protocol is used without another search. A pointer cached by an earlier test
    // would therefore bypass RecorderInstalled and keep Lookups at 0.
    ResetStatusCodeCache();
    BootServicesTable.LocateProtocol = &FakeLocateProtocol;
  }
};

TEST_F(StatusCodeTest, ResetNotReadyReportsTheMinorErrorWithTheFoundationCaller) {
  RecorderInstalled = true;
  RuntimeServicesCopy->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
  ASSERT_EQ(Reports.size(), 1u);
  EXPECT_EQ(Reports[0].Type, 0x40000002u);
  EXPECT_EQ(Reports[0].Value, 0x03111000u);
  EXPECT_EQ(Reports[0].Instance, 0u);
  EXPECT_TRUE(GuidEqual(Reports[0].Caller, FoundationCallerId));
}

TEST_F(StatusCodeTest, OnlyProgressErrorAndDebugCodesArePassedOn) {
  RecorderInstalled = true;
  struct Case {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS Expected;
  };
  // The kind of code is in the low bits: 0 and 4 lie just outside progress, error and debug.
  // Severity bits do not decide, so an error with EFI_ERROR_MAJOR passes while EFI_ERROR_MINOR
  // with kind 0x7F does not.
  const Case cases[] = {{EFI_PROGRESS_CODE, EFI_SUCCESS},         {EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_SUCCESS},
                        {EFI_DEBUG_CODE, EFI_SUCCESS},            {0, EFI_UNSUPPORTED},
                        {4, EFI_UNSUPPORTED},                     {EFI_ERROR_MINOR | 0x7F, EFI_UNSUPPORTED}};
  for (const auto& c : cases) {
    size_t before = Reports.size();
    EXPECT_EQ(ReportStatus(c.Type, 0x03041000, nullptr, nullptr), c.Expected) << "type " << c.Type;
    EXPECT_EQ(Reports.size(), before + (c.Expected == EFI_SUCCESS ? 1 : 0)) << "type " << c.Type;
  }
}

TEST_F(StatusCodeTest, AbsentProtocolIsLookedUpAgainAndThenCached) {
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 1, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 2, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Lookups, 2);
  RecorderInstalled = true;
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 3, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 4, nullptr, nullptr), EFI_SUCCESS);
  // Two misses and one hit make 3 searches; the fourth report uses the cached pointer. A miss is
  // not cached, so a protocol installed late is still found.
  EXPECT_EQ(Lookups, 3);
  ASSERT_EQ(Reports.size(), 2u);
  EXPECT_EQ(Reports[1].Value, 4u);
}

TEST_F(StatusCodeTest, NoBootServicesMeansUnsupported) {
  RecorderInstalled = true;
  EFI_BOOT_SERVICES* saved = LibBootServices;
  LibBootServices = nullptr;
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 1, nullptr, nullptr), EFI_UNSUPPORTED);
  LibBootServices = saved;
  EXPECT_TRUE(Reports.empty());
}

}  // namespace
