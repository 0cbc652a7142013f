// The watchdog on a timer event, counted down by scripted timer ticks: it
// fires only when a whole period passes without being re-armed, calls the
// handler with the period, reports the expiry and asks for a cold reset
// with EFI_TIMEOUT; a period of 0 disarms it.
#include <gtest/gtest.h>

#include <vector>

#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/handles/Handles.h"
#include "pi/StatusCode.h"
#include "platform/watchdog/Watchdog.h"
#include "support/Library.h"

namespace {

constexpr UINT64 kSecond = 10000000;  // 100 ns units

struct Reset {
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
};
// The callbacks below have no context argument for a test object, so they record into globals that
// SetUp empties for each test.
std::vector<Reset> Resets;
std::vector<UINT64> HandlerPeriods;
std::vector<EFI_STATUS_CODE_VALUE> ErrorCodes;

// Returns to its caller, as a real reset would not, so the test can go on and count the resets.
VOID EFIAPI RecordReset(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, VOID*) { Resets.push_back({type, status}); }
VOID EFIAPI RecordHandler(UINT64 period) { HandlerPeriods.push_back(period); }
VOID EFIAPI OtherHandler(UINT64) {}
EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                                   EFI_STATUS_CODE_DATA*) {
  // The type also carries bits outside the mask, so it is masked before the comparison; status
  // codes that are not errors are ignored.
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) ErrorCodes.push_back(value);
  return EFI_SUCCESS;
}
EFI_STATUS_CODE_PROTOCOL StatusCodes = {&RecordStatusCode};

class WatchdogTimerTest : public FoundationTest {
 protected:
  // The scripted timer, the status code recorder and the reset recorder are in place before the
  // watchdog starts, so it meets only the doubles from its first call on.
  void SetUp() override {
    FoundationTest::SetUp();
    Resets.clear();
    HandlerPeriods.clear();
    ErrorCodes.clear();
    Timer.Install();
    archtest::InstallOnNewHandle(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &StatusCodes);
    LibSystemTable->RuntimeServices->ResetSystem = &RecordReset;
    ASSERT_EQ(StartWatchdogTimer(), EFI_SUCCESS);
    VOID* found = nullptr;
    ASSERT_EQ(LocateProtocol(const_cast<EFI_GUID*>(&EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID), nullptr, &found),
              EFI_SUCCESS);
    Watchdog = static_cast<EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*>(found);
  }
  // Ticks of 10 ms until `duration` has passed.
  void Pass(UINT64 duration) {
    // One second takes 100 ticks. A duration that is not a multiple of 10 ms is rounded up to the
    // next tick.
    for (UINT64 passed = 0; passed < duration; passed += 100000) Timer.Tick(100000);
  }
  archtest::ScriptedTimer Timer;
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* Watchdog = nullptr;
};

TEST_F(WatchdogTimerTest, FiresOnlyWhenAWholePeriodPassesWithoutBeingRearmed) {
  ASSERT_EQ(Watchdog->RegisterHandler(Watchdog, &RecordHandler), EFI_SUCCESS);
  ASSERT_EQ(Watchdog->SetTimerPeriod(Watchdog, 2 * kSecond), EFI_SUCCESS);
  UINT64 period = 0;
  EXPECT_EQ(Watchdog->GetTimerPeriod(Watchdog, &period), EFI_SUCCESS);
  EXPECT_EQ(period, 2 * kSecond);
  Pass(kSecond + kSecond / 2);
  ASSERT_EQ(Watchdog->SetTimerPeriod(Watchdog, 2 * kSecond), EFI_SUCCESS);  // re-armed: counts from now
  // Three seconds have now passed since the first arming but only 1.5 since the second, so a
  // watchdog that ignored the re-arming would have fired by now.
  Pass(kSecond + kSecond / 2);
  EXPECT_TRUE(Resets.empty());
  Pass(kSecond);
  // The last second brings the count to 2.5 s, past the 2 s period. Exactly one entry also shows
  // that the expiry is not repeated in the remaining half second.
  ASSERT_EQ(Resets.size(), 1u);
  EXPECT_EQ(Resets[0].Type, EfiResetCold);
  EXPECT_EQ(Resets[0].Status, EFI_TIMEOUT);
  EXPECT_EQ(HandlerPeriods, (std::vector<UINT64>{2 * kSecond}));
  EXPECT_EQ(ErrorCodes, (std::vector<EFI_STATUS_CODE_VALUE>{EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_TIMER_EXPIRED}));
}

TEST_F(WatchdogTimerTest, APeriodOfZeroDisarmsAndNoHandlerStillResets) {
  ASSERT_EQ(Watchdog->SetTimerPeriod(Watchdog, kSecond), EFI_SUCCESS);
  ASSERT_EQ(Watchdog->SetTimerPeriod(Watchdog, 0), EFI_SUCCESS);
  Pass(3 * kSecond);
  EXPECT_TRUE(Resets.empty());
  ASSERT_EQ(Watchdog->SetTimerPeriod(Watchdog, kSecond), EFI_SUCCESS);
  // A tenth of a second more than the period leaves room for the expiry to be delivered, yet is
  // far too short for a second one.
  Pass(kSecond + kSecond / 10);
  EXPECT_EQ(Resets.size(), 1u);
  EXPECT_TRUE(HandlerPeriods.empty());
}

TEST_F(WatchdogTimerTest, OneHandlerAtATime) {
  // The rows share one registration and depend on their order: a null handler removes the current
  // one and is an error when there is none, and a second handler is refused until the first is
  // removed.
  struct Case {
    const char* What;
    EFI_WATCHDOG_TIMER_NOTIFY Handler;
    EFI_STATUS Status;
  } cases[] = {
      {"none to remove", nullptr, EFI_INVALID_PARAMETER},
      {"first", &RecordHandler, EFI_SUCCESS},
      {"a second", &OtherHandler, EFI_ALREADY_STARTED},
      {"removed", nullptr, EFI_SUCCESS},
      {"again after removal", &OtherHandler, EFI_SUCCESS},
  };
  for (const auto& c : cases) EXPECT_EQ(Watchdog->RegisterHandler(Watchdog, c.Handler), c.Status) << c.What;
  EXPECT_EQ(Watchdog->GetTimerPeriod(Watchdog, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
