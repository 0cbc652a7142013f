// Signalling, group signalling and dispatch order across levels.
#include "EventTestSupport.h"

namespace {

using SignalTest = EventTest;
using Names = std::vector<std::string>;

TEST_F(SignalTest, GroupMembersAtOneLevelRunNewestFirst) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "A", &kGroupA);
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "B", &kGroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "C", &kGroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "other group", &kGroupB);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "no group");
  // Signalling either member runs all of group A once, in the same order, so the event that was
  // signalled gets no precedence over the others.
  for (EFI_EVENT which : {a, b}) {
    Log.clear();
    ASSERT_EQ(SignalEvent(which), EFI_SUCCESS);
    EXPECT_EQ(Log, (Names{"C", "B", "A"}));
  }
}

TEST_F(SignalTest, SignalGroupQueuesMembersByLevelThenNewestFirst) {
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb old", &kGroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify", &kGroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb new", &kGroupA);
  // A wait event may belong to a group, but a group signal does not queue it: its name is missing
  // from the log below although its level is TPL_NOTIFY.
  Make(EVT_NOTIFY_WAIT, TPL_NOTIFY, "wait member", &kGroupA);
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  SignalGroup(kGroupA);
  EXPECT_TRUE(Log.empty()) << "nothing runs at TPL_HIGH_LEVEL";
  // The mask has one bit per level with queued work. TPL_CALLBACK is 8 and TPL_NOTIFY is 16, so
  // the value here is 0x10100.
  EXPECT_EQ(PendingTplMask, (1ull << TPL_CALLBACK) | (1ull << TPL_NOTIFY));
  RestoreTPL(old);
  EXPECT_EQ(Log, (Names{"notify", "cb new", "cb old"}));
  EXPECT_EQ(PendingTplMask, 0u);
}

TEST_F(SignalTest, SignalledTwiceBeforeDispatchRunsOnce) {
  Probe* probe = nullptr;
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "once", nullptr, &probe);
  // At TPL_NOTIFY a TPL_CALLBACK function cannot run, which leaves a window for two signals before
  // the first dispatch.
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(Record(event).Signalled, 1u);
  EXPECT_EQ(probe->Calls, 0);
  RestoreTPL(old);
  EXPECT_EQ(probe->Calls, 1);
  EXPECT_EQ(Record(event).Signalled, 0u) << "dispatch clears a signal event's state";
  // Signalled anew after dispatch, it runs again.
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 2);
}

TEST_F(SignalTest, ASecondSignalKeepsTheQueuePlace) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a");
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "b");
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  // The third signal finds a still signalled and does not queue it again. Calling QueueNotify
  // directly behaves differently and moves the event to the tail, as
  // NotifyingAQueuedEventMovesItToTheTail shows.
  for (EFI_EVENT e : {a, b, a}) ASSERT_EQ(SignalEvent(e), EFI_SUCCESS);
  RestoreTPL(old);
  EXPECT_EQ(Log, (Names{"a", "b"})) << "an already signalled event is left alone";
}

TEST_F(SignalTest, NotifyRunsOnlyWhenTheLevelDropsBelowIt) {
  Probe* probe = nullptr;
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb", nullptr, &probe);
  // At TPL_APPLICATION the function runs before SignalEvent returns.
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 1);
  EXPECT_EQ(probe->SeenTpl, TPL_CALLBACK) << "notify functions run at their own level";
  EXPECT_EQ(probe->SeenLockState, static_cast<UINT32>(LockState::Released)) << "and without EventLock";

  RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  // Dropping to exactly the event's own level is not enough, because dispatch covers only levels
  // strictly above the target.
  RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(probe->Calls, 1) << "not below TPL_CALLBACK yet";
  EXPECT_EQ(ActiveTpl, TPL_CALLBACK);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(probe->Calls, 2);
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
}

TEST_F(SignalTest, HigherLevelWorkQueuedByANotifyRunsBeforeTheNextLowerNotify) {
  EFI_EVENT high = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  Probe* first = nullptr;
  EFI_EVENT cb1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb1", nullptr, &first);
  EFI_EVENT cb2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb2");
  first->Action = [&](EFI_EVENT) {
    // cb1 runs at TPL_CALLBACK, so the TPL_NOTIFY function is dispatched inside this call and logs
    // before the next line does. cb2 shares cb1's level and has to wait until cb1 returns.
    EXPECT_EQ(SignalEvent(high), EFI_SUCCESS);
    Log.push_back("cb1 after signal");
  };
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(SignalEvent(cb1), EFI_SUCCESS);
  ASSERT_EQ(SignalEvent(cb2), EFI_SUCCESS);
  RestoreTPL(old);
  EXPECT_EQ(Log, (Names{"cb1", "notify", "cb1 after signal", "cb2"}));
}

TEST_F(SignalTest, PendingLevelsDispatchHighestFirstAndQueueOrderWithinALevel) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb a");
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify b");
  EFI_EVENT c = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb c");
  EFI_EVENT d;
  // Level 30 lies between TPL_NOTIFY (16) and TPL_HIGH_LEVEL (31), so this event runs first
  // although it is signalled last.
  ASSERT_EQ(CreateEventCommon(EVT_NOTIFY_SIGNAL, 30, &ProbeNotify, &NewProbe("level 30"), nullptr, &d), EFI_SUCCESS);
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT e : {a, b, c, d}) ASSERT_EQ(SignalEvent(e), EFI_SUCCESS);
  // Checks the database while three levels have queued work, a state that TearDown does not see.
  EXPECT_EQ(CheckEventDatabase(), nullptr);
  RestoreTPL(old);
  EXPECT_EQ(Log, (Names{"level 30", "notify b", "cb a", "cb c"}));
}

TEST_F(SignalTest, TheDatabaseIsConsistentWhileANotifyRuns) {
  Probe* probe = nullptr;
  EFI_EVENT last = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "last in its queue", nullptr, &probe);
  // Its queue is empty while it runs but the level is still being drained.
  probe->Action = [](EFI_EVENT) {
    const char* fault = CheckEventDatabase();
    EXPECT_EQ(fault, nullptr) << fault;
    // A level's bit stays set for as long as its queue is being drained, which tells an emptied
    // queue in mid-dispatch from an idle one.
    EXPECT_EQ(DispatchingLevels, 1u << TPL_CALLBACK);
  };
  ASSERT_EQ(SignalEvent(last), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 1);
  EXPECT_EQ(DispatchingLevels, 0u);
}

TEST_F(SignalTest, NotifyingAQueuedEventMovesItToTheTail) {
  EFI_EVENT a = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a");
  EFI_EVENT b = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "b");
  // QueueNotify is called here with EventLock held. The lock raises to TPL_HIGH_LEVEL, so both
  // events stay queued until LockRelease restores the old level and dispatches them.
  LockAcquire(EventLock);
  QueueNotify(Record(a));
  QueueNotify(Record(b));
  QueueNotify(Record(a));
  EXPECT_TRUE(Log.empty());
  LockRelease(EventLock);
  EXPECT_EQ(Log, (Names{"b", "a"}));
}

TEST_F(SignalTest, ANotifyMayCloseItsOwnEvent) {
  Probe* probe = nullptr;
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "one shot", &kGroupA, &probe);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "older member", &kGroupA);
  // Closing from inside the notify works on the handle passed in. The Probe belongs to the fixture
  // and not to the event, so the running Action outlives the close.
  probe->Action = [](EFI_EVENT self) { EXPECT_EQ(CloseEvent(self), EFI_SUCCESS); };
  EXPECT_EQ(SignalEvent(event), EFI_SUCCESS);
  // Creation order decides, not the names: the event called "older member" was created second, so
  // it is the newest in the group and runs first.
  EXPECT_EQ(Log, (Names{"older member", "one shot"}));
  EXPECT_EQ(SignalEvent(event), EFI_INVALID_PARAMETER) << "the closed handle is stale";
}

TEST_F(SignalTest, SignalRejectsNullAndForeignHandles) {
  // A real block of memory lets the signature be read without a wild access. Its first word is one
  // above the low half of the value tried later.
  UINT64 notAnEvent[24] = {0x746E7666};
  EXPECT_EQ(SignalEvent(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SignalEvent(notAnEvent), EFI_INVALID_PARAMETER);
  // The upper half is part of the signature.
  notAnEvent[0] = 0x00000001746E7665ull;
  EXPECT_EQ(SignalEvent(notAnEvent), EFI_INVALID_PARAMETER);
}

TEST_F(SignalTest, EventsWithoutNotificationOnlyBecomeSignalled) {
  EFI_EVENT plain = Make(0, 0, "plain", &kGroupA);
  Probe* member = nullptr;
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "member", &kGroupA, &member);
  ASSERT_EQ(SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(Record(plain).Signalled, 1u);
  // The plain event belongs to the same group as member, so only its type keeps the signal from
  // spreading.
  EXPECT_EQ(member->Calls, 0) << "only signal-type events signal their group";
  EXPECT_EQ(PendingTplMask, 0u);
}

}  // namespace
