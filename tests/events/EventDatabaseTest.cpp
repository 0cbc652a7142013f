// Start-up state, fresh boots, the dump and the consistency check, and a
// randomized sequence checked after every step.
#include <algorithm>
#include <random>

#include "EventTestSupport.h"
#include "foundation/events/Timers.h"
#include "foundation/memory/Memory.h"
#include "foundation/start/Globals.h"
#include "foundation/start/Startup.h"
#include "uefi/Guids.h"

namespace {

using EventDatabaseTest = EventTest;

// Signal events start-up creates: the image emulator notification, the
// timer-check event, IdleEvent, the ready-to-boot, End-of-DXE and processor
// arrival events of memory protection, the 15 architectural protocol
// notifications, the volume block-protocol notification and, newest, the
// dispatcher's volume notification.
constexpr size_t kStartupSignalEvents = 23;

TEST_F(EventDatabaseTest, StartUpCreatesTheIdleEvent) {
  ASSERT_NE(IdleEvent, nullptr);
  EventRecord& idle = Record(IdleEvent);
  EXPECT_EQ(idle.Type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(idle.NotifyTpl, TPL_NOTIFY);
  EXPECT_NE(idle.NotifyFunction, nullptr);
  EXPECT_EQ(idle.NotifyContext, nullptr);
  ASSERT_TRUE(HasGroup(idle));
  EXPECT_TRUE(GuidEqual(idle.EventGroup, IdleEventGroup));
  // The exact count has to hold before the fixed positions below mean anything. With the newest
  // first, 3 + 15 + 2 = 20 later events occupy positions 0 to 19, which puts IdleEvent at 20, the
  // timer-check event at 21 and the oldest at 22. A new start-up signal event changes the constant
  // and perhaps these positions too.
  ASSERT_EQ(GroupListEvents().size(), kStartupSignalEvents);
  // Newest first: memory protection's three events, the architectural
  // protocol notifications (15) and the two volume notifications of later
  // steps are newer.
  EXPECT_EQ(GroupListEvents()[20], &idle);
  for (const ListEntry& queue : NotifyQueues) EXPECT_TRUE(IsListEmpty(&queue));
  // The timer-check event of the same step, created just before it.
  ASSERT_NE(TimerCheckEvent, nullptr);
  EXPECT_EQ(GroupListEvents()[21], TimerCheckEvent);
  EXPECT_EQ(Record(TimerCheckEvent).NotifyTpl, kTimerTpl);
  EXPECT_EQ(Record(TimerCheckEvent).NotifyFunction, &RunDueTimers);
  EXPECT_EQ(StartupSteps[13], StepState::Done);
}

TEST_F(EventDatabaseTest, BootServicesSlotsReachTheEventServices) {
  EFI_BOOT_SERVICES* bs = BootServices;
  Probe& probe = NewProbe("through the table");
  EFI_EVENT event = nullptr;
  // The calls go through the boot services table and not to the functions directly, so a slot
  // holding the wrong function shows up as a wrong status or a missing call.
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &ProbeNotify, &probe, &kGroupA, &event), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(probe.Calls, 1);
  EXPECT_EQ(bs->CheckEvent(event), EFI_INVALID_PARAMETER);
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  UINTN index = 9;
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_SUCCESS);
  // The index starts at 9, so 0 proves that the service wrote it.
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(bs->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseEvent(plain), EFI_SUCCESS);
  // The timer services behind their slots (TimerTest covers them): a
  // closed event is refused, and without a metronome there is no stall.
  EXPECT_EQ(bs->SetTimer(plain, TimerRelative, 10), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->Stall(1), EFI_NOT_AVAILABLE_YET);
}

TEST(EventBoots, EveryBootStartsWithAFreshDatabase) {
  // These objects are static because the first boot ends with global pointers and a queued event
  // still referring to them. Locals of the inner block would be gone by the time the second boot
  // starts.
  static EFI_RUNTIME_ARCH_PROTOCOL driver;
  static EFI_CPU_ARCH_PROTOCOL cpu;
  static Probe probe;
  {
    auto boot = BootFoundation();
    EFI_EVENT event = nullptr;
    ASSERT_EQ(CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &ProbeNotify, &probe, &event), EFI_SUCCESS);
    // Leave work queued, a lock held and foreign pointers behind.
    RaiseTPL(TPL_HIGH_LEVEL);
    ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
    LockAcquire(EventLock);
    CpuArch = &cpu;
    // The address is merely something non-null that the next boot has to clear. No SMM protocol
    // stands behind it.
    SmmBase2 = reinterpret_cast<EFI_SMM_BASE2_PROTOCOL*>(&cpu);
    InitializeList(&driver.EventHead);
    // The switch comes after the event was created, so its entry stays on the default protocol's
    // list. The second boot therefore has to reset both the pointer and that list.
    RuntimeArch = &driver;
  }
  auto boot = BootFoundation();
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
  EXPECT_EQ(PendingTplMask, 0u);
  EXPECT_EQ(EventLock.State, LockState::Released);
  EXPECT_EQ(CpuArch, nullptr);
  EXPECT_EQ(SmmBase2, nullptr);
  EXPECT_EQ(RuntimeArch, &DefaultRuntimeArch);
  EXPECT_TRUE(IsListEmpty(&DefaultRuntimeArch.EventHead));
  EXPECT_TRUE(IsListEmpty(&DefaultRuntimeArch.ImageHead));
  EXPECT_EQ(DefaultRuntimeArch.MemoryDescriptorSize, 48u);
  EXPECT_EQ(DefaultRuntimeArch.MemoryDescriptorVersion, 1u);
  EXPECT_EQ(GroupListEvents().size(), kStartupSignalEvents) << "only this boot's start-up events";
  EXPECT_EQ(CheckEventDatabase(), nullptr);
}

TEST_F(EventDatabaseTest, TheCheckFindsBrokenStates) {
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "e");
  struct Case {
    // Puts exactly one inconsistency into an otherwise sound database, and Repair must undo it
    // completely, since the next case starts from the same state.
    const char* Name;
    std::function<void()> Break;
    std::function<void()> Repair;
  };
  const Case cases[] = {
      {"mask bit without work", [] { PendingTplMask |= 1ull << 12; }, [] { PendingTplMask = 0; }},
      {"work without mask bit", [&] { InsertTailList(&NotifyQueues[TPL_CALLBACK], &Record(event).QueueLink); },
       [&] { RemoveEntryList(&Record(event).QueueLink, true); }},
      {"queued at the wrong level",
       [&] {
         InsertTailList(&NotifyQueues[TPL_NOTIFY], &Record(event).QueueLink);
         // The mask bit is set to match the queue, which leaves the level as the only fault: the
         // event's own level is TPL_CALLBACK, but it sits in the TPL_NOTIFY queue.
         PendingTplMask |= 1ull << TPL_NOTIFY;
       },
       [&] {
         RemoveEntryList(&Record(event).QueueLink, true);
         PendingTplMask = 0;
       }},
      {"broken back link", [&] { Record(event).GroupLink.Forward->Back = &NotifyQueues[0]; },
       [&] { Record(event).GroupLink.Forward->Back = &Record(event).GroupLink; }},
      {"bad signature on the group list", [&] { Record(event).Signature = 0; },
       [&] { Record(event).Signature = kEventSignature; }},
  };
  for (const Case& c : cases) {
    // Confirms that the previous repair worked. Otherwise a leftover fault could make the next
    // case pass for the wrong reason.
    ASSERT_EQ(CheckEventDatabase(), nullptr) << "before " << c.Name;
    c.Break();
    EXPECT_NE(CheckEventDatabase(), nullptr) << c.Name;
    c.Repair();
  }
}

TEST_F(EventDatabaseTest, DumpShowsQueuesAndGroupList) {
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "e", &kGroupA);
  // The level is above the event's own, so the signalled event is still queued when the dump is
  // taken.
  RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  // The serial log already holds the boot output, so only the text added from this position on is
  // searched.
  size_t from = Boot->Serial().size();
  DumpEventDatabase();
  std::string dump = Boot->Serial().substr(from);
  RestoreTPL(TPL_APPLICATION);
  // One event waits at TPL_CALLBACK, which is level 8, so the mask is 1 << 8 = 0x100 and the dump
  // names queue 8.
  EXPECT_NE(dump.find("PendingTplMask 0x100"), std::string::npos) << dump;
  EXPECT_NE(dump.find("queue 8:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("group list"), std::string::npos) << dump;
  EXPECT_NE(dump.find("grouped"), std::string::npos) << dump;
}

TEST_F(EventDatabaseTest, RandomSequencesKeepTheDatabaseConsistent) {
  // The fixed seed makes each run repeat the same sequence, so a failing step number can be
  // reproduced.
  std::mt19937 random(20261223);
  // The handles that are open at the moment. It must change together with every create and close,
  // including those made inside notify functions, or a later step would use a stale handle.
  std::vector<EFI_EVENT> live;
  const EFI_GUID* groups[] = {nullptr, &kGroupA, &kGroupB};
  const UINT32 types[] = {0, EVT_NOTIFY_WAIT, EVT_NOTIFY_SIGNAL, EVT_TIMER | EVT_NOTIFY_SIGNAL,
                          EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE};
  const EFI_TPL levels[] = {TPL_CALLBACK, TPL_NOTIFY};
  std::vector<EFI_TPL> raised;
  // Notify functions now and then close their own event, signal another
  // one or create a new one; a budget per step makes every chain end.
  int reentries = 0;
  // Declared before it is defined because the two lambdas need each other: reenter calls create,
  // and create installs reenter as the new probe's action.
  std::function<void()> create;
  auto reenter = [&](EFI_EVENT self) {
    if (reentries <= 0) return;
    --reentries;
    switch (random() % 4) {
      case 0: {
        auto at = std::find(live.begin(), live.end(), self);
        ASSERT_NE(at, live.end());
        EXPECT_EQ(CloseEvent(self), EFI_SUCCESS);
        live.erase(at);
        break;
      }
      case 1:
        if (!live.empty()) EXPECT_EQ(SignalEvent(live[random() % live.size()]), EFI_SUCCESS);
        break;
      case 2:
        create();
        break;
      default:
        break;
    }
    // The check also has to hold in the middle of a dispatch, even when the function has just
    // closed the event it was called for.
    const char* fault = CheckEventDatabase();
    EXPECT_EQ(fault, nullptr) << "inside a notify function: " << fault;
  };
  create = [&] {
    UINT32 type = types[random() % std::size(types)];
    // The virtual-address-change type is refused together with any group, so it gets none. The
    // other types pick one of the three entries, one of which is null.
    const EFI_GUID* group = type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE ? nullptr : groups[random() % 3];
    Probe* probe = nullptr;
    live.push_back(Make(type, levels[random() % 2], "r", group, &probe));
    probe->Action = reenter;
  };
  for (int step = 0; step < 3000; ++step) {
    reentries = 4;
    // Of the seven values, 0 creates, 1 closes, 2 and 3 signal, 4 checks, 5 raises the level and 6
    // restores it. With no live events the step creates one. A 5 with three levels already raised
    // restores instead, and a 6 with nothing raised does nothing.
    unsigned action = random() % 7;
    if (action == 0 || live.empty()) {
      create();
    } else if (action == 1) {
      size_t at = random() % live.size();
      ASSERT_EQ(CloseEvent(live[at]), EFI_SUCCESS);
      live.erase(live.begin() + static_cast<long>(at));
    } else if (action == 2 || action == 3) {
      // The handle is read from the vector before the call, so it does not matter that notify
      // functions may grow or shrink live while the call runs.
      ASSERT_EQ(SignalEvent(live[random() % live.size()]), EFI_SUCCESS);
    } else if (action == 4) {
      EFI_STATUS status = CheckEvent(live[random() % live.size()]);
      // EFI_INVALID_PARAMETER is a proper answer here, because the chosen event may be of a signal
      // type.
      ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_NOT_READY || status == EFI_INVALID_PARAMETER);
    } else if (action == 5 && raised.size() < 3) {
      // Climbs one stage at a time, from application to callback, notify and then high level.
      // Three stages are all there are, which is why raised is limited to three entries.
      EFI_TPL next = ActiveTpl < TPL_CALLBACK ? TPL_CALLBACK : ActiveTpl < TPL_NOTIFY ? TPL_NOTIFY : TPL_HIGH_LEVEL;
      raised.push_back(RaiseTPL(next));
    } else if (!raised.empty()) {
      // Levels are restored in the reverse order of raising. This is also where events queued at
      // the higher level get to run.
      RestoreTPL(raised.back());
      raised.pop_back();
    }
    const char* fault = CheckEventDatabase();
    ASSERT_EQ(fault, nullptr) << "step " << step << ": " << fault;
    // Nothing that the current level permits may stay queued.
    for (EFI_TPL level = ActiveTpl + 1; level < kTplLevelCount; ++level) {
      // Looks at every level above the current one. A set bit there means that a notification was
      // due but not dispatched.
      ASSERT_EQ((PendingTplMask >> level) & 1, 0u) << "step " << step << " level " << level;
    }
  }
  // Unwinding runs whatever is still queued, and the notify functions may still use what is left
  // of the last step's budget. That is why live is closed only afterwards.
  while (!raised.empty()) {
    RestoreTPL(raised.back());
    raised.pop_back();
  }
  EXPECT_EQ(PendingTplMask, 0u);
  // Without a budget the notify functions return at once, so they cannot change live while the
  // loop below walks it.
  reentries = 0;
  for (EFI_EVENT event : live) ASSERT_EQ(CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(GroupListEvents().size(), kStartupSignalEvents);
  EXPECT_TRUE(IsListEmpty(&RuntimeArch->EventHead));
}

}  // namespace
