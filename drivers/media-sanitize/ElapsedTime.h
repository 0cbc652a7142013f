// Elapsed seconds between two EFI_TIME values, for the progress of an erase
// whose length the device only estimates.
#pragma once

#include "uefi/SystemTable.h"

namespace sanitize {

// Seconds from `start` to `current`; Nanosecond, TimeZone and Daylight are
// ignored. Right across any number of year changes; a current time before
// the start gives 0.
UINT64 ElapsedSeconds(const EFI_TIME& start, const EFI_TIME& current);

}  // namespace sanitize
