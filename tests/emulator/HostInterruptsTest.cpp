// The host's timer interrupt on its own: ticks are taken only while the
// simulated interrupt flag is set and no non-reentrant host code runs, a
// held-off tick is taken the moment it may be, and the timer stops.
#include <gtest/gtest.h>
#include <time.h>

#include "platform/host/HostServices.h"
#include "support/Cpu.h"
#include "support/cpu/host/SimMachine.h"

namespace {

UINT64 Taken = 0;
UINT32 LastVector = 0;
bool FlagSeenInHandler = true;

VOID EFIAPI CountTick(UINT32 vector) {
  ++Taken;
  LastVector = vector;
  FlagSeenInHandler = InterruptsEnabled();
}

void SleepMs(long ms) {
  timespec pause{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

class HostInterrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    hostglue::ResetHostInterrupts();
    Taken = 0;
    hostglue::HostSetInterruptDispatch(&CountTick);
  }
  void TearDown() override {
    hostglue::StopIntervalTimer();
    hostglue::HostSetInterruptDispatch(nullptr);
    sim::TickUnmasked = nullptr;
  }
};

TEST_F(HostInterrupts, TicksWaitForTheInterruptFlagAndOneIsTakenWhenItIsSet) {
  hostglue::HostSetInterruptState(FALSE);
  ASSERT_EQ(hostglue::HostSetIntervalTimer(20000, kHostTimerVector), EFI_SUCCESS);  // 2 ms
  SleepMs(30);
  EXPECT_EQ(Taken, 0u) << "a tick was taken with interrupts off";
  EXPECT_GT(hostglue::DeferredTicks(), 0u);
  hostglue::HostSetInterruptState(TRUE);
  // The waiting ticks come as one, at once, on this context.
  EXPECT_EQ(Taken, 1u);
  EXPECT_EQ(LastVector, kHostTimerVector);
  EXPECT_FALSE(FlagSeenInHandler) << "the handler runs with interrupts off, as through an interrupt gate";
  EXPECT_TRUE(InterruptsEnabled()) << "the flag is set again on return";
}

TEST_F(HostInterrupts, AMaskedHostSectionHoldsTicksOffUntilItEnds) {
  hostglue::HostSetInterruptState(TRUE);
  {
    sim::TickMask mask;
    ASSERT_EQ(hostglue::HostSetIntervalTimer(20000, kHostTimerVector), EFI_SUCCESS);
    SleepMs(30);
    EXPECT_EQ(Taken, 0u) << "a tick was taken inside non-reentrant host code";
  }
  EXPECT_EQ(Taken, 1u) << "the held-off tick is taken when the mask ends";
  // With nothing holding them off, ticks arrive on their own.
  SleepMs(30);
  EXPECT_GE(Taken, 3u);
}

TEST_F(HostInterrupts, WaitingForAnInterruptSleepsUntilTheNextTickAndAStoppedTimerIsSilent) {
  hostglue::HostSetInterruptState(TRUE);
  ASSERT_EQ(hostglue::HostSetIntervalTimer(50000, kHostTimerVector), EFI_SUCCESS);  // 5 ms
  const UINT64 before = Taken;
  hostglue::HostWaitForInterrupt();
  EXPECT_GT(Taken, before) << "hlt returned without a tick";
  ASSERT_EQ(hostglue::HostSetIntervalTimer(0, kHostTimerVector), EFI_SUCCESS);
  const UINT64 stopped = Taken;
  SleepMs(20);
  EXPECT_EQ(Taken, stopped);
  hostglue::HostWaitForInterrupt();  // no timer: returns instead of hanging
}

}  // namespace
