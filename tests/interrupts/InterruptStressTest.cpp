// Interrupts at any point: each run boots a fresh foundation, installs the
// architectural-protocol doubles (with a CPU protocol whose interrupt
// switches drive the simulated interrupt flag, so RaiseTPL and RestoreTPL
// decide when ticks may come), arms the tick injector and runs the seeded
// workload. A run is sound when no notify function ran at a wrong level,
// no lock was taken while held or held with interrupts on below its level,
// nothing was left pending above the current level, everything was given
// back and every database passes its check.
//
// FW_INTERRUPT_RUNS and FW_INTERRUPT_STEPS make longer campaigns and
// FW_INTERRUPT_GAP sets the mean edges between ticks; a failing run names
// its seed, which FW_INTERRUPT_SEED replays alone (FW_INTERRUPT_FIRST
// starts a campaign at another seed).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "SimCpu.h"
#include "TickInjector.h"
#include "Workload.h"
#include "common/ArchDoubles.h"
#include "common/TestBoot.h"
#include "support/Cpu.h"

namespace {

uint64_t FromEnvironment(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

struct Totals {
  uint64_t Runs = 0, Ticks = 0, Edges = 0, EnabledEdges = 0, LockedEdges = 0, NotifyCalls = 0, TimerNotifies = 0;
  uint64_t MinTicks = ~0ull, MaxTicks = 0, Storms = 0;
  uint64_t TicksAtLevel[32] = {};
  std::vector<std::string> Failures;
};

// One seed on a fresh boot.
stress::RunResult RunSeed(const ticks::Plan& plan, unsigned steps) {
  auto boot = BootFoundation();
  archtest::AllArchProtocols arch;
  simcpu::Prepare(arch, plan.Period);
  arch.Install();
  EXPECT_NE(arch.Timer.Handler, nullptr) << "the foundation registered no tick handler";
  return stress::Run(plan, arch.Timer.Handler, steps);
}

void Campaign(ticks::Plan plan, uint64_t firstSeed, uint64_t runs, unsigned steps, Totals& totals) {
  for (uint64_t seed = firstSeed; seed < firstSeed + runs; ++seed) {
    plan.Seed = seed;
    stress::RunResult result = RunSeed(plan, steps);
    ++totals.Runs;
    totals.Ticks += result.Ticks.Ticks;
    totals.Edges += result.Ticks.Edges;
    totals.EnabledEdges += result.Ticks.EnabledEdges;
    totals.LockedEdges += result.Ticks.LockedEdges;
    totals.NotifyCalls += result.NotifyCalls;
    totals.TimerNotifies += result.TimerNotifies;
    totals.MinTicks = std::min(totals.MinTicks, result.Ticks.Ticks);
    totals.Storms += result.Ticks.Storm;
    totals.MaxTicks = std::max(totals.MaxTicks, result.Ticks.Ticks);
    for (int level = 0; level < 32; ++level) totals.TicksAtLevel[level] += result.Ticks.TicksAtLevel[level];
    for (const std::string& finding : result.Findings) {
      totals.Failures.push_back("seed " + std::to_string(seed) + ": " + finding);
    }
    // Every run must have been interrupted, and through the timer list.
    if (result.Ticks.Ticks == 0) totals.Failures.push_back("seed " + std::to_string(seed) + ": no tick was delivered");
    if (result.TimerNotifies == 0) {
      totals.Failures.push_back("seed " + std::to_string(seed) + ": no timer notify signalled an event");
    }
  }
}

std::string Summary(const char* name, const Totals& totals) {
  std::ostringstream text;
  text << name << ": " << totals.Runs << " runs, " << totals.Ticks << " ticks delivered (" << totals.MinTicks << " to "
       << totals.MaxTicks << " per run), " << ticks::EdgesTickedAt() << " of " << ticks::EdgeCount()
       << " foundation edges ticked at so far; " << totals.EnabledEdges << " of " << totals.Edges
       << " edges reached with interrupts on, " << totals.LockedEdges << " with EventLock held; " << totals.NotifyCalls << " notify calls, " << totals.TimerNotifies
       << " from timers; " << totals.Storms << " runs ended without ticks after a tick storm. Ticks by interrupted level:";
  for (int level = 0; level < 32; ++level) {
    if (totals.TicksAtLevel[level] != 0) text << ' ' << level << ":" << totals.TicksAtLevel[level];
  }
  return text.str();
}

void Report(const char* name, const Totals& totals) {
  std::printf("%s\n", Summary(name, totals).c_str());
  ::testing::Test::RecordProperty("runs", static_cast<int>(totals.Runs));
  ::testing::Test::RecordProperty("interrupt_points", static_cast<int>(totals.Ticks));
  ::testing::Test::RecordProperty("edges_ticked_at", static_cast<int>(ticks::EdgesTickedAt()));
  std::ostringstream failures;
  for (size_t i = 0; i < totals.Failures.size() && i < 40; ++i) failures << "\n  " << totals.Failures[i];
  EXPECT_TRUE(totals.Failures.empty()) << totals.Failures.size() << " findings:" << failures.str();
  // A storm is the workload's doing, not the foundation's, but a campaign
  // made of them would test little.
  EXPECT_LE(totals.Storms * 100, totals.Runs) << "more than 1 run in 100 ended in a tick storm";
}

TEST(InterruptStress, InstrumentationReachesTheFoundation) {
  // Without the instrumented copy no edge would exist and every run would
  // pass without a single tick.
  EXPECT_GT(ticks::EdgeCount(), 5000u);
}

TEST(InterruptStress, TicksAtAnyEdgeLeaveEveryDatabaseSound) {
  const uint64_t only = FromEnvironment("FW_INTERRUPT_SEED", 0);
  const uint64_t runs = only != 0 ? 1 : FromEnvironment("FW_INTERRUPT_RUNS", 300);
  const unsigned steps = static_cast<unsigned>(FromEnvironment("FW_INTERRUPT_STEPS", 150));
  ticks::Plan plan;
  plan.MeanGap = static_cast<uint32_t>(FromEnvironment("FW_INTERRUPT_GAP", plan.MeanGap));
  Totals totals;
  Campaign(plan, only != 0 ? only : FromEnvironment("FW_INTERRUPT_FIRST", 1), runs, steps, totals);
  Report("ticks at any edge", totals);
  EXPECT_GT(totals.Ticks, totals.Runs * 20) << "too few ticks for the test to mean anything";
}

TEST(InterruptStress, NestedTicksInNotifyFunctionsRunFromATickLeaveEveryDatabaseSound) {
  // A notify function run by a tick's RestoreTPL runs with interrupts on, so
  // a second tick can come in the middle of it, as on a processor.
  const uint64_t runs = FromEnvironment("FW_INTERRUPT_RUNS", 300) / 3;
  const unsigned steps = static_cast<unsigned>(FromEnvironment("FW_INTERRUPT_STEPS", 150));
  ticks::Plan plan;
  plan.MaxDepth = 3;
  // Twice the gap of the test above: nested ticks multiply the work a tick
  // makes.
  plan.MeanGap = 2 * static_cast<uint32_t>(FromEnvironment("FW_INTERRUPT_GAP", plan.MeanGap));
  Totals totals;
  Campaign(plan, FromEnvironment("FW_INTERRUPT_FIRST", 1) + 100000, runs, steps, totals);
  Report("nested ticks", totals);
}

}  // namespace
