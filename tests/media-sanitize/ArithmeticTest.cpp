// Elapsed seconds, the progress percentage and language matching.
#include <gtest/gtest.h>

#include <string>

#include "SanitizeFixture.h"
#include "drivers/media-sanitize/Driver.h"
#include "drivers/media-sanitize/ElapsedTime.h"
#include "drivers/media-sanitize/Language.h"
#include "drivers/media-sanitize/ProgressState.h"
#include "foundation/events/EventRecord.h"
#include "foundation/events/Timers.h"

using namespace sanitize;

namespace {

// Value-initialising first leaves the fields that are not set here, such as the nanoseconds and
// the time zone, at zero, so two times differ just in what the test names.
EFI_TIME At(UINT16 year, UINT8 month, UINT8 day, UINT8 hour = 0, UINT8 minute = 0, UINT8 second = 0) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  return t;
}

}  // namespace

TEST(ElapsedSeconds, CountsAcrossDaysMonthsAndAnyNumberOfYearChanges) {
  struct Case {
    EFI_TIME Start, Now;
    UINT64 Seconds;
  };
  // The expected values can be checked by hand. From 28 February 23:00 to 1 March 01:00 is 2
  // hours, plus 24 for the 29th in 2024, hence 26. From June 1999 to June 2101 is 102 years of 365
  // days, 37230, plus the 25 leap days of 2000 to 2096, hence 37255. A clock that went back gives
  // 0 instead of a wrapped unsigned difference.
  const Case cases[] = {
      {At(2026, 3, 1, 10, 0, 0), At(2026, 3, 1, 10, 1, 5), 65},
      {At(2024, 2, 28, 23, 0, 0), At(2024, 3, 1, 1, 0, 0), 26 * 3600},  // leap day
      {At(2023, 2, 28, 23, 0, 0), At(2023, 3, 1, 1, 0, 0), 2 * 3600},
      {At(2026, 12, 31, 23, 59, 0), At(2027, 1, 1, 0, 1, 0), 120},  // past midnight, new year
      {At(2024, 12, 31, 12, 0, 0), At(2025, 1, 1, 12, 0, 0), 86400},  // leaving a leap year
      {At(2026, 12, 31, 0, 0, 0), At(2028, 12, 31, 0, 0, 0), (365 + 366) * 86400ull},  // two year changes
      {At(1999, 6, 1), At(2101, 6, 1), 37255 * 86400ull},  // 2000 leap, 2100 not
      {At(2026, 5, 1), At(2026, 4, 1), 0},  // the clock went back
      {At(2026, 5, 0), At(2026, 5, 1), 0},  // day 0 counts as 0
  };
  for (const Case& c : cases) {
    // Month and Day are 8-bit values, which a stream would print as characters without the cast to
    // int.
    EXPECT_EQ(ElapsedSeconds(c.Start, c.Now), c.Seconds)
        << c.Start.Year << "-" << int(c.Start.Month) << "-" << int(c.Start.Day) << " to " << c.Now.Year;
  }
}

TEST(ProgressPercentage, ByOperationKind) {
  ProgressState s{};
  s.Kind = kOperationClear;
  EXPECT_EQ(ProgressPercentage(s, nullptr), 0u) << "no total yet";
  // SetTotalBlocks writes to the global Progress, not to the local s, so the global is cleared
  // first.
  Progress = {};
  SetTotalBlocks(1ull << 40);
  // A total of 2^40 shifted right by 33 is 128. The current count is scaled by the same shift:
  // 2^39 becomes 64, and 64 of 128 is 50 percent.
  EXPECT_EQ(Progress.ScaleShift, 33u);
  EXPECT_EQ(Progress.ScaledTotal, 128u);
  Progress.Kind = kOperationPurge;
  Progress.CurrentCount = 1ull << 39;
  EXPECT_EQ(ProgressPercentage(Progress, nullptr), 50u);
  // A small total needs no scaling. The shift has to return to 0 here, since one left over from
  // the large total would reduce both 200 and 50 to nothing.
  SetTotalBlocks(200);
  EXPECT_EQ(Progress.ScaleShift, 0u);
  Progress.CurrentCount = 50;
  EXPECT_EQ(ProgressPercentage(Progress, nullptr), 25u);

  s = {};
  s.Kind = kOperationSanitize;
  s.Denominator = 40;
  s.CurrentCount = 10;
  EXPECT_EQ(ProgressPercentage(s, nullptr), 25u);
  // A zero denominator must yield 0 percent and not a division by zero; the expected seconds are
  // checked the same way below.
  s.Denominator = 0;
  EXPECT_EQ(ProgressPercentage(s, nullptr), 0u);

  // Secure Erase: elapsed over expected, beyond 100 when the device is slow.
  s = {};
  s.Kind = kOperationSecureErase;
  s.ExpectedSeconds = 240;
  // Two minutes across the new year are 120 of 240 seconds, so 50 percent; at 00:04 the elapsed
  // time is 360 seconds, so 150.
  s.StartTime = At(2026, 12, 31, 23, 58, 0);
  EFI_TIME now = At(2027, 1, 1, 0, 0, 0);
  EXPECT_EQ(ProgressPercentage(s, &now), 50u);
  now = At(2027, 1, 1, 0, 4, 0);
  EXPECT_EQ(ProgressPercentage(s, &now), 150u);
  s.ExpectedSeconds = 0;
  EXPECT_EQ(ProgressPercentage(s, &now), 0u);
  s.Kind = 9;
  EXPECT_EQ(ProgressPercentage(s, &now), 0u);
}

TEST(LanguageMatch, Rfc4646LookupAndOrder) {
  const char* list = "en-US;fr-FR;de";
  struct Case {
    const char* Wanted;
    const char* Match;  // nullptr: none
  };
  // Subtags are dropped from the end of the wanted tag, so "de-CH-1996" becomes "de-CH" and then
  // "de". Entries of the list are not shortened, which is why "en" does not find "en-US". Case is
  // ignored, and the result has the spelling of the list.
  const Case cases[] = {{"fr-FR", "fr-FR"}, {"de-CH-1996", "de"}, {"EN-us", "en-US"}, {"en", nullptr},
                        {"es-ES", nullptr}, {"", nullptr}};
  for (const Case& c : cases) {
    // The wanted tag is passed with its length, and the result is a span too, so it has to be read
    // with Length and not up to a terminator.
    LanguageSpan found = MatchLanguage(list, c.Wanted, std::string(c.Wanted).size());
    if (c.Match == nullptr) {
      EXPECT_EQ(found.Length, 0u) << c.Wanted;
    } else {
      EXPECT_EQ(std::string(found.Start, found.Length), c.Match) << c.Wanted;
    }
  }
  // The order of the candidates decides: "es" has no match, then "de-AT" falls back to "de" and
  // wins, although the later "en-US" is in the list exactly.
  const char* candidates[] = {"es", "de-AT", "en-US"};
  LanguageSpan best = BestLanguage(list, candidates, 3);
  EXPECT_EQ(std::string(best.Start, best.Length), "de");
}

class TimerTest : public SanitizeTest {};

TEST_F(TimerTest, TheTimerShowsThePercentageAndRearmsAtOneSecond) {
  ASSERT_EQ(StartDriver(), EFI_SUCCESS);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProgressTimerNotify, nullptr, &timer),
            EFI_SUCCESS);
  Driver.Popup = &Popup.Protocol;
  Progress = {};
  Progress.Kind = kOperationSecureErase;
  Progress.ExpectedSeconds = 120;
  Progress.StartTime = At(2026, 12, 31, 23, 59, 30);
  Progress.WindowHandle = 0x77;
  Vars.Now = At(2027, 1, 1, 0, 2, 30);  // 180 s: beyond the estimate
  // The notify function is called directly, so the test doesn't depend on the clock reaching a due
  // time.
  ProgressTimerNotify(timer, nullptr);
  ASSERT_EQ(Popup.Progress.size(), 1u);
  EXPECT_EQ(Popup.Progress[0].Action, kProgressUpdate);
  EXPECT_EQ(Popup.Progress[0].Percentage, 150u);
  EXPECT_EQ(Popup.Progress[0].Message, "\x1b[1;30;mPlease do NOT power off or unplug your device.\r\n");
  // Re-armed periodic at one second, whatever period it was set with.
  ASSERT_FALSE(IsListEmpty(&TimerList));
  EXPECT_EQ(LIST_RECORD(TimerList.Forward, EventRecord, TimerLink), timer);
  // Timer periods count units of 100 ns, so 10,000,000 of them make one second.
  EXPECT_EQ(static_cast<EventRecord*>(timer)->Period, 10000000u);
  EXPECT_EQ(Bs->SetTimer(timer, TimerCancel, 0), EFI_SUCCESS);
  // Without pop-ups it only cancels.
  ASSERT_EQ(Bs->SetTimer(timer, TimerPeriodic, 500000), EFI_SUCCESS);
  Driver.Popup = nullptr;
  ProgressTimerNotify(timer, nullptr);
  EXPECT_EQ(Popup.Progress.size(), 1u);
  EXPECT_TRUE(IsListEmpty(&TimerList));
  EXPECT_EQ(Bs->CloseEvent(timer), EFI_SUCCESS);
  Progress = {};  // the window this test pretended was open
}
