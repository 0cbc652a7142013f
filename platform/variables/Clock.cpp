// The real-time clock of the stand-in: a date and time that a periodic
// timer moves on each second (once the timer architectural protocol runs),
// settable through SetTime.
#include "platform/common/HostLink.h"
#include "platform/common/StandIn.h"
#include "platform/variables/Variables.h"
#include "support/MemoryOps.h"
#include "uefi/Guids.h"

namespace {

EFI_TIME Now = {};         // guarded by TPL_NOTIFY
EFI_EVENT TickEvent = nullptr;

bool Leap(UINT16 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

UINT8 DaysIn(UINT16 year, UINT8 month) {
  static constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && Leap(year) ? 29 : kDays[month - 1];
}

void AddSeconds(EFI_TIME& t, UINT64 seconds) {
  UINT64 total = t.Second + seconds;
  t.Second = static_cast<UINT8>(total % 60);
  total = t.Minute + total / 60;
  t.Minute = static_cast<UINT8>(total % 60);
  total = t.Hour + total / 60;
  t.Hour = static_cast<UINT8>(total % 24);
  UINT64 days = total / 24;
  while (days > 0) {
    UINT8 left = static_cast<UINT8>(DaysIn(t.Year, t.Month) - t.Day);
    if (days <= left) {
      t.Day = static_cast<UINT8>(t.Day + days);
      break;
    }
    days -= left + 1u;
    t.Day = 1;
    if (++t.Month > 12) {
      t.Month = 1;
      ++t.Year;
    }
  }
}

VOID EFIAPI OnTick(EFI_EVENT, VOID*) { AdvanceStandInClock(1); }

}  // namespace

bool TimeIsValid(const EFI_TIME& t) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  if (t.Day < 1 || t.Day > DaysIn(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) return false;
  return t.TimeZone == 2047 || (t.TimeZone >= -1440 && t.TimeZone <= 1440);
}

void AdvanceStandInClock(UINT64 seconds) {
  ScopedTpl guard;
  AddSeconds(Now, seconds);
}

EFI_STATUS EFIAPI StandInGetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  {
    ScopedTpl guard;
    *time = Now;
  }
  if (capabilities != nullptr) *capabilities = {1, 50000000, FALSE};  // 1 Hz, 50 ppm
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInSetTime(EFI_TIME* time) {
  if (time == nullptr || !TimeIsValid(*time)) return EFI_INVALID_PARAMETER;
  ScopedTpl guard;
  Now = *time;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI StandInSetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }

EFI_STATUS StartVariableServices(const EFI_TIME& startTime) {
  if (!TimeIsValid(startTime)) return EFI_INVALID_PARAMETER;
  Now = startTime;
  EFI_RUNTIME_SERVICES* rt = LibSystemTable->RuntimeServices;
  rt->GetTime = StandInGetTime;
  rt->SetTime = StandInSetTime;
  rt->GetWakeupTime = StandInGetWakeupTime;
  rt->SetWakeupTime = StandInSetWakeupTime;
  // The clock ticks once a timer runs; without a timer it stands still.
  TickEvent = nullptr;
  if (!EFI_ERROR(LibBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTick, nullptr,
                                              &TickEvent))) {
    (void)LibBootServices->SetTimer(TickEvent, TimerPeriodic, 10000000);
  }
  // Refreshes the table's CRC for the clock's slots too.
  EFI_STATUS status = InstallVariableServices(EfiBootServicesData);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  EFI_GUID rtc = EFI_REAL_TIME_CLOCK_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &rtc, EFI_NATIVE_INTERFACE, nullptr);
}

extern "C" EFI_STATUS EFIAPI VariableServicesEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  StandInStartup(imageHandle, systemTable);
  // The emulator's clock starts at the host's time (UTC); a machine without
  // a battery-backed clock here starts at a fixed date. SetTime moves it.
  EFI_TIME start = {2026, 1, 1, 0, 0, 0, 0, 0, 2047, 0, 0};
  EFI_TIME host = {};
  if (HOST_SERVICES_PROTOCOL* services = HostServices();
      services != nullptr && !EFI_ERROR(services->GetWallTime(&host)) && TimeIsValid(host)) {
    start = host;
  }
  const EFI_STATUS status = StartVariableServices(start);
  if (!EFI_ERROR(status)) KeepVariablesInHostFile();
  return status;
}
