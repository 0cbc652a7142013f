// The watchdog timer: a timer event that, when the period runs out without
// being re-armed, calls the registered handler and then resets the machine
// (on the emulator the reset ends the run with that reason).
#include "pi/WatchdogArch.h"

#include "platform/common/StandIn.h"
#include "platform/watchdog/Watchdog.h"
#include "support/StatusCode.h"
#include "uefi/Guids.h"

namespace {

// Changed at TPL_NOTIFY.
EFI_WATCHDOG_TIMER_NOTIFY Notify = nullptr;
UINT64 Period = 0;
EFI_EVENT Expiry = nullptr;

CHAR16 kExpiredText[] = u"watchdog timer expired";
constexpr EFI_GUID kWatchdogCallerId = {0x5c1e7a42, 0x93b0, 0x4d6f, {0x8a, 0x21, 0x6e, 0x0d, 0xb4, 0x37, 0xc9, 0x15}};

// The handler informs; it does not decide: the reset follows even when it
// returns, so a hung boot never outlives its watchdog.
VOID EFIAPI OnExpiry(EFI_EVENT, VOID*) {
  if (Notify != nullptr) Notify(Period);
  (void)ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, EFI_COMPUTING_UNIT_HOST_PROCESSOR | EFI_CU_HP_EC_TIMER_EXPIRED,
                     &kWatchdogCallerId, nullptr);
  LibSystemTable->RuntimeServices->ResetSystem(EfiResetCold, EFI_TIMEOUT, sizeof(kExpiredText), kExpiredText);
}

EFI_STATUS EFIAPI RegisterHandler(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, EFI_WATCHDOG_TIMER_NOTIFY notify) {
  ScopedTpl guard;
  if (notify == nullptr && Notify == nullptr) return EFI_INVALID_PARAMETER;
  if (notify != nullptr && Notify != nullptr) return EFI_ALREADY_STARTED;
  Notify = notify;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64 period) {
  if (Expiry == nullptr) return EFI_DEVICE_ERROR;
  ScopedTpl guard;
  const EFI_STATUS status =
      LibBootServices->SetTimer(Expiry, period == 0 ? TimerCancel : TimerRelative, period);
  if (EFI_ERROR(status)) return EFI_DEVICE_ERROR;
  Period = period;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetTimerPeriod(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL*, UINT64* period) {
  if (period == nullptr) return EFI_INVALID_PARAMETER;
  *period = Period;
  return EFI_SUCCESS;
}

EFI_WATCHDOG_TIMER_ARCH_PROTOCOL Watchdog = {&RegisterHandler, &SetTimerPeriod, &GetTimerPeriod};

}  // namespace

EFI_STATUS StartWatchdogTimer() {
  Notify = nullptr;
  Period = 0;
  EFI_STATUS status =
      LibBootServices->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &OnExpiry, nullptr, &Expiry);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = EFI_WATCHDOG_TIMER_ARCH_PROTOCOL_GUID;
  return LibBootServices->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &Watchdog);
}
