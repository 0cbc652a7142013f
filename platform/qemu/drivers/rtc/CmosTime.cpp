/*
 * Converts between raw CMOS clock registers and EFI_TIME without touching the hardware or keeping
 * state. Status register B selects BCD or binary fields and a 12-hour or 24-hour clock in both
 * directions. EfiTimeValid guards both: it runs last when reading and first when writing.
 */
#include "platform/qemu/drivers/rtc/CmosRtc.h"

namespace {

constexpr UINT8 kBinaryMode = 0x04;
constexpr UINT8 k24Hour = 0x02;
constexpr UINT8 kPmBit = 0x80;
constexpr INT16 kUnspecifiedTimeZone = 0x07FF;

UINT8 FromBcd(UINT8 v) { return static_cast<UINT8>((v >> 4) * 10 + (v & 0x0F)); }
// Holds for 0 to 99: 59 becomes 0x59.
UINT8 ToBcd(UINT8 v) { return static_cast<UINT8>(((v / 10) << 4) | (v % 10)); }
bool BcdValid(UINT8 v) { return (v & 0x0F) <= 9 && (v >> 4) <= 9; }

bool LeapYear(UINT16 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; EfiTimeValid checks that first.
UINT8 DaysInMonth(UINT16 year, UINT8 month) {
  constexpr UINT8 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

bool EfiTimeValid(const EFI_TIME& t) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999999999) return false;
  if (t.TimeZone != kUnspecifiedTimeZone && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  return (t.Daylight & ~0x03) == 0;
}

bool CmosToEfiTime(const CmosTime& c, EFI_TIME* t) {
  const bool binary = (c.StatusB & kBinaryMode) != 0;
  // The PM flag comes off before decoding, or 0x91 (11 PM) would decode as 91 instead of 11.
  UINT8 hour = c.Hour & static_cast<UINT8>(~kPmBit);
  UINT8 fields[6] = {c.Second, c.Minute, hour, c.Day, c.Month, c.Year};
  UINT8 century = c.Century;
  if (!binary) {
    for (UINT8& f : fields) {
      if (!BcdValid(f)) return false;
      f = FromBcd(f);
    }
    if (!BcdValid(century)) return false;
    century = FromBcd(century);
  }
  hour = fields[2];
  if (!(c.StatusB & k24Hour)) {
    // 12-hour clock: 12 AM is 0, 12 PM is 12.
    if (hour < 1 || hour > 12) return false;
    // 11 PM gives 11 + 12 = 23; 12 PM gives 0 + 12 = 12.
    hour = static_cast<UINT8>(hour % 12 + ((c.Hour & kPmBit) ? 12 : 0));
  }
  // A clock without a century register reads 0 there: this century.
  if (century == 0) century = 20;
  *t = {};
  t->Year = static_cast<UINT16>(century * 100 + fields[5]);
  t->Month = fields[4];
  t->Day = fields[3];
  t->Hour = hour;
  t->Minute = fields[1];
  t->Second = fields[0];
  t->TimeZone = kUnspecifiedTimeZone;
  // Impossible dates such as 30 February fail here, after *t has been filled.
  return EfiTimeValid(*t);
}

bool EfiToCmosTime(const EFI_TIME& t, UINT8 statusB, CmosTime* c) {
  if (!EfiTimeValid(t)) return false;
  const bool binary = (statusB & kBinaryMode) != 0;
  UINT8 hour = t.Hour;
  // Kept apart until the hour is encoded, because ToBcd cannot carry the flag: 23 becomes 11, then
  // 0x11, then 0x91.
  bool pm = false;
  if (!(statusB & k24Hour)) {
    pm = hour >= 12;
    hour = static_cast<UINT8>(hour % 12 == 0 ? 12 : hour % 12);
  }
  // Validated years of 1900 to 9999 split into two-digit halves: 2024 gives 24 and 20.
  UINT8 fields[7] = {t.Second, t.Minute, hour, t.Day, t.Month, static_cast<UINT8>(t.Year % 100),
                     static_cast<UINT8>(t.Year / 100)};
  if (!binary) {
    for (UINT8& f : fields) f = ToBcd(f);
  }
  *c = {fields[0], fields[1], static_cast<UINT8>(fields[2] | (pm ? kPmBit : 0)), fields[3], fields[4], fields[5],
        fields[6], statusB};
  return true;
}
