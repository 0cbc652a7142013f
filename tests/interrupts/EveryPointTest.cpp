// One tick at every interrupt point of a short scenario, one point at a
// time: a timer is due at the next tick and its notify function signals a
// grouped event; the scenario raises and restores the level around a
// signal, allocates and frees pool, installs and uninstalls a protocol,
// polls a wait event and signals an event. Wherever the single tick lands,
// the timer's notify function (and the group it signals) must have run,
// exactly once and at its own level, before the scenario is back in its
// caller at TPL_APPLICATION, and nothing may be left pending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimCpu.h"
#include "TickInjector.h"
#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "foundation/events/Event.h"
#include "foundation/events/Timers.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Memory.h"
#include "support/Cpu.h"

namespace {

struct Counted {
  EFI_TPL Tpl = 0;
  int Calls = 0;
  EFI_EVENT Signals = nullptr;  // signalled by the notify function
  std::vector<std::string>* Faults = nullptr;
};

VOID EFIAPI CountedNotify(EFI_EVENT event, VOID* raw) {
  auto& counted = *static_cast<Counted*>(raw);
  ++counted.Calls;
  if (ActiveTpl != counted.Tpl) {
    counted.Faults->push_back("a notify of level " + std::to_string(counted.Tpl) + " ran at " + std::to_string(ActiveTpl));
  }
  if (!InterruptsEnabled()) counted.Faults->push_back("a notify ran with interrupts off");
  if (counted.Signals != nullptr && SignalEvent(counted.Signals) != EFI_SUCCESS) {
    counted.Faults->push_back("SignalEvent from a notify failed");
  }
}

const EFI_GUID kGroup = {0x3a9e61c2, 0x0d4b, 0x47a3, {0x8e, 0x61, 0x5c, 0x0b, 0x77, 0x10, 0x20, 0x30}};
EFI_GUID kScenarioProtocol = {0x3a9e61c3, 0x0d4b, 0x47a3, {0x8e, 0x61, 0x5c, 0x0b, 0x77, 0x10, 0x20, 0x30}};

class EveryPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Boot = BootFoundation();
    simcpu::Prepare(Arch, ticks::Plan().Period);
    Arch.Install();
    ASSERT_NE(Arch.Timer.Handler, nullptr);
    for (Counted* counted : {&TimerCount, &GroupedNotify, &GroupedCallback, &Callback, &Notify, &Wait}) {
      counted->Faults = &Faults;
    }
    TimerCount.Tpl = TPL_CALLBACK;
    Make(EVT_TIMER | EVT_NOTIFY_SIGNAL, TimerCount, nullptr, &Timer);
    GroupedNotify.Tpl = TPL_NOTIFY;
    Make(EVT_NOTIFY_SIGNAL, GroupedNotify, &kGroup, &GroupMember);
    GroupedCallback.Tpl = TPL_CALLBACK;
    EFI_EVENT other = nullptr;
    Make(EVT_NOTIFY_SIGNAL, GroupedCallback, &kGroup, &other);
    TimerCount.Signals = GroupMember;
    Callback.Tpl = TPL_CALLBACK;
    Make(EVT_NOTIFY_SIGNAL, Callback, nullptr, &CallbackEvent);
    Notify.Tpl = TPL_NOTIFY;
    Make(EVT_NOTIFY_SIGNAL, Notify, nullptr, &NotifyEvent);
    Wait.Tpl = TPL_NOTIFY;
    Make(EVT_NOTIFY_WAIT, Wait, nullptr, &WaitEvent);
    Wait.Signals = WaitEvent;  // ready at the first poll
    ASSERT_TRUE(InterruptsEnabled());
    ASSERT_EQ(ActiveTpl, TPL_APPLICATION);
  }

  void Make(UINT32 type, Counted& counted, const EFI_GUID* group, EFI_EVENT* event) {
    ASSERT_EQ(CreateEventEx(type, counted.Tpl, &CountedNotify, &counted, group, event), EFI_SUCCESS);
  }

  void Scenario() {
    EFI_TPL old = RaiseTPL(TPL_NOTIFY);
    Expect(SignalEvent(CallbackEvent), "SignalEvent");
    RestoreTPL(old);
    Returned("RestoreTPL");
    VOID* block = nullptr;
    Expect(AllocatePool(EfiBootServicesData, 100, &block), "AllocatePool");
    Expect(FreePool(block), "FreePool");
    EFI_HANDLE handle = nullptr;
    Expect(InstallProtocolInterface(&handle, &kScenarioProtocol, EFI_NATIVE_INTERFACE, &Interface),
           "InstallProtocolInterface");
    Expect(UninstallProtocolInterface(handle, &kScenarioProtocol, &Interface), "UninstallProtocolInterface");
    Expect(CheckEvent(WaitEvent), "CheckEvent");
    Expect(SignalEvent(NotifyEvent), "SignalEvent");
  }

  // After every service: back in the caller, nothing may wait above the
  // caller's level.
  void Expect(EFI_STATUS status, const char* what) {
    if (status != EFI_SUCCESS) Faults.push_back(std::string(what) + " failed");
    Returned(what);
  }
  void Returned(const char* what) {
    if ((PendingTplMask >> (ActiveTpl + 1)) != 0) LeftPending.push_back(what);
  }

  // One pass with the tick at `point` (0: none); returns the IF-on edges.
  uint64_t Pass(uint64_t point) {
    for (Counted* counted : {&TimerCount, &GroupedNotify, &GroupedCallback, &Callback, &Notify, &Wait}) {
      counted->Calls = 0;
    }
    // Due at the next tick.
    EXPECT_EQ(SetTimer(Timer, TimerRelative, Arch.Timer.Period), EFI_SUCCESS);
    ticks::Plan plan;
    plan.Period = Arch.Timer.Period;
    plan.OnlyAtEdge = point;
    LeftPending.clear();
    ticks::Arm(plan, Arch.Timer.Handler);
    Scenario();
    ticks::RunStats stats = ticks::Disarm();
    const std::string at = "tick at point " + std::to_string(point) +
                           (point != 0 ? " (" + ticks::DescribeCode(stats.LastTickCode) + ")" : std::string()) + ": ";
    for (const ticks::Finding& finding : stats.Findings) {
      Faults.push_back(at + finding.What + " in " + ticks::DescribeCode(finding.Code));
    }
    const int fired = point == 0 ? 0 : 1;
    if (stats.Ticks != static_cast<uint64_t>(fired)) Faults.push_back(at + "the tick was not delivered");
    if (TimerCount.Calls != fired || GroupedNotify.Calls != fired || GroupedCallback.Calls != fired) {
      Faults.push_back(at + "the timer's notify ran " + std::to_string(TimerCount.Calls) + " times, its group " +
                       std::to_string(GroupedNotify.Calls) + " and " + std::to_string(GroupedCallback.Calls) +
                       " times before the scenario returned");
    }
    if (Callback.Calls != 1 || Notify.Calls != 1 || Wait.Calls != 1) Faults.push_back(at + "a scenario notify did not run once");
    for (const char* what : LeftPending) Faults.push_back(at + "work above the caller's level left pending after " + what);
    if (const char* fault = CheckEventDatabase()) Faults.push_back(at + fault);
    if (const char* fault = CheckTimerList()) Faults.push_back(at + fault);
    return stats.EnabledEdges;
  }

  std::unique_ptr<HostBoot> Boot;
  archtest::AllArchProtocols Arch;
  Counted TimerCount, GroupedNotify, GroupedCallback, Callback, Notify, Wait;
  EFI_EVENT Timer = nullptr, GroupMember = nullptr, CallbackEvent = nullptr, NotifyEvent = nullptr,
            WaitEvent = nullptr;
  UINT64 Interface = 0;
  std::vector<std::string> Faults;
  std::vector<const char*> LeftPending;
};

TEST_F(EveryPointTest, ATickAtAnyPointRunsTheTimersNotifyBeforeTheScenarioReturns) {
  // The first pass grows pool and records; the second shows the steady path.
  (void)Pass(0);
  const uint64_t points = Pass(0);
  ASSERT_GT(points, 100u);
  for (uint64_t point = 1; point <= points; ++point) (void)Pass(point);
  const char* faults[] = {CheckMemoryMapInvariants(), CheckPoolInvariants(), CheckHandleDatabase()};
  for (const char* fault : faults) {
    if (fault != nullptr) Faults.push_back(fault);
  }
  std::printf("a tick at each of %llu interrupt points of the scenario\n", static_cast<unsigned long long>(points));
  RecordProperty("interrupt_points", static_cast<int>(points));
  std::string list;
  for (size_t i = 0; i < Faults.size() && i < 30; ++i) list += "\n  " + Faults[i];
  EXPECT_TRUE(Faults.empty()) << Faults.size() << " faults over " << points << " interrupt points:" << list;
}

}  // namespace
