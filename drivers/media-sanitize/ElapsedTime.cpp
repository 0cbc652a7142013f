// Elapsed seconds: each time is turned into seconds since the start of its
// own year, and the whole years between the two are added to the later one.
#include "drivers/media-sanitize/ElapsedTime.h"

namespace sanitize {
namespace {

constexpr UINT16 kDaysBeforeMonth[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};
constexpr UINT64 kSecondsPerDay = 86400;

bool IsLeapYear(UINT32 year) { return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0); }

UINT64 SecondsIntoYear(const EFI_TIME& time) {
  UINT64 days = 0;
  // A month outside 1..12 counts as January, as a day of 0 counts as 0.
  UINTN month = time.Month >= 1 && time.Month <= 12 ? time.Month - 1 : 0;
  days = kDaysBeforeMonth[IsLeapYear(time.Year) ? 1 : 0][month];
  if (time.Day > 0) days += time.Day - 1;
  return ((days * 24 + time.Hour) * 60 + time.Minute) * 60 + time.Second;
}

}  // namespace

UINT64 ElapsedSeconds(const EFI_TIME& start, const EFI_TIME& current) {
  UINT64 startSeconds = SecondsIntoYear(start);
  UINT64 currentSeconds = SecondsIntoYear(current);
  // Every year from the start year up to the current one adds its length.
  for (UINT32 year = start.Year; year < current.Year; ++year) {
    currentSeconds += (IsLeapYear(year) ? 366 : 365) * kSecondsPerDay;
  }
  if (current.Year < start.Year || currentSeconds < startSeconds) return 0;
  return currentSeconds - startSeconds;
}

}  // namespace sanitize
