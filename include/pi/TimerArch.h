// EFI_TIMER_ARCH_PROTOCOL (PI standard, DXE architectural protocols):
// the periodic timer interrupt that drives the foundation's timer events.
#pragma once

#include "uefi/Base.h"

struct EFI_TIMER_ARCH_PROTOCOL;

// Called at every timer interrupt with the time elapsed since the last one,
// in 100 ns units.
typedef VOID(EFIAPI* EFI_TIMER_NOTIFY)(UINT64 Time);

typedef EFI_STATUS(EFIAPI* EFI_TIMER_REGISTER_HANDLER)(EFI_TIMER_ARCH_PROTOCOL* This, EFI_TIMER_NOTIFY NotifyFunction);
typedef EFI_STATUS(EFIAPI* EFI_TIMER_SET_TIMER_PERIOD)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 TimerPeriod);
typedef EFI_STATUS(EFIAPI* EFI_TIMER_GET_TIMER_PERIOD)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64* TimerPeriod);
typedef EFI_STATUS(EFIAPI* EFI_TIMER_GENERATE_SOFT_INTERRUPT)(EFI_TIMER_ARCH_PROTOCOL* This);

struct EFI_TIMER_ARCH_PROTOCOL {
  EFI_TIMER_REGISTER_HANDLER RegisterHandler;
  EFI_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
  EFI_TIMER_GENERATE_SOFT_INTERRUPT GenerateSoftInterrupt;
};
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, SetTimerPeriod) == 8);
static_assert(offsetof(EFI_TIMER_ARCH_PROTOCOL, GenerateSoftInterrupt) == 24);
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == 32);
