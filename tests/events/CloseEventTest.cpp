// CloseEvent: unlinking from every list before the record is freed.
#include "EventTestSupport.h"

namespace {

using CloseEventTest = EventTest;

TEST_F(CloseEventTest, ClosingAQueuedEventCancelsItsNotification) {
  Probe* closed = nullptr;
  EFI_EVENT victim = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "victim", nullptr, &closed);
  EFI_EVENT other = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "other");
  // At the highest level neither notification can run, so both events are still queued when the
  // victim is closed.
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(SignalEvent(victim), EFI_SUCCESS);
  ASSERT_EQ(SignalEvent(other), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(victim), EFI_SUCCESS);
  // Its queue is empty now, so its level is no longer pending.
  EXPECT_EQ(PendingTplMask, 1ull << TPL_NOTIFY);
  EXPECT_EQ(CheckEventDatabase(), nullptr);
  RestoreTPL(old);
  // Lowering the level dispatches what is left. An entry for the victim would mean that its queue
  // link had outlived the close.
  EXPECT_EQ(Log, (std::vector<std::string>{"other"}));
  EXPECT_EQ(closed->Calls, 0);
}

TEST_F(CloseEventTest, ClosingOneOfSeveralQueuedEventsKeepsTheOthers) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a");
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "b");
  EFI_EVENT c = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "c");
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  for (EFI_EVENT e : {a, b, c}) ASSERT_EQ(SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(CloseEvent(b), EFI_SUCCESS);
  // Events a and c still wait in the same queue, so the bit for level 8 must stay set. Clearing it
  // on every close would strand them.
  EXPECT_EQ(PendingTplMask, 1ull << TPL_CALLBACK);
  RestoreTPL(old);
  EXPECT_EQ(Log, (std::vector<std::string>{"a", "c"}));
}

TEST_F(CloseEventTest, AClosedEventLeavesItsGroup) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a", &kGroupA);
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "b", &kGroupA);
  // The list also holds the events created at start-up, so the test compares counts before and
  // after instead of expecting a fixed size.
  size_t before = GroupListEvents().size();
  ASSERT_EQ(CloseEvent(b), EFI_SUCCESS);
  EXPECT_EQ(GroupListEvents().size(), before - 1);
  // Signalling one member notifies its whole group, so b would appear in the log if it were still
  // linked.
  ASSERT_EQ(SignalEvent(a), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"a"}));
}

TEST_F(CloseEventTest, StaleAndBadHandlesAreRejected) {
  EFI_EVENT event = Make(EVT_TIMER, 0, "timer");
  ASSERT_EQ(CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(CloseEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CloseEvent(nullptr), EFI_INVALID_PARAMETER);
  UINT64 notAnEvent[24] = {};
  EXPECT_EQ(CloseEvent(notAnEvent), EFI_INVALID_PARAMETER);
}

TEST_F(CloseEventTest, EveryKindOfEventCanBeClosed) {
  const UINT32 types[] = {0,
                          EVT_TIMER,
                          EVT_NOTIFY_WAIT,
                          EVT_NOTIFY_SIGNAL,
                          EVT_TIMER | EVT_NOTIFY_WAIT,
                          EVT_TIMER | EVT_NOTIFY_SIGNAL,
                          EVT_SIGNAL_EXIT_BOOT_SERVICES,
                          EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE};
  std::vector<EFI_EVENT> events;
  for (UINT32 type : types) events.push_back(Make(type, TPL_CALLBACK, "kind"));
  size_t groupMembers = GroupListEvents().size();
  // The database is checked after each close, so a link left behind by one kind is caught before
  // later closes can hide it.
  for (EFI_EVENT event : events) {
    ASSERT_EQ(CloseEvent(event), EFI_SUCCESS);
    EXPECT_EQ(CheckEventDatabase(), nullptr);
  }
  // Four of the eight types contain the EVT_NOTIFY_SIGNAL bit: the plain one, the timer one and
  // the two special signal types. Only those were on the group list. The virtual-address-change
  // event also had a runtime list entry, which the next line expects to be gone.
  EXPECT_EQ(GroupListEvents().size(), groupMembers - 4);
  EXPECT_TRUE(IsListEmpty(&RuntimeArch->EventHead));
}

}  // namespace
