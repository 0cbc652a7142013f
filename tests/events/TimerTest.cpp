// Timer events driven by a scripted timer tick; Stall over a recording
// metronome; SetWatchdogTimer over a recording watchdog.
#include "EventTestSupport.h"
#include "common/ArchDoubles.h"
#include "foundation/events/Timers.h"
#include "foundation/start/Globals.h"

namespace {

using archtest::RecordingMetronome;
using archtest::RecordingWatchdog;
using archtest::ScriptedTimer;

constexpr UINT64 kMs = 10000;  // 100 ns units

class TimerTest : public EventTest {
 protected:
  // The foundation has to boot before the timer double can be installed into it.
  void SetUp() override {
    EventTest::SetUp();
    Timer.Install();
  }
  void TearDown() override {
    // The timer list is checked before the base class runs its own check, while the state the test
    // left is still in place.
    const char* fault = CheckTimerList();
    EXPECT_EQ(fault, nullptr) << fault;
    EventTest::TearDown();
  }

  EFI_EVENT MakeTimer(const std::string& name, EFI_TPL tpl = TPL_CALLBACK) {
    return Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, name);
  }

  // Returns the events in list order, so comparing the result checks the sorting by due time as
  // well as the membership.
  std::vector<EventRecord*> Armed() {
    std::vector<EventRecord*> events;
    for (ListEntry* link : ListRange{&TimerList}) events.push_back(LIST_RECORD(link, EventRecord, TimerLink));
    return events;
  }

  ScriptedTimer Timer;
};

TEST_F(TimerTest, RelativeZeroFiresAtTheNextDropBelowTheTimerLevelWithoutATick) {
  EFI_EVENT now = MakeTimer("now");
  ASSERT_EQ(SetTimer(now, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"now"})) << "fired before SetTimer returned";
  EXPECT_TRUE(Armed().empty());
  // No time has passed, so the firing came from the level change and not from a tick.
  EXPECT_EQ(SystemTime, 0u);

  // From a raised level it waits for the level to drop, still without a tick.
  EFI_EVENT later = MakeTimer("later");
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(SetTimer(later, TimerRelative, 0), EFI_SUCCESS);
  EXPECT_EQ(Log.size(), 1u);
  RestoreTPL(old);
  EXPECT_EQ(Log, (std::vector<std::string>{"now", "later"}));
}

TEST_F(TimerTest, TimersFireInDueOrderAndEqualDueTimesInArmingOrder) {
  EFI_EVENT a = MakeTimer("a");
  EFI_EVENT b = MakeTimer("b");
  EFI_EVENT early = MakeTimer("early");
  EFI_EVENT late = MakeTimer("late");
  ASSERT_EQ(SetTimer(late, TimerRelative, 30 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(a, TimerRelative, 20 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(b, TimerRelative, 20 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(early, TimerRelative, 5 * kMs), EFI_SUCCESS);
  // The list is sorted by due time, not by arming order: early (5 ms) moves ahead of the three
  // armed before it. b is due at the same 20 ms as a and goes in behind it.
  EXPECT_EQ(Armed(), (std::vector<EventRecord*>{&Record(early), &Record(a), &Record(b), &Record(late)}));

  Timer.Tick(4 * kMs);
  EXPECT_TRUE(Log.empty());
  // This brings the time to exactly 5 ms. A timer fires when its due time is reached, not only
  // once it has passed.
  Timer.Tick(1 * kMs);
  EXPECT_EQ(Log, (std::vector<std::string>{"early"}));
  // One tick to 25 ms passes the 20 ms due time of both a and b, while late waits for 30 ms.
  Timer.Tick(20 * kMs);
  EXPECT_EQ(Log, (std::vector<std::string>{"early", "a", "b"}));
  // A one-shot timer leaves the list and keeps its due time.
  EXPECT_EQ(Armed(), (std::vector<EventRecord*>{&Record(late)}));
  EXPECT_FALSE(IsLinked(&Record(a).TimerLink));
  EXPECT_EQ(Record(a).DueTime, 20 * kMs);
  EXPECT_EQ(SystemTime, 25 * kMs);
}

TEST_F(TimerTest, APeriodicTimerThatFellBehindFiresOncePerTick) {
  Probe* probe = nullptr;
  EFI_EVENT event = Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "1ms", nullptr, &probe);
  ASSERT_EQ(SetTimer(event, TimerPeriodic, 1 * kMs), EFI_SUCCESS);
  for (int tick = 1; tick <= 3; ++tick) {
    // The first tick moves the time to 10 ms and finds the event due since 1 ms. It fires once and
    // is due next at 11 ms; the nine missed periods are dropped.
    Timer.Tick(10 * kMs);
    EXPECT_EQ(probe->Calls, tick) << "one fire per 10 ms tick, not ten";
    // Re-armed one period after the tick that found it late.
    EXPECT_EQ(Record(event).DueTime, SystemTime + 1 * kMs);
    EXPECT_EQ(Armed(), (std::vector<EventRecord*>{&Record(event)}));
  }
  // A period that keeps up fires exactly on its due times.
  Timer.Tick(1 * kMs);
  // The time is now 31 ms, which is just when the event was due. Counting the next period from the
  // due time or from the tick gives the same 32 ms.
  EXPECT_EQ(probe->Calls, 4);
  EXPECT_EQ(Record(event).DueTime, SystemTime + 1 * kMs);
}

TEST_F(TimerTest, PeriodicZeroTicksWithTheTimerInterrupt) {
  Timer.Period = 25 * kMs;
  EFI_EVENT event = MakeTimer("tick");
  ASSERT_EQ(SetTimer(event, TimerPeriodic, 0), EFI_SUCCESS);
  // A period of 0 is replaced by the timer's own period when the event is armed, so later ticks
  // see an ordinary periodic timer.
  EXPECT_EQ(Record(event).Period, 25 * kMs);
  EXPECT_EQ(Record(event).DueTime, 25 * kMs);
  EXPECT_TRUE(Log.empty());
  Timer.Tick(25 * kMs);
  EXPECT_EQ(Log.size(), 1u);

  // A timer that cannot tell its period: the event fires once, at once.
  Timer.PeriodStatus = EFI_DEVICE_ERROR;
  EFI_EVENT once = MakeTimer("once");
  ASSERT_EQ(SetTimer(once, TimerPeriodic, 0), EFI_SUCCESS);
  EXPECT_EQ(Log.back(), "once");
  // With no period to re-arm with, the event is not left on the list, where a zero period would
  // keep it permanently due.
  EXPECT_FALSE(IsLinked(&Record(once).TimerLink));
}

TEST_F(TimerTest, CancelAndCloseTakeTheEventOffTheList) {
  EFI_EVENT cancelled = MakeTimer("cancelled");
  EFI_EVENT closed = MakeTimer("closed");
  EFI_EVENT kept = MakeTimer("kept");
  ASSERT_EQ(SetTimer(cancelled, TimerPeriodic, 1 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(closed, TimerPeriodic, 1 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(kept, TimerRelative, 2 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(cancelled, TimerCancel, 0), EFI_SUCCESS);
  EXPECT_EQ(Record(cancelled).DueTime, 0u);
  EXPECT_EQ(Record(cancelled).Period, 0u);
  ASSERT_EQ(CloseEvent(closed), EFI_SUCCESS);
  EXPECT_EQ(Armed(), (std::vector<EventRecord*>{&Record(kept)}));
  // The time goes past all three original due times (1, 1 and 2 ms), so the cancelled and closed
  // timers would show up in the log if they were still armed.
  Timer.Tick(5 * kMs);
  EXPECT_EQ(Log, (std::vector<std::string>{"kept"}));
  // Re-arming an armed timer moves it instead of listing it twice.
  ASSERT_EQ(SetTimer(kept, TimerRelative, 9 * kMs), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(kept, TimerRelative, 3 * kMs), EFI_SUCCESS);
  EXPECT_EQ(Armed(), (std::vector<EventRecord*>{&Record(kept)}));
  // The delay counts from the current 5 ms, so 3 ms more gives 8 ms. The earlier 9 ms request, due
  // at 14 ms, is gone.
  EXPECT_EQ(Record(kept).DueTime, 8 * kMs);
}

TEST_F(TimerTest, ATimerArmedFarInTheFutureNeverWrapsToNow) {
  EFI_EVENT event = MakeTimer("never");
  // The clock must be past zero for the sum to overflow: 10000 plus 2^64 - 1 would wrap to 9999, a
  // time already gone by. The due time is held at the largest value instead.
  Timer.Tick(1 * kMs);
  ASSERT_EQ(SetTimer(event, TimerRelative, ~0ull), EFI_SUCCESS);
  EXPECT_EQ(Record(event).DueTime, ~0ull);
  Timer.Tick(1000 * kMs);
  EXPECT_TRUE(Log.empty());
}

TEST_F(TimerTest, WaitTypeAndPlainTimersStaySignalledUntilChecked) {
  EFI_EVENT plain = Make(EVT_TIMER, 0, "plain");
  ASSERT_EQ(SetTimer(plain, TimerRelative, 1 * kMs), EFI_SUCCESS);
  EXPECT_EQ(CheckEvent(plain), EFI_NOT_READY);
  Timer.Tick(1 * kMs);
  EXPECT_EQ(CheckEvent(plain), EFI_SUCCESS);
  // A successful CheckEvent clears the signalled state, so the second call finds nothing until the
  // timer fires again.
  EXPECT_EQ(CheckEvent(plain), EFI_NOT_READY);
}

TEST_F(TimerTest, ATickAtARaisedLevelFiresWhenTheLevelDrops) {
  EFI_EVENT event = MakeTimer("event");
  ASSERT_EQ(SetTimer(event, TimerRelative, 1 * kMs), EFI_SUCCESS);
  EFI_TPL old = RaiseTPL(TPL_NOTIFY);
  // The due time is reached here, but the event notifies at TPL_CALLBACK, so its function has to
  // wait for RestoreTPL.
  Timer.Tick(1 * kMs);
  EXPECT_TRUE(Log.empty());
  RestoreTPL(old);
  EXPECT_EQ(Log, (std::vector<std::string>{"event"}));
}

TEST_F(TimerTest, SetTimerRefusesWhatIsNotAnArmableTimer) {
  EFI_EVENT notTimer = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signal");
  EFI_EVENT timer = MakeTimer("timer");
  // The zeroed block stands for memory that is not an event, large enough for a signature to be
  // read from it.
  UINT64 fake[24] = {};
  struct Case {
    EFI_EVENT Event;
    // Kept as a plain integer so the table can hold 3, which is not one of the EFI_TIMER_DELAY
    // values. That case uses a valid timer, so only the type can be the reason for the refusal.
    UINT32 Type;
  } cases[] = {{nullptr, TimerRelative}, {fake, TimerRelative}, {notTimer, TimerRelative}, {timer, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(SetTimer(c.Event, static_cast<EFI_TIMER_DELAY>(c.Type), 0), EFI_INVALID_PARAMETER);
  }
  EXPECT_TRUE(Armed().empty());
  // A relative delay of 0 fires at once, so a refused call that still armed its event would leave
  // a trace in the log.
  EXPECT_TRUE(Log.empty());
}

TEST_F(TimerTest, TheBootServicesTableReachesTheTimerServices) {
  EFI_EVENT event = MakeTimer("table");
  ASSERT_EQ(BootServices->SetTimer(event, TimerRelative, 2 * kMs), EFI_SUCCESS);
  EXPECT_EQ(Armed().size(), 1u);
  RecordingMetronome metronome;
  metronome.Install();
  EXPECT_EQ(BootServices->Stall(3), EFI_SUCCESS);
  EXPECT_EQ(metronome.Waits, (std::vector<UINT32>{3}));
  RecordingWatchdog watchdog;
  watchdog.Install();
  EXPECT_EQ(BootServices->SetWatchdogTimer(5, 0, 0, nullptr), EFI_SUCCESS);
  // 5 seconds are 5 × 10,000,000 units of 100 ns.
  EXPECT_EQ(watchdog.Periods, (std::vector<UINT64>{50000000}));
}

// --- Stall -------------------------------------------------------------------

class StallTest : public EventTest {};

TEST_F(StallTest, WithoutAMetronomeStallIsNotAvailable) {
  EXPECT_EQ(Stall(10), EFI_NOT_AVAILABLE_YET);
}

TEST_F(StallTest, TicksAreTheRoundedUpTenfoldMicrosecondsOrTheTenLoopPath) {
  struct Case {
    // The tick length is in 100 ns units, which is why microseconds are multiplied by ten before
    // the division.
    UINT32 TickPeriod;
    UINT64 Microseconds;
    std::vector<UINT32> Waits;
  } cases[] = {
      {10, 0, {0}},                    // waits for 0 ticks
      {10, 1, {1}},                    // 1 µs ticks
      {100, 15, {2}},                  // 150 / 100 rounded up
      {100, 20, {2}},                  // exact
      // Ten-loop path: 2^64 - 1 µs over 2^32 - 1: 2^32 + 1 ticks ten times, no remainder.
      {0xFFFFFFFFu, ~0ull, {}},
      // Over 2^31: 2^33 - 1 ticks ten times, then 10 for the remainder 2^31 - 1.
      {0x80000000u, ~0ull, {}},
  };
  // Waits of more than 32 bits go in 0xFFFFFFFF slices.
  for (int i = 0; i < 10; ++i) {
    // 2^32 + 1 ticks split into one full slice of 2^32 - 1 and a rest of 2.
    cases[4].Waits.insert(cases[4].Waits.end(), {0xFFFFFFFFu, 2});
    // 2^33 - 1 ticks split into two full slices, which make 2^33 - 2, and a rest of 1.
    cases[5].Waits.insert(cases[5].Waits.end(), {0xFFFFFFFFu, 0xFFFFFFFFu, 1});
  }
  cases[5].Waits.push_back(10);
  for (Case& c : cases) {
    RecordingMetronome metronome(c.TickPeriod);
    EFI_HANDLE handle = metronome.Install();
    EXPECT_EQ(Stall(c.Microseconds), EFI_SUCCESS);
    EXPECT_EQ(metronome.Waits, c.Waits) << c.Microseconds << " us at tick " << c.TickPeriod;
    // The protocol structure lives in a loop-local object, so it must leave the database before
    // the iteration ends. Removing it also makes sure the next case is served by its own tick
    // length.
    ASSERT_EQ(UninstallProtocolInterface(handle, const_cast<EFI_GUID*>(&EFI_METRONOME_ARCH_PROTOCOL_GUID),
                                         &metronome.Protocol),
              EFI_SUCCESS);
  }
}

TEST_F(StallTest, TheTenfoldLimitIsTheLastValueWhoseTenfoldFits) {
  // Ticks of 2^32 - 1 keep the wait lists short on both sides of the limit.
  RecordingMetronome metronome(0xFFFFFFFFu);
  metronome.Install();
  // Ten times this value is 0xFFFFFFFFFFFFFFFA, which still fits in 64 bits. One more microsecond
  // would give 2^64 + 4, so the next value has to take the ten-loop path.
  ASSERT_EQ(Stall(0x1999999999999999ull), EFI_SUCCESS);
  // ⌈0xFFFFFFFFFFFFFFFA / 0xFFFFFFFF⌉ = 0x100000001: one full slice and 2.
  EXPECT_EQ(metronome.Waits, (std::vector<UINT32>{0xFFFFFFFFu, 2}));
  metronome.Waits.clear();
  ASSERT_EQ(Stall(0x199999999999999Aull), EFI_SUCCESS);
  // Ten-loop: 0x199999999999999A / 0xFFFFFFFF = 0x19999999 (no slice), ten
  // times, and 10 for the remainder.
  std::vector<UINT32> expected(10, 0x19999999u);
  // The 10 is one extra tick for each of the ten rounds, not the remainder rescaled: the remainder
  // 0xB3333333 times ten over 0xFFFFFFFF would round up to only 8.
  expected.push_back(10);
  EXPECT_EQ(metronome.Waits, expected);
}

TEST_F(StallTest, AMetronomeWithoutATickLengthIsADeviceError) {
  // A tick length of 0 cannot be divided by, so Stall has to refuse before it asks for any wait.
  RecordingMetronome metronome(0);
  metronome.Install();
  EXPECT_EQ(Stall(5), EFI_DEVICE_ERROR);
  EXPECT_TRUE(metronome.Waits.empty());
}

// --- Watchdog ----------------------------------------------------------------

class WatchdogTest : public EventTest {};

TEST_F(WatchdogTest, TimeoutsAreScaledToHundredNanosecondUnits) {
  // With no watchdog installed the call fails and no period is recorded, so the list checked below
  // starts with the second call.
  EXPECT_EQ(SetWatchdogTimer(300, 0, 0, nullptr), EFI_NOT_AVAILABLE_YET);
  RecordingWatchdog watchdog;
  watchdog.Install();
  CHAR16 data[] = u"why";
  EXPECT_EQ(SetWatchdogTimer(300, 0x1234, sizeof(data), data), EFI_SUCCESS);
  EXPECT_EQ(SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  // Too long to express: as long as can be, not a wrapped short period.
  EXPECT_EQ(SetWatchdogTimer(~static_cast<UINTN>(0), 0, 0, nullptr), EFI_SUCCESS);
  // 300 seconds give 300 × 10,000,000 = 3,000,000,000, and 0 is passed on as 0. The largest
  // timeout would overflow the multiplication and is held at the 64-bit maximum.
  EXPECT_EQ(watchdog.Periods, (std::vector<UINT64>{3000000000ull, 0, ~0ull}));
  watchdog.Result = EFI_UNSUPPORTED;
  // The watchdog's own error code is not passed through: EFI_UNSUPPORTED reaches the caller as
  // EFI_DEVICE_ERROR.
  EXPECT_EQ(SetWatchdogTimer(1, 0, 0, nullptr), EFI_DEVICE_ERROR);
}

}  // namespace
