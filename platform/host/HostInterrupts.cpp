// The interrupt side of the host services: the simulated interrupt flag and
// the interval timer.
//
// Basic algorithm: a POSIX timer raises SIGALRM every period. The handler
// takes the tick at once when the simulated interrupt flag is set and no
// host code that is not reentrant is running (sim::TickMask); otherwise it
// only marks the tick pending. A pending tick is taken as soon as the flag
// is set again (SetInterruptState, the host processor primitives) or the
// last mask ends, on the context that did it. Taking a tick is what a
// processor does on an interrupt gate: the flag is cleared, the dispatch
// function (the processor driver's) runs the vector's handler on the
// interrupted stack, and the flag is set again on return. Within the
// handler the signal is unblocked, so a tick arriving while firmware code
// runs there with interrupts on (notify functions after RestoreTPL) is
// taken nested, as on hardware; one arriving with them off waits.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/host/HostServices.h"
#include "support/Cpu.h"
#include "support/cpu/host/SimMachine.h"

namespace hostglue {
namespace {

HOST_INTERRUPT_DISPATCH Dispatch = nullptr;
UINT32 TimerVector = 0;
timer_t Timer{};
bool TimerCreated = false;
std::atomic<bool> TimerRunning{false};
std::atomic<bool> Pending{false};
bool HandlerInstalled = false;
struct sigaction PreviousAlarm {};
std::atomic<uint64_t> Delivered{0};
std::atomic<uint64_t> Deferred{0};

bool FlagSet() { return (sim::Current().Regs.Flags & kFlagsInterruptEnable) != 0; }
bool HostBusy() { return sim::TickMaskDepth.load(std::memory_order_relaxed) != 0; }

void Take() {
  Pending.store(false);
  auto& flags = sim::Current().Regs.Flags;
  flags &= ~kFlagsInterruptEnable;
  Delivered.fetch_add(1);
  if (Dispatch != nullptr) Dispatch(TimerVector);
  flags |= kFlagsInterruptEnable;
}

void UnblockAlarm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void OnAlarm(int, siginfo_t*, void*) {
  const int savedErrno = errno;
  if (!TimerRunning.load() || !FlagSet() || HostBusy()) {
    Pending.store(true);
    Deferred.fetch_add(1);
  } else {
    UnblockAlarm();
    Take();
  }
  errno = savedErrno;
}

// A pending tick, taken when nothing holds it off any more. The signal is
// blocked while deciding, so the handler cannot take the same tick too.
void TakePending() {
  if (!Pending.load() || !TimerRunning.load()) return;
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const bool take = Pending.load() && FlagSet() && !HostBusy();
  if (take) Pending.store(false);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (take) Take();
}

void InstallHandler() {
  if (HandlerInstalled) return;
  struct sigaction action {};
  action.sa_sigaction = &OnAlarm;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &PreviousAlarm);
  HandlerInstalled = true;
}

}  // namespace

void StopIntervalTimer() {
  TimerRunning.store(false);
  if (TimerCreated) {
    timer_delete(Timer);
    TimerCreated = false;
  }
  Pending.store(false);
}

void ResetHostInterrupts() {
  StopIntervalTimer();
  Dispatch = nullptr;
  TimerVector = 0;
  Delivered.store(0);
  Deferred.store(0);
  // A run that ended by leaving a masked section (a fault, the end of the
  // run) must not hold the next run's ticks off.
  sim::TickMaskDepth.store(0);
  sim::TickUnmasked = &TakePending;
}

VOID EFIAPI HostSetInterruptState(BOOLEAN enabled) {
  auto& flags = sim::Current().Regs.Flags;
  if (enabled == FALSE) {
    flags &= ~kFlagsInterruptEnable;
    return;
  }
  flags |= kFlagsInterruptEnable;
  TakePending();
}

BOOLEAN EFIAPI HostGetInterruptState() { return FlagSet() ? TRUE : FALSE; }

VOID EFIAPI HostSetInterruptDispatch(HOST_INTERRUPT_DISPATCH dispatch) { Dispatch = dispatch; }

EFI_STATUS EFIAPI HostSetIntervalTimer(UINT64 period, UINT32 vector) {
  StopIntervalTimer();
  if (period == 0) return EFI_SUCCESS;
  InstallHandler();
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGALRM;
  if (timer_create(CLOCK_MONOTONIC, &event, &Timer) != 0) return EFI_DEVICE_ERROR;
  TimerCreated = true;
  TimerVector = vector;
  const UINT64 nanoseconds = period * 100;
  itimerspec interval{};
  interval.it_interval.tv_sec = static_cast<time_t>(nanoseconds / 1000000000ull);
  interval.it_interval.tv_nsec = static_cast<long>(nanoseconds % 1000000000ull);
  interval.it_value = interval.it_interval;
  TimerRunning.store(true);
  if (timer_settime(Timer, 0, &interval, nullptr) != 0) {
    StopIntervalTimer();
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI HostWaitForInterrupt() {
  if (ScriptedInputIdle()) {
    HostServicesTable()->Exit(1, "the key script ended while the firmware still waited for a key");
  }
  if (!TimerRunning.load()) {
    // Nothing will interrupt: a real hlt would hang; give the core back
    // briefly and let the caller poll again.
    timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
    return;
  }
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  if (!Pending.load()) {
    sigset_t wait = old;
    sigdelset(&wait, SIGALRM);
    sigsuspend(&wait);  // the handler runs inside, taking the tick
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  TakePending();
}

uint64_t DeliveredTicks() { return Delivered.load(); }
uint64_t DeferredTicks() { return Deferred.load(); }

}  // namespace hostglue
