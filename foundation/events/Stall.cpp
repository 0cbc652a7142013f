// Stall and SetWatchdogTimer, over the metronome and watchdog protocols.
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Timers.h"

namespace {

constexpr UINT64 k100nsPerSecond = 10000000;
// Above this, Microseconds × 10 would overflow.
constexpr UINT64 kLargestTenfold = 0x1999999999999999ull;

// WaitForTick counts 32 bits: longer waits go in slices.
void WaitTicks(EFI_METRONOME_ARCH_PROTOCOL* metronome, UINT64 ticks) {
  while (ticks > 0xFFFFFFFFull) {
    (void)metronome->WaitForTick(metronome, 0xFFFFFFFFu);
    ticks -= 0xFFFFFFFFull;
  }
  (void)metronome->WaitForTick(metronome, static_cast<UINT32>(ticks));
}

}  // namespace

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  EFI_METRONOME_ARCH_PROTOCOL* metronome = MetronomeArch;
  if (metronome == nullptr) return EFI_NOT_AVAILABLE_YET;
  const UINT64 period = metronome->TickPeriod;
  // A metronome without a tick length cannot measure anything; dividing by
  // it would fault.
  if (period == 0) return EFI_DEVICE_ERROR;
  const UINT64 us = Microseconds;
  if (us <= kLargestTenfold) {
    UINT64 units = us * 10;
    WaitTicks(metronome, units / period + (units % period != 0 ? 1 : 0));
    return EFI_SUCCESS;
  }
  // Ten waits of a tenth each, plus one tick per tenth for the remainder.
  const UINT64 ticks = us / period;
  for (int tenth = 0; tenth < 10; ++tenth) WaitTicks(metronome, ticks);
  if (us % period != 0) WaitTicks(metronome, 10);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64, UINTN, CHAR16*) {
  EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* watchdog = WatchdogArch;
  if (watchdog == nullptr) return EFI_NOT_AVAILABLE_YET;
  // A timeout too long to express in 100 ns units waits as long as it can:
  // a wrapped product would reset the machine early.
  UINT64 seconds = Timeout;
  UINT64 period = seconds > ~0ull / k100nsPerSecond ? ~0ull : seconds * k100nsPerSecond;
  return EFI_ERROR(watchdog->SetTimerPeriod(watchdog, period)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
