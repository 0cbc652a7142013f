// The timer architectural protocol: a periodic interrupt on the timer
// vector, each calling the registered notify function with the time that
// really passed since the previous one. On the emulator the interval timer
// is the host's; a machine without host services needs its own timer
// backend (8254 or HPET), which this driver does not have yet.
#include "pi/CpuArch.h"
#include "pi/TimerArch.h"

#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "uefi/Guids.h"

namespace {

constexpr UINT64 kDefaultPeriod = 100000;  // 10 ms in 100 ns units

// Changed at TPL_HIGH_LEVEL; read in the interrupt.
EFI_TIMER_NOTIFY Notify = nullptr;
UINT64 Period = 0;
UINT64 LastTickNanoseconds = 0;
EFI_CPU_ARCH_PROTOCOL* Cpu = nullptr;
EFI_EVENT CpuArrival = nullptr;
VOID* CpuRegistration = nullptr;

UINT64 Now() {
  HOST_SERVICES_PROTOCOL* host = HostServices();
  return host != nullptr ? host->MonotonicNanoseconds() : 0;
}

VOID EFIAPI OnTimerInterrupt(EFI_EXCEPTION_TYPE, EFI_SYSTEM_CONTEXT) {
  const EFI_TPL saved = LibBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  const UINT64 now = Now();
  // Whole 100 ns units; the remainder counts towards the next tick.
  const UINT64 elapsed = (now - LastTickNanoseconds) / 100;
  LastTickNanoseconds += elapsed * 100;
  if (Notify != nullptr) Notify(elapsed);
  LibBootServices->RestoreTPL(saved);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_TIMER_ARCH_PROTOCOL*, EFI_TIMER_NOTIFY notify) {
  ScopedTpl guard(TPL_HIGH_LEVEL);
  if (notify == nullptr && Notify == nullptr) return EFI_INVALID_PARAMETER;
  if (notify != nullptr && Notify != nullptr) return EFI_ALREADY_STARTED;
  Notify = notify;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64 period) {
  HOST_SERVICES_PROTOCOL* host = HostServices();
  if (host == nullptr) return period == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  ScopedTpl guard(TPL_HIGH_LEVEL);
  LastTickNanoseconds = Now();
  const EFI_STATUS status = host->SetIntervalTimer(period, kHostTimerVector);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  Period = period;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  if (period == nullptr) return EFI_INVALID_PARAMETER;
  *period = Period;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GenerateSoftInterrupt(EFI_TIMER_ARCH_PROTOCOL*) {
  EFI_SYSTEM_CONTEXT context;
  context.SystemContextX64 = nullptr;
  OnTimerInterrupt(static_cast<EFI_EXCEPTION_TYPE>(kHostTimerVector), context);
  return EFI_SUCCESS;
}

EFI_TIMER_ARCH_PROTOCOL Timer = {&RegisterHandler, &SetTimerPeriod, &GetTimerPeriod, &GenerateSoftInterrupt};

// The interrupt handler needs the processor driver; the timer starts once
// its vector is routed.
VOID EFIAPI OnCpuArrival(EFI_EVENT, VOID*) {
  if (Cpu != nullptr) return;
  EFI_GUID guid = EFI_CPU_ARCH_PROTOCOL_GUID;
  VOID* interface = nullptr;
  if (EFI_ERROR(LibBootServices->LocateProtocol(&guid, nullptr, &interface))) return;
  Cpu = static_cast<EFI_CPU_ARCH_PROTOCOL*>(interface);
  if (EFI_ERROR(Cpu->RegisterInterruptHandler(Cpu, static_cast<EFI_EXCEPTION_TYPE>(kHostTimerVector),
                                              &OnTimerInterrupt))) {
    return;
  }
  (void)SetTimerPeriod(&Timer, kDefaultPeriod);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TimerArchEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  Notify = nullptr;
  Period = 0;
  Cpu = nullptr;
  EFI_GUID cpu = EFI_CPU_ARCH_PROTOCOL_GUID;
  if (!EFI_ERROR(LibBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnCpuArrival, nullptr,
                                              &CpuArrival))) {
    (void)LibBootServices->RegisterProtocolNotify(&cpu, CpuArrival, &CpuRegistration);
  }
  OnCpuArrival(nullptr, nullptr);
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_TIMER_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Timer);
}
