// CheckEvent and WaitForEvent, with the idle event.
#include "EventTestSupport.h"
#include "uefi/Guids.h"

namespace {

using CheckWaitTest = EventTest;

// All four bad handles must get the same status. The zeroed array is readable memory that is not
// an event record, so it tests recognition of a record rather than a wild pointer. The signal
// event is a genuine record, refused for its type alone.
TEST_F(CheckWaitTest, CheckEventRejectsNullForeignAndSignalTypeEvents) {
  UINT64 notAnEvent[24] = {};
  EFI_EVENT signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EFI_EVENT closed = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "closed");
  ASSERT_EQ(CloseEvent(closed), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(signal), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckEvent(closed), EFI_INVALID_PARAMETER);
}

// An event of type 0 has no notify function to run, so the check depends on the flag alone. A
// successful check clears the flag, which is why one signal satisfies one check and the next
// reports not ready.
TEST_F(CheckWaitTest, CheckEventConsumesTheSignalledState) {
  EFI_EVENT plain = Make(0, 0, "plain");
  EXPECT_EQ(CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(Record(plain).Signalled, 0u);
  EXPECT_EQ(CheckEvent(plain), EFI_NOT_READY);
}

// The test runs at application level, below the event's notify level, so the function queued by
// CheckEvent runs before CheckEvent returns. The flag it sets is then consumed by that same check,
// which leaves Signalled at 0 despite the success.
TEST_F(CheckWaitTest, WaitEventNotifyThatSignalsMakesCheckSucceed) {
  Probe* probe = nullptr;
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "wait", nullptr, &probe);
  probe->Action = [](EFI_EVENT self) { EXPECT_EQ(SignalEvent(self), EFI_SUCCESS); };
  EXPECT_EQ(CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 1);
  EXPECT_EQ(probe->SeenTpl, TPL_CALLBACK);
  EXPECT_EQ(Record(wait).Signalled, 0u);
}

// A failed check must not leave the event marked as already polled: each of the two checks queues
// and runs the function again, giving two calls.
TEST_F(CheckWaitTest, WaitEventNotifyThatDoesNotSignalRunsOnEveryCheck) {
  Probe* probe = nullptr;
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_NOTIFY, "poll", nullptr, &probe);
  EXPECT_EQ(CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(probe->Calls, 2);
}

TEST_F(CheckWaitTest, WaitEventKeepsItsSignalledStateThroughDispatch) {
  Probe* probe = nullptr;
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "wait", nullptr, &probe);
  ASSERT_EQ(SignalEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 0) << "signalling a wait event queues nothing";
  // Already signalled: the check consumes the state without polling.
  EXPECT_EQ(CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 0);
  // Queued by a check at a raised level, dispatched later: the function
  // signals, dispatch leaves the state for the next check.
  probe->Action = [](EFI_EVENT self) { EXPECT_EQ(SignalEvent(self), EFI_SUCCESS); };
  RaiseTPL(TPL_NOTIFY);
  // The function's level is below the current one, so this check can only queue it and reports not
  // ready. RestoreTPL is what runs it, after which the flag it set has to be still there for the
  // last check.
  EXPECT_EQ(CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(probe->Calls, 0);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe->Calls, 1);
  EXPECT_EQ(Record(wait).Signalled, 1u);
  EXPECT_EQ(CheckEvent(wait), EFI_SUCCESS);
}

TEST_F(CheckWaitTest, DispatchDoesNotConsumeAWaitEventsSignal) {
  Probe* probe = nullptr;
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "wait", nullptr, &probe);
  // Polled at a raised level, then signalled by someone else before the
  // queued poll runs: the poll must not swallow that signal.
  RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(CheckEvent(wait), EFI_NOT_READY);
  // The probe has no Action here, so this call is the only source of the flag. Finding Signalled
  // at 1 after the queued poll has run proves that dispatch did not clear it.
  ASSERT_EQ(SignalEvent(wait), EFI_SUCCESS);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe->Calls, 1);
  EXPECT_EQ(Record(wait).Signalled, 1u);
  EXPECT_EQ(CheckEvent(wait), EFI_SUCCESS);
}

TEST_F(CheckWaitTest, WaitForEventArgumentRules) {
  EFI_EVENT plain = Make(0, 0, "plain");
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  // The value 99 is a marker that no valid index in these small arrays could produce, so an
  // unwanted write to the output shows.
  UINTN index = 99;
  EXPECT_EQ(WaitForEvent(1, nullptr, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WaitForEvent(0, &plain, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 99u);
  // The level is tested before anything else.
  RaiseTPL(TPL_CALLBACK);
  // At application level a count of 0 is an invalid parameter. Getting EFI_UNSUPPORTED for the
  // same count here shows which test comes first.
  EXPECT_EQ(WaitForEvent(0, nullptr, &index), EFI_UNSUPPORTED);
  EXPECT_EQ(WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Record(plain).Signalled, 1u) << "a refused wait consumes nothing";
}

TEST_F(CheckWaitTest, WaitForEventReportsTheFirstEventThatIsNotNotReady) {
  EFI_EVENT quiet = Make(EVT_NOTIFY_WAIT, TPL_CALLBACK, "quiet");
  EFI_EVENT plain = Make(0, 0, "plain");
  EFI_EVENT signal = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EFI_EVENT events[] = {quiet, plain, signal};
  UINTN index = 99;
  // The pass goes through the array in order: quiet and plain are not ready, and the signal event
  // at index 2 ends the wait with its error. Once plain is signalled, the pass stops at index 1
  // and never reaches the bad entry.
  EXPECT_EQ(WaitForEvent(3, events, &index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(index, 2u);
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(WaitForEvent(3, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Record(plain).Signalled, 0u);
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(WaitForEvent(2, events, nullptr), EFI_SUCCESS) << "Index is optional";
}

TEST_F(CheckWaitTest, WaitForEventSignalsTheIdleGroupOnEveryEmptyPass) {
  Probe* idle = nullptr;
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "idle member", &IdleEventGroup, &idle);
  Probe* poll = nullptr;
  EFI_EVENT wait = Make(EVT_NOTIFY_WAIT, TPL_NOTIFY, "poll", nullptr, &poll);
  // A broken wait would idle for ever: end it, loudly, after many passes.
  idle->Action = [&](EFI_EVENT) {
    if (idle->Calls < 100) return;
    ADD_FAILURE() << "the wait did not end";
    // Setting the flag directly makes the next check of the event succeed, so the wait returns and
    // the failure is reported instead of hanging the run.
    Record(wait).Signalled = 1;
  };
  // Ready on the fourth poll: three passes find nothing and idle.
  poll->Action = [&](EFI_EVENT self) {
    if (poll->Calls == 4) EXPECT_EQ(SignalEvent(self), EFI_SUCCESS);
  };
  EFI_EVENT plain = Make(0, 0, "never");
  EFI_EVENT events[] = {plain, wait};
  UINTN index = 99;
  EXPECT_EQ(WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(poll->Calls, 4);
  EXPECT_EQ(idle->Calls, 3);
  // Each empty pass signals the idle group at application level, so its member runs before the
  // next poll. Polls 1 to 3 are each followed by one idle entry, and poll 4 ends the wait without
  // one. The start-up IdleEvent is in the group too, but it is not a probe and logs nothing.
  EXPECT_EQ(Log,
            (std::vector<std::string>{"poll", "idle member", "poll", "idle member", "poll", "idle member", "poll"}));
}

}  // namespace
