#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/PmTimer.h"
#include "support/cpu/host/SimMachine.h"

namespace {

// A PM timer that advances a scripted step per read and keeps the running
// total of ticks, so how long a delay really waited can be read back even
// across wraps of the 24-bit counter.
class CountingTimer : public sim::PortDevice {
 public:
  UINT32 Counter = 0;
  UINT32 Step = 1;
  UINT64 Elapsed = 0;
  UINT64 Reads = 0;
  UINT32 Read(UINT16, unsigned) override {
    ++Reads;
    UINT32 value = Counter;
    Counter = (Counter + Step) & 0xFFFFFF;
    Elapsed += Step;
    return value;
  }
  void Write(UINT16, unsigned, UINT32) override {}
};

TEST(PmTimerDelay, WaitsAtLeastTheTicksAndLittleMore) {
  struct Case {
    const char* What;
    UINT64 Ticks;
    UINT32 Start, Step;
  };
  const Case cases[] = {
      {"short", 100, 0, 1},
      {"short across the counter wrap", 100, 0xFFFFC0, 1},
      {"one full portion", 1u << 22, 0x123456, 512},
      {"longer than half the counter (needs portions)", (1u << 23) + 5, 0, 1024},
      {"longer than the whole counter", (1u << 24) * 2 + 7, 0xFFFF00, 4096},
  };
  for (const auto& c : cases) {
    sim::Reset();
    auto timer = std::make_shared<CountingTimer>();
    timer->Counter = c.Start;
    timer->Step = c.Step;
    sim::Current().AttachPort(sim::kPmTimerPort, 4, timer);
    PmTimerDelay(c.Ticks);
    UINT64 portions = (c.Ticks + kPmTimerMaxPortion - 1) / kPmTimerMaxPortion;
    // Each portion reads a start value and then spins until it is passed.
    EXPECT_GE(timer->Elapsed, c.Ticks + portions) << c.What;
    EXPECT_LE(timer->Elapsed, c.Ticks + portions * 3 * c.Step) << c.What;
    EXPECT_GT(sim::Current().Pauses, 0u) << c.What << ": spins with the pause hint";
  }
}

TEST(PmTimerDelay, NothingForZeroTicks) {
  sim::Reset();
  auto timer = std::make_shared<CountingTimer>();
  sim::Current().AttachPort(sim::kPmTimerPort, 4, timer);
  PmTimerDelay(0);
  EXPECT_EQ(timer->Reads, 0u);
}

TEST(PmTimerDelay, LongDelaysAreSplitIntoPortionsOfAtMost4Mi) {
  // Every portion reads its start value, spins (one pause per read that is
  // not yet past the target) and ends with one read past it, so reads minus
  // pauses is twice the number of portions. One unsplit wait of this length
  // would see bit 23 set at once and end after two reads.
  sim::Reset();
  auto timer = std::make_shared<CountingTimer>();
  timer->Step = 1u << 16;
  sim::Current().AttachPort(sim::kPmTimerPort, 4, timer);
  const UINT64 ticks = 3ull * kPmTimerMaxPortion + 1;
  UINT64 pausesBefore = sim::Current().Pauses;
  PmTimerDelay(ticks);
  UINT64 pauses = sim::Current().Pauses - pausesBefore;
  EXPECT_EQ(timer->Reads - pauses, 2u * 4u) << "four portions: three of 4 Mi ticks and one of 1";
}

}  // namespace
