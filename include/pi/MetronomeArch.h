// EFI_METRONOME_ARCH_PROTOCOL (PI standard, DXE architectural
// protocols): waits a whole number of fixed ticks, for Stall.
#pragma once

#include "uefi/Base.h"

struct EFI_METRONOME_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_METRONOME_WAIT_FOR_TICK)(EFI_METRONOME_ARCH_PROTOCOL* This, UINT32 TickNumber);

struct EFI_METRONOME_ARCH_PROTOCOL {
  EFI_METRONOME_WAIT_FOR_TICK WaitForTick;
  UINT32 TickPeriod;  // in 100 ns units
};
static_assert(offsetof(EFI_METRONOME_ARCH_PROTOCOL, TickPeriod) == 8);
static_assert(sizeof(EFI_METRONOME_ARCH_PROTOCOL) == 16);
