// Entry of the foundation and its fixed start-up order.
#pragma once

#include "uefi/Base.h"

extern "C" [[noreturn]] VOID EFIAPI FoundationEntry(VOID* HobStart);
[[noreturn]] void FoundationMain(VOID* HobStart);
// Steps 24 to 27: the architectural protocol check, the hand-off code and
// the call of the BDS protocol's Entry; ends in the final dead loop.
[[noreturn]] void HandOffToBootDeviceSelection();

inline constexpr unsigned kStartupStepCount = 27;

enum class StepState : UINT8 {
  NotRun = 0,
  Done,        // the step did its work
  Skipped,     // the step ran and found nothing to do, or its inputs failed
  NotBuiltYet  // the subsystem that owns the step is not part of this build yet
};

// What each step did on the current boot, indexed 1..27 (tests and ./run).
extern StepState StartupSteps[kStartupStepCount + 1];
const char* StartupStepName(unsigned step);
