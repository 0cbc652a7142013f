// EFI_WATCHDOG_TIMER_ARCH_PROTOCOL (PI standard, DXE architectural
// protocols): the hardware or software watchdog behind SetWatchdogTimer.
#pragma once

#include "uefi/Base.h"

// Declares the call table through which a watchdog is armed, queried and given a function to call
// when it expires; the early declaration lets the function types name the structure that is later
// built from them.
struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL;

typedef VOID(EFIAPI* EFI_WATCHDOG_TIMER_NOTIFY)(UINT64 Time);

typedef EFI_STATUS(EFIAPI* EFI_WATCHDOG_TIMER_REGISTER_HANDLER)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This,
                                                                 EFI_WATCHDOG_TIMER_NOTIFY NotifyFunction);
// TimerPeriod in 100 ns units; 0 disarms the watchdog.
typedef EFI_STATUS(EFIAPI* EFI_WATCHDOG_TIMER_SET_TIMER_PERIOD)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This,
                                                                 UINT64 TimerPeriod);
// The period comes back through the pointer. Ten minutes is 6,000,000,000 units, more than 32 bits
// hold.
typedef EFI_STATUS(EFIAPI* EFI_WATCHDOG_TIMER_GET_TIMER_PERIOD)(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* This,
                                                                 UINT64* TimerPeriod);

// Callers reach the functions by slot, so member order is part of the binary interface.
struct EFI_WATCHDOG_TIMER_ARCH_PROTOCOL {
  EFI_WATCHDOG_TIMER_REGISTER_HANDLER RegisterHandler;
  EFI_WATCHDOG_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_WATCHDOG_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
};
static_assert(sizeof(EFI_WATCHDOG_TIMER_ARCH_PROTOCOL) == 24);
