// The scripted workload of the interrupt stress test: events (signal, check,
// wait, close, groups), timers (relative, periodic, cancel), protocol
// installs, uninstalls and locates, and page and pool allocations, drawn
// from a seeded stream. Its notify functions check the level they run at
// and do work of their own; the notify function of the timer events signals
// other events, so ticks (through RunDueTimers) signal events from the
// interrupt. Everything the workload made is released by Finish().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TickInjector.h"
#include "uefi/SystemTable.h"

namespace stress {

struct World;

enum class NotifyWork : uint8_t {
  Count,        // nothing more
  SignalChain,  // signals a chain target (and through it a group)
  Allocate,     // allocates pool, freeing what it held
  Protocol,     // installs or uninstalls an interface of its own
  Countdown,    // wait events: signals its event after a few polls
};

struct NotifyContext {
  World* Owner = nullptr;
  EFI_TPL Tpl = 0;
  NotifyWork Work = NotifyWork::Count;
  uint64_t Calls = 0;
  unsigned Countdown = 0;
  VOID* Held = nullptr;             // Allocate: pool block it holds
  EFI_HANDLE Handle = nullptr;      // Protocol: handle of its interface
  UINT64 Interface = 0;
};

struct LiveEvent {
  EFI_EVENT Handle = nullptr;
  UINT32 Type = 0;
  NotifyContext* Context = nullptr;
};

struct Installed {
  EFI_HANDLE Handle = nullptr;
  unsigned Guid = 0;
  UINT64* Interface = nullptr;
};

struct RunResult {
  ticks::RunStats Ticks;
  std::vector<std::string> Findings;  // level, lock, invariant and cleanup faults
  uint64_t Steps = 0;
  uint64_t NotifyCalls = 0;
  uint64_t TimerNotifies = 0;  // notify calls of timer events
  uint64_t ChainSignals = 0;   // events signalled from notify functions
  uint64_t LockReentries = 0;
};

struct World {
  ticks::Random Draw{0};
  UINT64 Tick = 0;  // the timer period, in 100 ns units
  std::vector<std::unique_ptr<NotifyContext>> Contexts;  // outlive their events
  std::vector<LiveEvent> Events;
  // Never closed during a run: the events the timer notify signals (one per
  // level, and a member of each group), and the protocol-notify event.
  std::vector<EFI_EVENT> ChainTargets;
  EFI_EVENT ProtocolNotifyEvent = nullptr;
  EFI_EVENT ChainTimer = nullptr;  // periodic, signals chain targets
  VOID* Registration = nullptr;
  std::vector<Installed> Interfaces;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Pages;
  std::vector<VOID*> Pool;
  RunResult Result;

  void Finding(const std::string& what);
};

// One run: a fresh boot must already be in place (with interrupts driven
// by the CPU double and the timer handler registered). Arms the injector
// with `plan`, runs `steps` workload steps drawn from `plan.Seed`, disarms,
// releases everything, and checks every database.
RunResult Run(const ticks::Plan& plan, ticks::TickHandler handler, unsigned steps);

struct RunOptions {
  unsigned Steps = 0;
  // Runs with the ticks armed, after the timers and chain targets are set
  // up and before the steps (for example a dispatch of drivers).
  std::function<void()> Work;
  // Whether every page must be back at the end (not when drivers stayed
  // loaded).
  bool PagesBack = true;
};
RunResult Run(const ticks::Plan& plan, ticks::TickHandler handler, const RunOptions& options);

}  // namespace stress
