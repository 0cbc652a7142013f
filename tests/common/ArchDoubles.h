// Test doubles of the architectural protocols the foundation hooks up, for
// the timer services, the dispatcher, the hand-off to boot device selection
// and ExitBootServices: a timer whose ticks the test drives, and a
// metronome, a watchdog, a BDS, a CPU, a runtime and a status-code protocol
// that record what they were asked. Each embeds the PI interface as its
// first member, so the interface pointer the foundation passes back leads to
// the double.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "foundation/events/TimerHook.h"
#include "foundation/events/Tpl.h"
#include "foundation/handles/Handles.h"
#include "foundation/start/Globals.h"
#include "pi/BdsArch.h"
#include "pi/CpuArch.h"
#include "pi/MetronomeArch.h"
#include "pi/RuntimeArch.h"
#include "pi/SecurityArch.h"
#include "pi/StatusCode.h"
#include "pi/TimerArch.h"
#include "pi/WatchdogArch.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

namespace archtest {

// Installs `interface` under `guid` on a new handle, as a driver would;
// returns the handle. The GUID is copied: the service takes a mutable one.
inline EFI_HANDLE InstallOnNewHandle(const EFI_GUID& guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  EFI_GUID copy = guid;
  EXPECT_EQ(InstallProtocolInterface(&handle, &copy, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
  return handle;
}

// The timer interrupt, driven by the test: Tick() calls the registered
// handler at TPL_HIGH_LEVEL and drops back, as the interrupt would. Every
// RegisterHandler and SetTimerPeriod call is kept, in order.
struct ScriptedTimer {
  EFI_TIMER_ARCH_PROTOCOL Protocol{&RegisterHandlerOf, &SetTimerPeriodOf, &GetTimerPeriodOf, &SoftInterruptOf};
  EFI_TIMER_NOTIFY Handler = nullptr;      // the one registered last
  std::vector<EFI_TIMER_NOTIFY> Handlers;  // every RegisterHandler call
  std::vector<UINT64> Periods;             // every SetTimerPeriod call
  UINT64 Period = 100000;                  // 10 ms in 100 ns units
  EFI_STATUS PeriodStatus = EFI_SUCCESS;   // what GetTimerPeriod answers

  // Installs the protocol. The foundation registers its tick handler when
  // the protocol arrives; where that hook-up is not there, the double
  // registers OnTimerTick itself so that ticks reach the timer list. Tests
  // of the hook-up itself install Protocol with InstallOnNewHandle.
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
    Of(This).Handlers.push_back(notify);
    Of(This).Handler = notify;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTimerPeriodOf(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 period) {
    Of(This).Periods.push_back(period);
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

// Boot device selection that records every entry with the protocol pointer
// it was given, and returns (the foundation then spins, and the host
// harness takes control back).
struct RecordingBds {
  EFI_BDS_ARCH_PROTOCOL Protocol{&EntryOf};
  std::vector<EFI_BDS_ARCH_PROTOCOL*> Calls;  // the argument of every Entry call

  EFI_HANDLE Install() { return InstallOnNewHandle(EFI_BDS_ARCH_PROTOCOL_GUID, &Protocol); }

  static VOID EFIAPI EntryOf(EFI_BDS_ARCH_PROTOCOL* This) {
    reinterpret_cast<RecordingBds*>(This)->Calls.push_back(This);
  }
};
static_assert(offsetof(RecordingBds, Protocol) == 0);

// A CPU protocol that counts its interrupt switches and keeps every memory
// attribute request.
struct CpuDouble {
  EFI_CPU_ARCH_PROTOCOL Protocol{};
  int Enables = 0;
  int Disables = 0;
  std::vector<char> Switches;  // 'E' and 'D' in call order
  struct Attributes {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Length;
    UINT64 Attributes;
  };
  std::vector<Attributes> SetAttributes;

  CpuDouble() {
    Protocol.EnableInterrupt = [](EFI_CPU_ARCH_PROTOCOL* self) EFIAPI -> EFI_STATUS {
      ++Of(self).Enables;
      Of(self).Switches.push_back('E');
      return EFI_SUCCESS;
    };
    Protocol.DisableInterrupt = [](EFI_CPU_ARCH_PROTOCOL* self) EFIAPI -> EFI_STATUS {
      ++Of(self).Disables;
      Of(self).Switches.push_back('D');
      return EFI_SUCCESS;
    };
    Protocol.SetMemoryAttributes = [](EFI_CPU_ARCH_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                      UINT64 attributes) EFIAPI -> EFI_STATUS {
      Of(self).SetAttributes.push_back({base, length, attributes});
      return EFI_SUCCESS;
    };
  }
  static CpuDouble& Of(EFI_CPU_ARCH_PROTOCOL* p) { return *reinterpret_cast<CpuDouble*>(p); }
};
static_assert(offsetof(CpuDouble, Protocol) == 0);

// A runtime protocol as the runtime driver would install it: empty lists.
struct RuntimeDouble {
  EFI_RUNTIME_ARCH_PROTOCOL Protocol{};
  RuntimeDouble() {
    InitializeList(&Protocol.ImageHead);
    InitializeList(&Protocol.EventHead);
    Protocol.MemoryDescriptorSize = 48;
    Protocol.MemoryDescriptorVersion = 1;
  }
  RuntimeDouble(const RuntimeDouble&) = delete;
};

// Records every status code; installed as the status-code protocol.
struct StatusRecorder {
  struct Code {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
  };
  EFI_STATUS_CODE_PROTOCOL Protocol{&Report};
  std::vector<Code> Codes;
  inline static StatusRecorder* Active = nullptr;
  ~StatusRecorder() {
    if (Active == this) Active = nullptr;
  }

  static EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                                  EFI_STATUS_CODE_DATA*);
  void Install() {
    Active = this;
    InstallOnNewHandle(EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &Protocol);
    ResetStatusCodeCache();
  }
  bool Saw(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) const {
    for (const Code& c : Codes) {
      if (c.Type == type && c.Value == value) return true;
    }
    return false;
  }
};
static_assert(offsetof(StatusRecorder, Protocol) == 0);
inline EFI_STATUS EFIAPI StatusRecorder::Report(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32,
                                                const EFI_GUID*, EFI_STATUS_CODE_DATA*) {
  // ReportStatusCode has no This argument: the live recorder is Active.
  if (Active != nullptr) Active->Codes.push_back({type, value});
  return EFI_SUCCESS;
}

// Every required architectural protocol, each a double just sound enough
// for the foundation's hook-ups: CPU interrupt switches that do nothing (a
// bare interface, so that the interrupt tests can point them at their
// simulated machine and millions of switches record nothing), a runtime
// protocol with empty lists, a security protocol that passes every file,
// the doubles above, and bare interfaces for the protocols the foundation
// only notes. Install() puts them in the table's order.
struct AllArchProtocols {
  EFI_SECURITY_ARCH_PROTOCOL Security{&PassFile};
  EFI_CPU_ARCH_PROTOCOL Cpu{};
  RecordingMetronome Metronome;
  ScriptedTimer Timer;
  RecordingBds Bds;
  RecordingWatchdog Watchdog;
  RuntimeDouble Runtime;
  UINT64 PresenceOnly[6] = {};

  AllArchProtocols() {
    Cpu.EnableInterrupt = &NoInterruptChange;
    Cpu.DisableInterrupt = &NoInterruptChange;
  }
  AllArchProtocols(const AllArchProtocols&) = delete;

  void Install(bool withBds = true) {
    InstallOnNewHandle(EFI_SECURITY_ARCH_PROTOCOL_GUID, &Security);
    InstallOnNewHandle(EFI_CPU_ARCH_PROTOCOL_GUID, &Cpu);
    Metronome.Install();
    Timer.Install();
    if (withBds) Bds.Install();
    Watchdog.Install();
    InstallOnNewHandle(EFI_RUNTIME_ARCH_PROTOCOL_GUID, &Runtime.Protocol);
    const EFI_GUID* presenceOnly[] = {&EFI_VARIABLE_ARCH_PROTOCOL_GUID, &EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID,
                                      &EFI_CAPSULE_ARCH_PROTOCOL_GUID,  &EFI_MONOTONIC_COUNTER_ARCH_PROTOCOL_GUID,
                                      &EFI_RESET_ARCH_PROTOCOL_GUID,    &EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID};
    for (int i = 0; i < 6; ++i) InstallOnNewHandle(*presenceOnly[i], &PresenceOnly[i]);
  }

  static EFI_STATUS EFIAPI PassFile(const EFI_SECURITY_ARCH_PROTOCOL*, UINT32, const EFI_DEVICE_PATH_PROTOCOL*) {
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI NoInterruptChange(EFI_CPU_ARCH_PROTOCOL*) { return EFI_SUCCESS; }
};

// ---------------------------------------------------------------------------
// Table checksums, for the tests of what an arrival refreshes (tests/arch):
// a CRC32 a test can put in the CalculateCrc32 slot, and the CRC a header
// must carry.

// Reflected CRC32, polynomial 0xEDB88320, as table headers carry it.
inline UINT32 ReferenceCrc32(const VOID* data, UINTN size) {
  UINT32 crc = 0xFFFFFFFF;
  auto* bytes = static_cast<const UINT8*>(data);
  for (UINTN i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

inline EFI_STATUS EFIAPI TestCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = ReferenceCrc32(data, size);
  return EFI_SUCCESS;
}

// The CRC a header must carry: computed with its own CRC field as 0.
inline UINT32 ExpectedHeaderCrc(const EFI_TABLE_HEADER* header) {
  std::vector<UINT8> copy(reinterpret_cast<const UINT8*>(header),
                          reinterpret_cast<const UINT8*>(header) + header->HeaderSize);
  reinterpret_cast<EFI_TABLE_HEADER*>(copy.data())->CRC32 = 0;
  return ReferenceCrc32(copy.data(), copy.size());
}

}  // namespace archtest
