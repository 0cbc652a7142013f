/*
 * Runs the hand-off to boot device selection again with none, nearly all or all of the required
 * protocols installed, and checks the status codes, serial messages, step states and BDS calls
 * that result. Each test installs its protocols first, then the status recorder, then calls
 * RunHandOff. That order matters where codes are counted: anything reported while protocols arrive
 * stays out of the record.
 */
#include <gtest/gtest.h>

#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/ArchProtocols.h"
#include "foundation/start/ArchProtocolTable.h"
#include "foundation/start/Startup.h"

namespace {

using archtest::CpuDouble;
using archtest::InstallOnNewHandle;
using archtest::RecordingBds;
using archtest::RuntimeDouble;
using archtest::ScriptedTimer;
using archtest::StatusRecorder;

constexpr EFI_STATUS_CODE_TYPE kNoArchType = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
constexpr EFI_STATUS_CODE_VALUE kNoArch = 0x03041000;
constexpr EFI_STATUS_CODE_VALUE kHandOff = 0x03041001;

// Start-up runs to its end in the harness; these tests arm the protocols a
// dispatch would have produced and run the hand-off steps again.
class HandOffTest : public FoundationTest {
 protected:
  // Walks the required table only; a null argument skips nothing. The four protocols with doubles
  // get them, and the rest share Unused, which is non-null but holds zeros and so must not be
  // called through.
  void InstallAllBut(const EFI_GUID* skipped) {
    for (ArchProtocolEntry* entry = ArchProtocolTable; entry->Guid != nullptr; ++entry) {
      if (skipped != nullptr && GuidEqual(*entry->Guid, *skipped)) continue;
      VOID* interface = nullptr;
      if (GuidEqual(*entry->Guid, EFI_CPU_ARCH_PROTOCOL_GUID)) interface = &Cpu.Protocol;
      if (GuidEqual(*entry->Guid, EFI_TIMER_ARCH_PROTOCOL_GUID)) interface = &Timer.Protocol;
      if (GuidEqual(*entry->Guid, EFI_BDS_ARCH_PROTOCOL_GUID)) interface = &Bds.Protocol;
      if (GuidEqual(*entry->Guid, EFI_RUNTIME_ARCH_PROTOCOL_GUID)) interface = &Runtime.Protocol;
      InstallOnNewHandle(*entry->Guid, interface != nullptr ? interface : &Unused);
    }
  }
  // The hand-off is expected to end in a halt even when BDS was entered, because the recording
  // entry returns to its caller.
  void RunHandOff() { EXPECT_TRUE(Boot->RunUntilHalt([] { HandOffToBootDeviceSelection(); })); }

  StatusRecorder Codes;
  CpuDouble Cpu;
  ScriptedTimer Timer;
  RecordingBds Bds;
  RuntimeDouble Runtime;
  UINT64 Unused[4] = {};
};

TEST_F(HandOffTest, WithoutProtocolsTheFirstMissingIsReportedOnceAndNoBdsIsCalled) {
  // These states and the messages below stem from the harness's own start-up, before RunHandOff is
  // called.
  EXPECT_EQ(StartupSteps[24], StepState::Skipped);
  EXPECT_EQ(StartupSteps[26], StepState::Skipped);
  EXPECT_NE(Boot->Serial().find("architectural protocol EFI_SECURITY_ARCH_PROTOCOL_GUID did not arrive"),
            std::string::npos);
  EXPECT_NE(Boot->Serial().find("no boot device selection protocol arrived"), std::string::npos);

  Codes.Install();
  RunHandOff();
  // Nine or more protocols may be missing, yet one error code is expected, followed by the
  // hand-off code, which is reported even with no BDS to enter.
  ASSERT_EQ(Codes.Codes.size(), 2u);
  EXPECT_EQ(Codes.Codes[0].Type, kNoArchType);
  EXPECT_EQ(Codes.Codes[0].Value, kNoArch);
  EXPECT_EQ(Codes.Codes[1].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(Codes.Codes[1].Value, kHandOff);
}

TEST_F(HandOffTest, AMissingWatchdogIsNamedAndBdsIsStillEntered) {
  InstallAllBut(&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID);
  Codes.Install();
  RunHandOff();
  EXPECT_TRUE(Codes.Saw(kNoArchType, kNoArch));
  EXPECT_NE(Boot->Serial().find("architectural protocol EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID did not arrive"),
            std::string::npos);
  // A missing protocol is reported but does not stop the hand-off; what decides is whether BDS
  // itself arrived.
  ASSERT_EQ(Bds.Calls.size(), 1u);
  EXPECT_EQ(StartupSteps[26], StepState::Done);
}

TEST_F(HandOffTest, AllPresentReportsOnlyTheHandOffAndEntersBdsWithItself) {
  InstallAllBut(nullptr);
  // The optional table was left alone, so its absent entries must not count against this result.
  EXPECT_TRUE(AllArchProtocolsPresent());
  Codes.Install();
  RunHandOff();
  ASSERT_EQ(Codes.Codes.size(), 1u);
  EXPECT_EQ(Codes.Codes[0].Type, EFI_PROGRESS_CODE);
  EXPECT_EQ(Codes.Codes[0].Value, kHandOff);
  ASSERT_EQ(Bds.Calls.size(), 1u);
  // The entry point must receive its own protocol as the argument, since an implementation finds
  // its state from that pointer.
  EXPECT_EQ(Bds.Calls[0], &Bds.Protocol);
  EXPECT_EQ(StartupSteps[24], StepState::Done);
  EXPECT_EQ(StartupSteps[26], StepState::Done);
  EXPECT_EQ(StartupSteps[27], StepState::Done);
}

}  // namespace
