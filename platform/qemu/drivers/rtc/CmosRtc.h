// The conversions of the q35 real-time clock driver, apart from the ports.
#pragma once

#include "uefi/SystemTable.h"

// The clock's registers as read: seconds, minutes, hours, day, month, year,
// century, and status register B (bit 2 binary, bit 1 24-hour).
struct CmosTime {
  UINT8 Second, Minute, Hour, Day, Month, Year, Century, StatusB;
};

// Into EFI_TIME (time zone unspecified, no daylight flags); false when a
// field is out of range.
bool CmosToEfiTime(const CmosTime& cmos, EFI_TIME* time);
// From EFI_TIME in the clock's current format (StatusB as read); false when
// the time is not valid.
bool EfiToCmosTime(const EFI_TIME& time, UINT8 statusB, CmosTime* cmos);
bool EfiTimeValid(const EFI_TIME& time);
