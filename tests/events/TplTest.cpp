// Task priority levels, TplLock and interrupt switching through the CPU
// and SMM base protocols.
#include "EventTestSupport.h"
#include "support/Cpu.h"

namespace {

using TplTest = EventTest;

// A CPU protocol that counts the interrupt switches it is asked for.
struct FakeCpu {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  int Enables = 0;
  int Disables = 0;
  std::vector<std::string> Calls;
  // Runs on every enable: an interrupt that was waiting for it.
  std::function<void()> OnEnable;
};
FakeCpu* TheCpu = nullptr;

EFI_STATUS EFIAPI FakeEnable(EFI_CPU_ARCH_PROTOCOL* self) {
  EXPECT_EQ(self, &TheCpu->Protocol);
  ++TheCpu->Enables;
  TheCpu->Calls.push_back("enable at " + std::to_string(ActiveTpl));
  if (TheCpu->OnEnable) TheCpu->OnEnable();
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeDisable(EFI_CPU_ARCH_PROTOCOL* self) {
  EXPECT_EQ(self, &TheCpu->Protocol);
  ++TheCpu->Disables;
  TheCpu->Calls.push_back("disable at " + std::to_string(ActiveTpl));
  return EFI_SUCCESS;
}

struct FakeSmm {
  EFI_SMM_BASE2_PROTOCOL Protocol{};
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN InSmram = FALSE;
  int Calls = 0;
};
FakeSmm* TheSmm = nullptr;

EFI_STATUS EFIAPI FakeInSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* inSmram) {
  ++TheSmm->Calls;
  *inSmram = TheSmm->InSmram;
  return TheSmm->Status;
}

class TplCpuTest : public EventTest {
 protected:
  void SetUp() override {
    EventTest::SetUp();
    Cpu.Protocol.EnableInterrupt = &FakeEnable;
    Cpu.Protocol.DisableInterrupt = &FakeDisable;
    Smm.Protocol.InSmm = &FakeInSmm;
    TheCpu = &Cpu;
    TheSmm = &Smm;
    CpuArch = &Cpu.Protocol;
  }
  void TearDown() override {
    Cpu.OnEnable = nullptr;
    CpuArch = nullptr;
    SmmBase2 = nullptr;
    EventTest::TearDown();
  }
  // What the timer interrupt does: signal at high level and restore, which
  // runs the notifications at once.
  static void TimerInterrupt(EFI_EVENT event) {
    EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    EXPECT_EQ(SignalEvent(event), EFI_SUCCESS);
    RestoreTPL(old);
  }
  // Closes `event` and hands its record to a new owner.
  EventRecord* CloseAndReuse(EFI_EVENT event, UINT8 fill) {
    EXPECT_EQ(CloseEvent(event), EFI_SUCCESS);
    return ReuseFreedRecord(event, fill);
  }
  FakeCpu Cpu;
  FakeSmm Smm;
};

TEST_F(TplTest, BootLeavesTheLevelAtApplicationWithNothingPending) {
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
  EXPECT_EQ(PendingTplMask, 0u);
  EXPECT_EQ(EventLock.State, LockState::Released);
  EXPECT_EQ(EventLock.Tpl, TPL_HIGH_LEVEL);
}

TEST_F(TplTest, RaiseReturnsThePreviousLevelAndRestoreSetsIt) {
  EXPECT_EQ(RaiseTPL(TPL_CALLBACK), TPL_APPLICATION);
  EXPECT_EQ(RaiseTPL(TPL_NOTIFY), TPL_CALLBACK);
  EXPECT_EQ(ActiveTpl, TPL_NOTIFY);
  RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(ActiveTpl, TPL_CALLBACK);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
  // Neither checks the order of levels.
  EXPECT_EQ(RaiseTPL(TPL_APPLICATION), TPL_APPLICATION);
  RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(ActiveTpl, TPL_NOTIFY);
  RestoreTPL(TPL_APPLICATION);
}

TEST_F(TplTest, RaisingToHighWithoutTheCpuProtocolOnlyChangesTheLevel) {
  ASSERT_EQ(CpuArch, nullptr);
  bool interrupts = InterruptsEnabled();
  EXPECT_EQ(RaiseTPL(TPL_HIGH_LEVEL), TPL_APPLICATION);
  EXPECT_EQ(ActiveTpl, TPL_HIGH_LEVEL);
  EXPECT_EQ(InterruptsEnabled(), interrupts);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(InterruptsEnabled(), interrupts);
}

TEST_F(TplTest, RestoreDispatchesEveryLevelAboveTheTarget) {
  EFI_EVENT cb = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb");
  EFI_EVENT notify = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(SignalEvent(cb), EFI_SUCCESS);
  ASSERT_EQ(SignalEvent(notify), EFI_SUCCESS);
  RestoreTPL(TPL_NOTIFY);
  EXPECT_TRUE(Log.empty()) << "a notify runs only when the level drops below its own";
  RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Log, (std::vector<std::string>{"notify"}));
  EXPECT_EQ(PendingTplMask, 1ull << TPL_CALLBACK);
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Log, (std::vector<std::string>{"notify", "cb"}));
  EXPECT_EQ(PendingTplMask, 0u);
}

TEST_F(TplTest, LockAcquireRaisesAndReleaseRestores) {
  TplLock lock = MakeTplLock(TPL_NOTIFY);
  EXPECT_EQ(lock.State, LockState::Released);
  EXPECT_EQ(lock.OwnerTpl, TPL_APPLICATION);
  RaiseTPL(TPL_CALLBACK);
  LockAcquire(lock);
  EXPECT_EQ(ActiveTpl, TPL_NOTIFY);
  EXPECT_EQ(lock.OwnerTpl, TPL_CALLBACK);
  EXPECT_EQ(lock.State, LockState::Acquired);
  LockRelease(lock);
  EXPECT_EQ(ActiveTpl, TPL_CALLBACK);
  EXPECT_EQ(lock.State, LockState::Released);
  RestoreTPL(TPL_APPLICATION);
  {
    TplGuard guard(lock);
    EXPECT_EQ(ActiveTpl, TPL_NOTIFY);
  }
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
}

TEST_F(TplTest, TryAcquireOnAHeldLockIsDeniedAndChangesNothing) {
  TplLock lock = MakeTplLock(TPL_NOTIFY);
  ASSERT_EQ(LockTryAcquire(lock), EFI_SUCCESS);
  EXPECT_EQ(lock.State, LockState::Acquired);
  RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(LockTryAcquire(lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(ActiveTpl, TPL_HIGH_LEVEL);
  EXPECT_EQ(lock.OwnerTpl, TPL_APPLICATION) << "a denied attempt must not overwrite the owner's level";
  EXPECT_EQ(lock.State, LockState::Acquired);
  RestoreTPL(TPL_NOTIFY);
  LockRelease(lock);
  EXPECT_EQ(ActiveTpl, TPL_APPLICATION);
  EXPECT_EQ(LockTryAcquire(lock), EFI_SUCCESS);
  LockRelease(lock);
}

TEST_F(TplTest, TakingAHeldLockIsCountedWithTheLockAndTheCaller) {
  // The interrupt stress test reads this count: a lock taken twice is a
  // finding there. Taking a free lock is not counted.
  TplLock lock = MakeTplLock(TPL_NOTIFY);
  const UINT64 before = LockReentries.Count;
  LockAcquire(lock);
  EXPECT_EQ(LockReentries.Count, before);
  LockAcquire(lock);
  EXPECT_EQ(LockReentries.Count, before + 1);
  EXPECT_EQ(LockReentries.LastLock, &lock);
  EXPECT_NE(LockReentries.LastCaller, nullptr);
  LockRelease(lock);
  EXPECT_EQ(ActiveTpl, TPL_NOTIFY) << "the second acquire overwrote the level the first one saved";
  RestoreTPL(TPL_APPLICATION);
}

TEST_F(TplTest, ReleasingALockRunsWorkQueuedWhileItWasHeld) {
  Probe* probe = nullptr;
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb", nullptr, &probe);
  TplLock lock = MakeTplLock(TPL_NOTIFY);
  LockAcquire(lock);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(probe->Calls, 0);
  LockRelease(lock);
  EXPECT_EQ(probe->Calls, 1);
}

TEST_F(TplCpuTest, RaisingToHighDisablesInterruptsOnceAndRestoringEnablesThem) {
  RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Cpu.Disables, 0);
  RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Cpu.Disables, 1);
  RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Cpu.Disables, 1) << "already at high level";
  RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(Cpu.Enables, 0) << "interrupts stay off at high level";
  RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(Cpu.Enables, 1);
}

TEST_F(TplCpuTest, InterruptsAreOnWhileANotifyBelowHighRuns) {
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "n");
  RaiseTPL(TPL_HIGH_LEVEL);
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  Cpu.Calls.clear();
  RestoreTPL(TPL_APPLICATION);
  // Entering the level enables, the dispatch lock disables and enables
  // around the call, and the final level enables again.
  ASSERT_FALSE(Cpu.Calls.empty());
  EXPECT_EQ(Cpu.Calls.front(), "enable at 16");
  EXPECT_EQ(Cpu.Calls.back(), "enable at 4");
  EXPECT_EQ(Log, (std::vector<std::string>{"n"}));
}

TEST_F(TplCpuTest, SmmBaseDecidesWhetherInterruptsMayBeEnabled) {
  struct Case {
    EFI_STATUS Status;
    BOOLEAN InSmram;
    int Enables;
  };
  for (Case c : {Case{EFI_SUCCESS, FALSE, 1}, Case{EFI_SUCCESS, TRUE, 0}, Case{EFI_DEVICE_ERROR, FALSE, 0}}) {
    SmmBase2 = &Smm.Protocol;
    Smm.Status = c.Status;
    Smm.InSmram = c.InSmram;
    Smm.Calls = 0;
    Cpu.Enables = Cpu.Disables = 0;
    SetInterrupts(true);
    EXPECT_EQ(Cpu.Enables, c.Enables) << "InSmm status " << c.Status << " in SMRAM " << int(c.InSmram);
    EXPECT_EQ(Smm.Calls, 1);
    SetInterrupts(false);
    EXPECT_EQ(Cpu.Disables, 1) << "disabling never asks";
    EXPECT_EQ(Smm.Calls, 1);
  }
}

TEST_F(TplTest, SetInterruptsDoesNothingWithoutTheCpuProtocol) {
  FakeSmm smm;
  smm.Protocol.InSmm = &FakeInSmm;
  TheSmm = &smm;
  SmmBase2 = &smm.Protocol;
  SetInterrupts(true);
  SetInterrupts(false);
  EXPECT_EQ(smm.Calls, 0);
  SmmBase2 = nullptr;
}

// Interrupts arrive whenever a lock release enables them, and their
// notifications may close the very event the interrupted code is working on.

VOID EFIAPI StaleNotify(EFI_EVENT, VOID*) {
  ADD_FAILURE() << "the notify function was read from a freed record";
}

TEST_F(TplCpuTest, AnInterruptClosingADequeuedEventCannotRedirectItsNotify) {
  Probe* victim = nullptr;
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "victim", nullptr, &victim);
  Probe* closer = nullptr;
  EFI_EVENT timer = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "closer", nullptr, &closer);
  closer->Action = [&](EFI_EVENT) { CloseAndReuse(event, 0)->NotifyFunction = &StaleNotify; };
  // The interrupt comes as soon as the dispatcher has taken the victim off
  // its queue and drops EventLock to call it.
  bool fired = false;
  Cpu.OnEnable = [&] {
    if (fired || IsLinked(&Record(event).QueueLink)) return;
    fired = true;
    TimerInterrupt(timer);
  };
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  ASSERT_TRUE(fired);
  // The function was chosen before the close, as if the close had come
  // during the call.
  EXPECT_EQ(Log, (std::vector<std::string>{"closer", "victim"}));
}

TEST_F(TplCpuTest, AnInterruptClosingASignalledGroupEventStillSignalsTheGroup) {
  EFI_EVENT event = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "signalled", &kGroupA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "member", &kGroupA);
  Probe* closer = nullptr;
  EFI_EVENT timer = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "closer", nullptr, &closer);
  closer->Action = [&](EFI_EVENT) { CloseAndReuse(event, 0xAB); };
  // The first enable is SignalEvent dropping EventLock to signal the group.
  bool fired = false;
  Cpu.OnEnable = [&] {
    if (fired) return;
    fired = true;
    TimerInterrupt(timer);
  };
  ASSERT_EQ(SignalEvent(event), EFI_SUCCESS);
  ASSERT_TRUE(fired);
  EXPECT_EQ(Log, (std::vector<std::string>{"closer", "member"}));
}

}  // namespace
