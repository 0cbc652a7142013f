#include "support/PmTimer.h"

#include "support/Cpu.h"

namespace {

// Bit 23 of (start + ticks - now) turns on once the counter has moved past
// start + ticks, wrap-around of the 24-bit counter included.
void WaitPortion(UINT32 ticks) {
  UINT32 start = IoRead32(kPmTimerIoPort);
  while (((start + ticks - IoRead32(kPmTimerIoPort)) & (1u << 23)) == 0) CpuPause();
}

}  // namespace

void PmTimerDelay(UINT64 ticks) {
  while (ticks > 0) {
    UINT32 portion = ticks > kPmTimerMaxPortion ? kPmTimerMaxPortion : static_cast<UINT32>(ticks);
    WaitPortion(portion);
    ticks -= portion;
  }
}
