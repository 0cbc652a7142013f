// Timer ticks at any edge of foundation code. This program links a copy of
// the foundation compiled with -fsanitize-coverage=trace-pc-guard, so every
// edge of foundation code calls __sanitizer_cov_trace_pc_guard; while the
// injector is armed, that callback delivers a timer tick there when the
// simulated interrupt flag is set and a seeded draw says so. The tick is
// delivered as the processor would: interrupts off, the handler the
// foundation registered with the timer protocol called at TPL_HIGH_LEVEL
// with the timer period, the level restored, interrupts back on. Host code
// (this test, the harness, the simulated machine) is never interrupted, and
// a run is reproducible from its seed.
//
// At every edge reached with interrupts on, the injector also checks what
// must hold whenever a tick may come: the level is below TPL_HIGH_LEVEL and
// no foundation lock is held below its own level (a lock at TPL_HIGH_LEVEL,
// such as EventLock, is never held). A broken rule is a finding, recorded
// with the edge and the code address where it was seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "uefi/Base.h"

namespace ticks {

struct Finding {
  std::string What;
  uint32_t Edge = 0;
  const void* Code = nullptr;
};

struct RunStats {
  uint64_t Edges = 0;         // edges reached while armed
  uint64_t EnabledEdges = 0;  // of those, with interrupts on
  uint64_t Ticks = 0;         // ticks delivered
  uint64_t LockedEdges = 0;   // edges reached with EventLock held
  const void* LastTickCode = nullptr;  // where the last tick came
  bool Storm = false;                  // ticks stopped at Plan::MaxTicks
  uint64_t TicksAtLevel[32] = {};
  std::vector<Finding> Findings;  // the first of each kind
};

// Optimized code has about a fifth of the edges of the sanitized debug
// build: ticks come as often per unit of work in both.
#if defined(__OPTIMIZE__)
inline constexpr uint32_t kDefaultMeanGap = 300;
#else
inline constexpr uint32_t kDefaultMeanGap = 1500;
#endif

struct Plan {
  uint64_t Seed = 1;
  // Edges reached with interrupts on between two ticks: drawn evenly from
  // 1 to twice this, as a timer with jitter. The work ticks make (due
  // timers and their notify functions) must stay well below it, or the
  // ticks starve the interrupted code, as on a processor.
  uint32_t MeanGap = kDefaultMeanGap;
  unsigned MaxDepth = 1;     // ticks in progress at once (1: none nests)
  uint64_t Period = 10000;   // the timer period passed to the handler: 1 ms
  // A run that needs more ticks than this made too little progress between
  // them: the work the ticks made (due timers and their notify functions)
  // outgrew the gap, as a processor's timer interrupt would swamp it (a
  // tick storm). Ticks stop there and the run says so.
  uint64_t MaxTicks = 20000;
  // Instead of drawn ticks: exactly one, at this edge reached with
  // interrupts on (counted from 1 after arming). 0: drawn ticks.
  uint64_t OnlyAtEdge = 0;
};

// The handler the foundation registered with the timer protocol (the
// double records it); ticks go to it.
using TickHandler = VOID(EFIAPI*)(UINT64 duration);

void Arm(const Plan& plan, TickHandler handler);
// Stops delivering ticks and checking; returns what the run saw.
RunStats Disarm();
bool Armed();

// Guards (edges) of the instrumented foundation, and the ticks delivered at
// each over the life of the program.
size_t EdgeCount();
size_t EdgesTickedAt();
uint64_t TicksAt(uint32_t edge);

// Where a code address lies, for messages ("function file:line" when the
// sanitizer runtime can say, else the address).
std::string DescribeCode(const void* code);

// splitmix64: the seeded stream of the injector and of the workload.
struct Random {
  uint64_t State;
  explicit Random(uint64_t seed) : State(seed) {}
  uint64_t Next() {
    uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
};

}  // namespace ticks
