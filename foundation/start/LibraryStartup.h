#pragma once

#include "foundation/start/Startup.h"

// Start-up step 8: library globals, time-stamp frequency, platform values,
// reset placeholder and the LZMA section handler.
StepState LibraryStartup(const VOID* hobStart);

// Time-stamp-counter ticks per second, calibrated on the ACPI PM timer:
// 363 ticks of the 3.579545 MHz timer are 1/9861 s.
UINT64 CalibrateTscFrequency();

inline constexpr UINT16 kAcpiPmTimerPort = 0x1808;
