// The q35 clock driver's conversions between the CMOS registers and EFI_TIME.
#include <gtest/gtest.h>

#include "platform/qemu/drivers/rtc/CmosRtc.h"

namespace {

constexpr UINT8 kBcd24 = 0x02;     // status B: BCD, 24-hour
constexpr UINT8 kBinary24 = 0x06;  // binary, 24-hour
constexpr UINT8 kBcd12 = 0x00;     // BCD, 12-hour

EFI_TIME Time(UINT16 year, UINT8 month, UINT8 day, UINT8 hour, UINT8 minute, UINT8 second) {
  EFI_TIME t = {};
  t.Year = year, t.Month = month, t.Day = day, t.Hour = hour, t.Minute = minute, t.Second = second;
  // 0x07FF is the UEFI value for an unspecified time zone, so a refusal of one of these times
  // comes from its date or clock fields. The zone check gets its own value further down.
  t.TimeZone = 0x07FF;
  return t;
}

TEST(CmosTime, BcdAndBinaryRegistersReadTheSameTime) {
  EFI_TIME bcd = {}, binary = {};
  // The initializer runs second, minute, hour, day, month, year, century, status B. In BCD each
  // hex digit is a decimal digit, so year 0x26 with century 0x20 gives 2026.
  ASSERT_TRUE(CmosToEfiTime({0x59, 0x08, 0x23, 0x25, 0x12, 0x26, 0x20, kBcd24}, &bcd));
  ASSERT_TRUE(CmosToEfiTime({59, 8, 23, 25, 12, 26, 20, kBinary24}, &binary));
  for (const EFI_TIME& t : {bcd, binary}) {
    EXPECT_EQ(t.Year, 2026);
    EXPECT_EQ(t.Month, 12);
    EXPECT_EQ(t.Day, 25);
    EXPECT_EQ(t.Hour, 23);
    EXPECT_EQ(t.Minute, 8);
    EXPECT_EQ(t.Second, 59);
  }
}

TEST(CmosTime, TwelveHourClockMapsMidnightAndNoon) {
  struct Case {
    UINT8 Register;
    UINT8 Hour;
  };
  // Bit 7 of the hour register marks PM in 12-hour mode: 0x92 is 0x80 plus BCD 12, so noon, and
  // 0x81 is 1 PM, hour 13. Twelve without the bit is midnight, hour 0.
  for (const Case& c : {Case{0x12, 0}, Case{0x92, 12}, Case{0x81, 13}, Case{0x11, 11}}) {
    EFI_TIME t = {};
    ASSERT_TRUE(CmosToEfiTime({0, 0, c.Register, 1, 1, 0x24, 0x20, kBcd12}, &t)) << int(c.Register);
    EXPECT_EQ(t.Hour, c.Hour) << int(c.Register);
    CmosTime back = {};
    ASSERT_TRUE(EfiToCmosTime(t, kBcd12, &back));
    // Writing the hour back must rebuild the PM bit and turn hour 0 into 12, not 0.
    EXPECT_EQ(back.Hour, c.Register);
  }
}

TEST(CmosTime, InvalidRegistersAreRefused) {
  EFI_TIME t = {};
  // The low digit of 0x5A is 10, which no decimal digit can be.
  EXPECT_FALSE(CmosToEfiTime({0x5A, 0, 0, 1, 1, 0x24, 0x20, kBcd24}, &t)) << "not BCD";
  EXPECT_FALSE(CmosToEfiTime({0, 0, 0, 0x30, 0x02, 0x23, 0x20, kBcd24}, &t)) << "30 February";
  EXPECT_TRUE(CmosToEfiTime({0, 0, 0, 0x29, 0x02, 0x24, 0x20, kBcd24}, &t)) << "29 February of a leap year";
  // Century 0x21 with year 0x00 is 2100, divisible by 100 but not by 400.
  EXPECT_FALSE(CmosToEfiTime({0, 0, 0, 0x29, 0x02, 0x00, 0x21, kBcd24}, &t)) << "2100 is no leap year";
  EXPECT_FALSE(CmosToEfiTime({0, 0, 0x13, 1, 1, 0x24, 0x20, kBcd12}, &t)) << "hour 13 on a 12-hour clock";
}

TEST(CmosTime, AMissingCenturyMeansThisOne) {
  EFI_TIME t = {};
  // The century register holds 0 here, so year 0x27 alone has to become 2027 and not 27.
  ASSERT_TRUE(CmosToEfiTime({0, 0, 0, 1, 1, 0x27, 0x00, kBcd24}, &t));
  EXPECT_EQ(t.Year, 2027);
}

TEST(CmosTime, WritingRoundTripsAndRefusesInvalidTimes) {
  const EFI_TIME t = Time(2031, 7, 4, 9, 30, 15);
  // The same time goes through each register format, since the status byte chosen for writing also
  // tells the reader how to decode.
  for (UINT8 status : {kBcd24, kBinary24, kBcd12}) {
    CmosTime c = {};
    ASSERT_TRUE(EfiToCmosTime(t, status, &c));
    EFI_TIME back = {};
    ASSERT_TRUE(CmosToEfiTime(c, &back));
    EXPECT_EQ(back.Year, t.Year);
    EXPECT_EQ(back.Hour, t.Hour);
    EXPECT_EQ(back.Second, t.Second);
  }
  CmosTime c = {};
  EXPECT_FALSE(EfiToCmosTime(Time(2031, 4, 31, 0, 0, 0), kBcd24, &c));
  EXPECT_FALSE(EfiToCmosTime(Time(2031, 1, 1, 24, 0, 0), kBcd24, &c));
  EFI_TIME zone = Time(2031, 1, 1, 0, 0, 0);
  // A zone is an offset in minutes of at most 24 * 60 = 1440 either way, so 1441 is the first
  // value past the range.
  zone.TimeZone = 1441;
  EXPECT_FALSE(EfiToCmosTime(zone, kBcd24, &c));
}

}  // namespace
