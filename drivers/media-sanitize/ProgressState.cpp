// Progress state and its percentage.
#include "drivers/media-sanitize/ProgressState.h"

#include "drivers/media-sanitize/ElapsedTime.h"

namespace sanitize {

// Holds the progress shared by the running operation and the timer, and turns it into a percentage
// by blocks, by steps or by elapsed seconds, depending on Kind. A zero divisor gives 0.
ProgressState Progress = {};

void SetTotalBlocks(UINT64 totalBlocks) {
  Progress.TotalBlocks = totalBlocks;
  UINT32 bits = 0;
  for (UINT64 value = totalBlocks; value != 0; value >>= 1) ++bits;
  // Keeps the top eight bits. 1000000 blocks need 20 bits, so the shift is 12 and the scaled total
  // 244; at block 500000 the result is 122 * 100 / 244 = 50.
  Progress.ScaleShift = totalBlocks < 256 ? 0 : bits - 8;
  Progress.ScaledTotal = totalBlocks >> Progress.ScaleShift;
}

UINTN ProgressPercentage(const ProgressState& state, const EFI_TIME* now) {
  switch (state.Kind) {
    case kOperationClear:
    case kOperationPurge:
      if (state.ScaledTotal == 0) return 0;
      return ((state.CurrentCount >> state.ScaleShift) * 100) / state.ScaledTotal;
    case kOperationSanitize:
    case kOperationFormat:
    case kOperationOpal:
      if (state.Denominator == 0) return 0;
      return (state.CurrentCount * 100) / state.Denominator;
    case kOperationSecureErase: {
      if (state.ExpectedSeconds == 0 || now == nullptr) return 0;
      UINT32 elapsed = static_cast<UINT32>(ElapsedSeconds(state.StartTime, *now));
      return static_cast<UINT32>(elapsed * 100u) / state.ExpectedSeconds;
    }
    default:
      return 0;
  }
}

}  // namespace sanitize
