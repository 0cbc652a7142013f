// The timer, metronome and watchdog architectural protocols as the timer
// services reach them: NULL until the platform driver has installed one.
#pragma once

#include "pi/MetronomeArch.h"
#include "pi/TimerArch.h"
#include "pi/WatchdogArch.h"

EFI_TIMER_ARCH_PROTOCOL* TimerArchProtocol();
EFI_METRONOME_ARCH_PROTOCOL* MetronomeArchProtocol();
EFI_WATCHDOG_TIMER_ARCH_PROTOCOL* WatchdogArchProtocol();
