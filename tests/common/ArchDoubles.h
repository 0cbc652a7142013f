// Test doubles of the architectural protocols the timer services, the
// dispatcher and the end of start-up use: a timer whose ticks the test
// drives, a metronome and a watchdog that record what they were asked, and
// a boot device selection protocol that records its call. Each embeds the
// PI interface as its first member and installs it on a new handle.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "foundation/events/TimerHook.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "pi/BdsArch.h"
#include "pi/CpuArch.h"
#include "pi/RuntimeArch.h"
#include "pi/SecurityArch.h"
#include "pi/MetronomeArch.h"
#include "pi/TimerArch.h"
#include "pi/WatchdogArch.h"
#include "uefi/Guids.h"

namespace archtest {

// Installs `interface` under `guid` on a new handle; returns the handle.
inline EFI_HANDLE InstallOnNewHandle(const EFI_GUID& guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(InstallProtocolInterface(&handle, const_cast<EFI_GUID*>(&guid), EFI_NATIVE_INTERFACE, interface),
            EFI_SUCCESS);
  return handle;
}

// The timer interrupt, driven by the test: Tick() calls the registered
// handler at TPL_HIGH_LEVEL and drops back, as the interrupt would.
struct ScriptedTimer {
  EFI_TIMER_ARCH_PROTOCOL Protocol{&RegisterHandlerOf, &SetTimerPeriodOf, &GetTimerPeriodOf, &SoftInterruptOf};
  EFI_TIMER_NOTIFY Handler = nullptr;
  UINT64 Period = 100000;  // 10 ms in 100 ns units
  EFI_STATUS PeriodStatus = EFI_SUCCESS;

  // Installs the protocol. The foundation registers its tick handler when
  // the protocol arrives; where that hook-up is not there, the double
  // registers OnTimerTick itself so that ticks reach the timer list.
  EFI_HANDLE Install() {
    EFI_HANDLE handle = InstallOnNewHandle(EFI_TIMER_ARCH_PROTOCOL_GUID, &Protocol);
    if (Handler == nullptr) Handler = &OnTimerTick;
    return handle;
  }

  void Tick(UINT64 duration) {
    ASSERT_NE(Handler, nullptr) << "no tick handler registered";
    EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
    Handler(duration);
    RestoreTPL(old);
  }

  static ScriptedTimer& Of(EFI_TIMER_ARCH_PROTOCOL* This) { return *reinterpret_cast<ScriptedTimer*>(This); }
  static EFI_STATUS EFIAPI RegisterHandlerOf(EFI_TIMER_ARCH_PROTOCOL* This, EFI_TIMER_NOTIFY notify) {
    Of(This).Handler = notify;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTimerPeriodOf(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 period) {
    Of(This).Period = period;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetTimerPeriodOf(EFI_TIMER_ARCH_PROTOCOL* This, UINT64* period) {
    ScriptedTimer& timer = Of(This);
    if (timer.PeriodStatus == EFI_SUCCESS) *period = timer.Period;
    return timer.PeriodStatus;
  }
  static EFI_STATUS EFIAPI SoftInterruptOf(EFI_TIMER_ARCH_PROTOCOL* This) {
    Of(This).Tick(0);
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(ScriptedTimer, Protocol) == 0);

// Records every WaitForTick request instead of waiting.
struct RecordingMetronome {
  EFI_METRONOME_ARCH_PROTOCOL Protocol{&WaitForTickOf, 10};  // 1 µs ticks
  std::vector<UINT32> Waits;

  explicit RecordingMetronome(UINT32 tickPeriod = 10) { Protocol.TickPeriod = tickPeriod; }
  EFI_HANDLE Install() { return InstallOnNewHandle(EFI_METRONOME_ARCH_PROTOCOL_GUID, &Protocol); }

  static EFI_STATUS EFIAPI WaitForTickOf(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 ticks) {
    reinterpret_cast<RecordingMetronome*>(This)->Waits.push_back(ticks);
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(RecordingMetronome, Protocol) == 0);

// Records every period it is armed with; `Result` is what it answers.
struct RecordingWatchdog {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Protocol{&RegisterHandlerOf, &SetTimerPeriodOf, &GetTimerPeriodOf};
  std::vector<UINT64> Periods;
  EFI_STATUS Result = EFI_SUCCESS;

  EFI_HANDLE Install() { return InstallOnNewHandle(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID, &Protocol); }

  static RecordingWatchdog& Of(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This) {
    return *reinterpret_cast<RecordingWatchdog*>(This);
  }
  static EFI_STATUS EFIAPI RegisterHandlerOf(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, EFI_WATCHDOG_TIMER_NOTIFY) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTimerPeriodOf(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, UINT64 period) {
    Of(This).Periods.push_back(period);
    return Of(This).Result;
  }
  static EFI_STATUS EFIAPI GetTimerPeriodOf(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This, UINT64* period) {
    *period = Of(This).Periods.empty() ? 0 : Of(This).Periods.back();
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(RecordingWatchdog, Protocol) == 0);

// Boot device selection that records that it was entered, with which
// protocol pointer, and returns (the foundation then spins, and the host
// harness takes control back).
struct RecordingBds {
  EFI_BDS_ARCH_PROTOCOL Protocol{&EntryOf};
  int Entries = 0;
  EFI_BDS_ARCH_PROTOCOL* SeenThis = nullptr;

  EFI_HANDLE Install() { return InstallOnNewHandle(EFI_BDS_ARCH_PROTOCOL_GUID, &Protocol); }

  static VOID EFIAPI EntryOf(EFI_BDS_ARCH_PROTOCOL* This) {
    auto* bds = reinterpret_cast<RecordingBds*>(This);
    ++bds->Entries;
    bds->SeenThis = This;
  }
};
static_assert(offsetof(RecordingBds, Protocol) == 0);

}  // namespace archtest

namespace archtest {

// Every required architectural protocol, each a double just sound enough
// for the foundation's hook-ups: CPU interrupt switches that do nothing, a
// runtime protocol with empty lists, a security protocol that passes every
// file, the doubles above, and bare interfaces for the protocols the
// foundation only notes. Install() puts them in the table's order.
struct AllArchProtocols {
  EFI_SECURITY_ARCH_PROTOCOL Security{&PassFile};
  EFI_CPU_ARCH_PROTOCOL Cpu{};
  RecordingMetronome Metronome;
  ScriptedTimer Timer;
  RecordingBds Bds;
  RecordingWatchdog Watchdog;
  EFI_RUNTIME_ARCH_PROTOCOL Runtime{};
  UINT64 PresenceOnly[6] = {};

  AllArchProtocols() {
    Cpu.EnableInterrupt = &NoInterruptChange;
    Cpu.DisableInterrupt = &NoInterruptChange;
    InitializeList(&Runtime.ImageHead);
    InitializeList(&Runtime.EventHead);
    Runtime.MemoryDescriptorSize = 48;
    Runtime.MemoryDescriptorVersion = 1;
  }
  AllArchProtocols(const AllArchProtocols&) = delete;

  void Install(bool withBds = true) {
    InstallOnNewHandle(EFI_SECURITY_ARCH_PROTOCOL_GUID, &Security);
    InstallOnNewHandle(EFI_CPU_ARCH_PROTOCOL_GUID, &Cpu);
    Metronome.Install();
    Timer.Install();
    if (withBds) Bds.Install();
    Watchdog.Install();
    InstallOnNewHandle(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &Runtime);
    const EFI_GUID* presenceOnly[] = {&EFI_VARIABLE_ARCH_PROTOCOL_GUID,          &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                      &EFI_CAPSULE_ARCH_PROTOCOL_GUID,           &EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID,
                                      &EFI_RESET_ARCH_PROTOCOL_GUID,             &EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID};
    for (int i = 0; i < 6; ++i) InstallOnNewHandle(*presenceOnly[i], &PresenceOnly[i]);
  }

  static EFI_STATUS EFIAPI PassFile(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI NoInterruptChange(EFI_CPU_ARCH_PROTOCOL*) { return EFI_SUCCESS; }
};

}  // namespace archtest
