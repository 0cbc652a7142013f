// Busy-wait delays counted on the ACPI power-management timer.
#pragma once

#include "uefi/Base.h"

// The 24-bit timer of this platform, 3.579545 MHz.
inline constexpr UINT16 kPmTimerIoPort = 0x1808;
// Longest wait in one portion: well inside half the counter's range, so the
// bit-23 test below cannot mistake a wrap for the target.
inline constexpr UINT32 kPmTimerMaxPortion = 1u << 22;

// Spins for at least `ticks` timer ticks, with the pause hint.
void PmTimerDelay(UINT64 ticks);
