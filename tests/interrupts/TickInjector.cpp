#include "TickInjector.h"

#include <cstdio>

#include "foundation/events/Event.h"
#include "foundation/events/Timers.h"
#include "foundation/handles/HandleRecords.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/ImageProtection.h"
#include "foundation/memory/PageMap.h"
#include "foundation/memory/Pool.h"
#include "foundation/volumes/Dispatcher.h"
#include "support/Cpu.h"

extern "C" {
// Provided by the sanitizer runtime when there is one.
__attribute__((weak)) void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t size);
}

namespace ticks {
namespace {

struct NamedLock {
  const char* Name;
  TplLock* Lock;
};
const NamedLock kLocks[] = {
    {"EventLock", &EventLock},         {"SystemTimeLock", &SystemTimeLock}, {"TimerLock", &TimerLock},
    {"DriverListLock", &DriverListLock}, {"ProtocolLock", &ProtocolLock},   {"PoolLock", &PoolLock},
    {"PageLock", &PageLock},           {"GcdMemoryLock", &GcdMemoryLock},   {"GcdIoLock", &GcdIoLock},
    {"RuntimeRecordsLock", &RuntimeRecordsLock},
};

uint32_t GuardCount = 0;
std::vector<uint64_t>* EdgeTicks = nullptr;  // index: guard value; allocated at arming

bool IsArmed = false;
unsigned Depth = 0;  // ticks in progress
Plan Current;
Random Draw(0);
uint64_t EdgesToNextTick = 0;
TickHandler Handler = nullptr;
RunStats Stats;

void Note(const std::string& what, uint32_t edge, const void* code) {
  for (const Finding& finding : Stats.Findings) {
    if (finding.What == what) return;
  }
  Stats.Findings.push_back(Finding{what, edge, code});
}

// What must hold wherever a tick may arrive.
void CheckInterruptible(uint32_t edge, const void* code) {
  if (ActiveTpl >= TPL_HIGH_LEVEL) Note("interrupts enabled at TPL_HIGH_LEVEL", edge, code);
  for (const NamedLock& named : kLocks) {
    if (named.Lock->State == LockState::Acquired && ActiveTpl < named.Lock->Tpl) {
      Note(std::string(named.Name) + " held with interrupts enabled below its level", edge, code);
    }
  }
}

// As the processor takes the timer interrupt: the flag is cleared on entry
// and set again by the return; the timer driver's handler raises to
// TPL_HIGH_LEVEL around the foundation's handler.
void DeliverTick(uint32_t edge, const void* code) {
  Stats.LastTickCode = code;
  ++Depth;
  ++Stats.Ticks;
  ++Stats.TicksAtLevel[ActiveTpl & 31];
  if (edge < EdgeTicks->size()) ++(*EdgeTicks)[edge];
  DisableInterrupts();
  EFI_TPL old = RaiseTPL(TPL_HIGH_LEVEL);
  Handler(Current.Period);
  RestoreTPL(old);
  EnableInterrupts();
  --Depth;
}

}  // namespace

void Arm(const Plan& plan, TickHandler handler) {
  if (EdgeTicks == nullptr) EdgeTicks = new std::vector<uint64_t>(GuardCount + 1, 0);
  Current = plan;
  Draw = Random(plan.Seed ^ 0x7469636B73ull);
  EdgesToNextTick = 1 + Draw.Below(2ull * plan.MeanGap);
  Handler = handler;
  Stats = RunStats{};
  Depth = 0;
  IsArmed = handler != nullptr;
}

RunStats Disarm() {
  IsArmed = false;
  return Stats;
}

bool Armed() { return IsArmed; }

size_t EdgeCount() { return GuardCount; }

size_t EdgesTickedAt() {
  size_t count = 0;
  if (EdgeTicks != nullptr) {
    for (uint64_t ticks : *EdgeTicks) count += ticks != 0;
  }
  return count;
}

uint64_t TicksAt(uint32_t edge) {
  return EdgeTicks != nullptr && edge < EdgeTicks->size() ? (*EdgeTicks)[edge] : 0;
}

std::string DescribeCode(const void* code) {
  char text[512];
  if (__sanitizer_symbolize_pc != nullptr) {
    __sanitizer_symbolize_pc(const_cast<void*>(code), "%f %s:%l", text, sizeof(text));
    return text;
  }
  std::snprintf(text, sizeof(text), "%p", code);
  return text;
}

}  // namespace ticks

using namespace ticks;

extern "C" void __sanitizer_cov_trace_pc_guard_init(uint32_t* start, uint32_t* stop) {
  if (start == stop || *start != 0) return;
  for (uint32_t* guard = start; guard < stop; ++guard) *guard = ++GuardCount;
}

extern "C" void __sanitizer_cov_trace_pc_guard(uint32_t* guard) {
  if (!IsArmed) return;
  ++Stats.Edges;
  if (EventLock.State == LockState::Acquired) ++Stats.LockedEdges;
  if (!InterruptsEnabled()) return;
  ++Stats.EnabledEdges;
  const void* code = __builtin_return_address(0);
  CheckInterruptible(*guard, code);
  if (Current.OnlyAtEdge != 0) {
    if (Stats.EnabledEdges == Current.OnlyAtEdge && Depth == 0) DeliverTick(*guard, code);
    return;
  }
  if (Depth >= Current.MaxDepth || --EdgesToNextTick != 0) return;
  EdgesToNextTick = 1 + Draw.Below(2ull * Current.MeanGap);
  if (Stats.Ticks >= Current.MaxTicks) {
    // The rest of the run goes without ticks: it ends if the code was only
    // slow, and hangs (a finding of the test's time-out) if it was stuck.
    Stats.Storm = true;
    return;
  }
  DeliverTick(*guard, code);
}
