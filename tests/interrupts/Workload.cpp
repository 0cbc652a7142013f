/*
 * Drives the foundation's event, timer, protocol, page and pool services with a random but seeded
 * sequence of steps while injected ticks interrupt them, and collects broken expectations as
 * findings. Run takes a page baseline, arms the injector, builds the lasting events, draws steps
 * from a weighted table, then disarms, tears down and compares. Steps and notify functions share
 * one World, including its random stream, and a notify function may run inside a service that a
 * step has called. The notify functions leave the lists of events, interfaces, pages and blocks
 * alone, so a step may hold an index into them across a service call.
 */
#include "Workload.h"

#include <cstdio>
#include <iterator>
#include <map>

#include "foundation/events/Event.h"
#include "foundation/events/Timers.h"
#include "foundation/handles/Handles.h"
#include "foundation/memory/Gcd.h"
#include "foundation/memory/Memory.h"
#include "support/Cpu.h"
#include "uefi/Guids.h"

namespace stress {
namespace {

// Upper bounds of the live lists. CreateStep does nothing at its bound; the page and pool steps,
// which share kMaxBlocks but count separately, free something instead of allocating.
constexpr size_t kMaxEvents = 24;
constexpr size_t kMaxInterfaces = 12;
constexpr size_t kMaxBlocks = 16;

// The GUIDs differ only in their first field, so an index names the same protocol throughout a run
// and in later runs on the same boot.
EFI_GUID ProtocolGuid(unsigned index) {
  return EFI_GUID{0x5f1c0a00u + index, 0x7d21, 0x4c8e, {0x9b, 0x0e, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}};
}
constexpr unsigned kProtocolGuids = 3;  // guid 0 is the one watched by the protocol-notify event
const EFI_GUID kGroupOne = {0x5f1c0b01, 0x7d21, 0x4c8e, {0x9b, 0x0e, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67}};
const EFI_GUID kGroupTwo = {0x5f1c0b02, 0x7d21, 0x4c8e, {0x9b, 0x0e, 0x11, 0x22, 0x33, 0x44, 0x55, 0x67}};

// The longest result is "0x", 16 digits and the terminator, 19 characters, so the buffer of 24
// cannot cut it short.
std::string Hex(UINT64 value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool IsTimerEvent(UINT32 type) { return (type & EVT_TIMER) != 0; }
bool IsSignalEvent(UINT32 type) { return (type & EVT_NOTIFY_SIGNAL) != 0; }
bool IsWaitEvent(UINT32 type) { return (type & EVT_NOTIFY_WAIT) != 0; }

// Notify functions that run while higher work is pending, at another level,
// with interrupts off or with the event lock held are findings.
void CheckNotifyEntry(World& world, const NotifyContext& context) {
  if (ActiveTpl != context.Tpl) {
    world.Finding("a notify function of level " + std::to_string(context.Tpl) + " ran at level " +
                  std::to_string(ActiveTpl));
  }
  if (!InterruptsEnabled()) world.Finding("a notify function ran with interrupts off");
  if (EventLock.State != LockState::Released) world.Finding("a notify function ran with EventLock held");
  // Work at the function's own level may still be queued, so only higher bits count. At
  // TPL_CALLBACK (8) the shift by 9 drops bits 0 to 8 and keeps a pending TPL_NOTIFY (bit 16).
  if ((PendingTplMask >> (ActiveTpl + 1)) != 0) {
    world.Finding("a notify function ran while work above its level was pending (mask " + Hex(PendingTplMask) + ")");
  }
}

// Context.Handle is the whole state: null means not installed, so successive calls install,
// uninstall, install and so on. A failed uninstall keeps the handle, and TearDownWorld calls this
// once more for a context whose handle is still set.
void ToggleNotifyInterface(World& world, NotifyContext& context) {
  EFI_GUID guid = ProtocolGuid(0);
  if (context.Handle == nullptr) {
    if (InstallProtocolInterface(&context.Handle, &guid, EFI_NATIVE_INTERFACE, &context.Interface) != EFI_SUCCESS) {
      world.Finding("a notify function's InstallProtocolInterface failed");
    }
    return;
  }
  if (UninstallProtocolInterface(context.Handle, &guid, &context.Interface) != EFI_SUCCESS) {
    world.Finding("a notify function's UninstallProtocolInterface failed");
    return;
  }
  context.Handle = nullptr;
}

// Shared by all events but the protocol-notify one; the context selects the work. It draws from
// the same stream as the steps, so where a tick lands changes the steps that follow, yet the same
// seed and plan still give the same run.
VOID EFIAPI WorkNotify(EFI_EVENT event, VOID* raw) {
  auto& context = *static_cast<NotifyContext*>(raw);
  World& world = *context.Owner;
  ++context.Calls;
  ++world.Result.NotifyCalls;
  CheckNotifyEntry(world, context);
  switch (context.Work) {
    case NotifyWork::Count:
      break;
    case NotifyWork::SignalChain: {
      // Counts runs of this work, whatever caused them: SignalStep may signal such a timer event
      // directly, and that is counted as well.
      ++world.Result.TimerNotifies;
      // Below takes a remainder by the list's size, so the list must not be empty here. SetUpWorld
      // fills it before it makes the first event with this work, and TearDownWorld clears it only
      // once ticks have stopped.
      EFI_EVENT target = world.ChainTargets[world.Draw.Below(world.ChainTargets.size())];
      if (SignalEvent(target) != EFI_SUCCESS) world.Finding("signalling a chain target failed");
      ++world.Result.ChainSignals;
      break;
    }
    case NotifyWork::Allocate: {
      // The block of the previous call is given back first, so a context holds at most one block;
      // the last one is freed by TearDownWorld.
      if (context.Held != nullptr && FreePool(context.Held) != EFI_SUCCESS) {
        world.Finding("a notify function's FreePool failed");
      }
      context.Held = nullptr;
      if (AllocatePool(EfiBootServicesData, 1 + world.Draw.Below(700), &context.Held) != EFI_SUCCESS) {
        world.Finding("a notify function's AllocatePool failed");
        context.Held = nullptr;
      }
      break;
    }
    case NotifyWork::Protocol:
      ToggleNotifyInterface(world, context);
      break;
    case NotifyWork::Countdown:
      // Starting at 3, two calls only lower the count to 2 and 1; the third reaches 0, draws a new
      // count of 1 to 3 and signals the event. That signal is what lets a wait on this event end,
      // so the count must never rest at 0.
      if (context.Countdown > 0 && --context.Countdown == 0) {
        context.Countdown = 1 + static_cast<unsigned>(world.Draw.Below(3));
        if (SignalEvent(event) != EFI_SUCCESS) world.Finding("a wait notify's SignalEvent failed");
      }
      break;
  }
}

// The protocol-notify event: takes every new interface of guid 0.
VOID EFIAPI DrainRegistration(EFI_EVENT, VOID* raw) {
  auto& context = *static_cast<NotifyContext*>(raw);
  World& world = *context.Owner;
  ++context.Calls;
  ++world.Result.NotifyCalls;
  CheckNotifyEntry(world, context);
  EFI_GUID guid = ProtocolGuid(0);
  VOID* interface = nullptr;
  // With a registration, LocateProtocol hands out the next interface not yet seen, so the loop
  // ends when none is left. The bound of 64 ends it even if the service kept succeeding.
  for (int i = 0; i < 64 && LocateProtocol(&guid, world.Registration, &interface) == EFI_SUCCESS; ++i) {
  }
}

// The foundation keeps the raw pointer as the notify argument, so each context is allocated on its
// own and does not move when the vector grows. Contexts outlive their events: one whose event was
// closed mid-run may still own a pool block or an installed interface, which TearDownWorld has to
// release.
NotifyContext* NewContext(World& world, EFI_TPL tpl, NotifyWork work) {
  world.Contexts.push_back(std::make_unique<NotifyContext>());
  NotifyContext* context = world.Contexts.back().get();
  context->Owner = &world;
  context->Tpl = tpl;
  context->Work = work;
  context->Countdown = 1 + static_cast<unsigned>(world.Draw.Below(3));
  return context;
}

EFI_EVENT MakeEvent(World& world, UINT32 type, EFI_TPL tpl, NotifyWork work, const EFI_GUID* group,
                    EFI_EVENT_NOTIFY function = &WorkNotify) {
  NotifyContext* context = NewContext(world, tpl, work);
  EFI_EVENT event = nullptr;
  // Types without a notify bit are created with level 0 and no function. Their context is made all
  // the same, so that a LiveEvent has one whatever its type.
  const bool notifies = IsSignalEvent(type) || IsWaitEvent(type);
  EFI_STATUS status = CreateEventEx(type, notifies ? tpl : 0, notifies ? function : nullptr, context, group, &event);
  if (status != EFI_SUCCESS) {
    world.Finding("CreateEventEx failed with " + Hex(status));
    return nullptr;
  }
  return event;
}

EFI_TPL NotifyLevel(World& world) { return world.Draw.OneIn(2) ? TPL_CALLBACK : TPL_NOTIFY; }

// --- Steps -------------------------------------------------------------------

void CreateStep(World& world) {
  if (world.Events.size() >= kMaxEvents) return;
  struct Kind {
    UINT32 Type;
    NotifyWork Work;
  };
  // A draw picks a row evenly, so a repeated row is a weight: chain-signalling timers come up 2
  // times in 9. The last row is an event with no timer and no notify function, which becomes ready
  // only when signalled.
  static const Kind kKinds[] = {
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, NotifyWork::SignalChain},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, NotifyWork::SignalChain},
      {EVT_TIMER | EVT_NOTIFY_SIGNAL, NotifyWork::Allocate},
      {EVT_TIMER | EVT_NOTIFY_WAIT, NotifyWork::Countdown},
      {EVT_TIMER, NotifyWork::Count},
      {EVT_NOTIFY_SIGNAL, NotifyWork::Count},
      {EVT_NOTIFY_SIGNAL, NotifyWork::Protocol},
      {EVT_NOTIFY_WAIT, NotifyWork::Countdown},
      {0, NotifyWork::Count},
  };
  const Kind& kind = kKinds[world.Draw.Below(std::size(kKinds))];
  const EFI_GUID* group = nullptr;
  // One signal event in three joins a group, half of those each group, so signalling one event may
  // also run chain targets and other live members.
  if (IsSignalEvent(kind.Type) && world.Draw.OneIn(3)) group = world.Draw.OneIn(2) ? &kGroupOne : &kGroupTwo;
  const EFI_TPL tpl = NotifyLevel(world);
  EFI_EVENT event = MakeEvent(world, kind.Type, tpl, kind.Work, group);
  if (event == nullptr) return;
  // MakeEvent added the context last, and notify functions that ran meanwhile add none, so back()
  // is still this event's context.
  world.Events.push_back(LiveEvent{event, kind.Type, world.Contexts.back().get()});
}

// Searches circularly from a random start: with 5 events and start 3 the order is 3, 4, 0, 1, 2. A
// null accept takes the first one looked at. The result points into world.Events and is good only
// until that vector changes; null means that nothing matched.
LiveEvent* PickEvent(World& world, bool (*accept)(UINT32)) {
  if (world.Events.empty()) return nullptr;
  size_t start = world.Draw.Below(world.Events.size());
  for (size_t i = 0; i < world.Events.size(); ++i) {
    LiveEvent& event = world.Events[(start + i) % world.Events.size()];
    if (accept == nullptr || accept(event.Type)) return &event;
  }
  return nullptr;
}

void SignalStep(World& world) {
  if (LiveEvent* event = PickEvent(world, nullptr)) {
    if (SignalEvent(event->Handle) != EFI_SUCCESS) world.Finding("SignalEvent of a live event failed");
  }
}

void CheckStep(World& world) {
  LiveEvent* event = PickEvent(world, nullptr);
  if (event == nullptr) return;
  EFI_STATUS status = CheckEvent(event->Handle);
  const bool signalType = IsSignalEvent(event->Type);
  // CheckEvent must refuse an event of type EVT_NOTIFY_SIGNAL. For the others both ready and not
  // ready are right answers, since ticks and earlier signals decide which.
  if (signalType && status != EFI_INVALID_PARAMETER) world.Finding("CheckEvent of a signal event did not refuse it");
  if (!signalType && status != EFI_SUCCESS && status != EFI_NOT_READY) {
    world.Finding("CheckEvent of a live event failed with " + Hex(status));
  }
}

// Waits on every non-signal event plus a wait event that is sure to become
// ready (its notify function signals it after a few polls).
void WaitStep(World& world) {
  std::vector<EFI_EVENT> events;
  for (const LiveEvent& event : world.Events) {
    // At most six events are taken in list order, so the sure one may lie beyond them and is
    // appended separately. It may then be in the array twice, which does no harm to the index
    // check below.
    if (!IsSignalEvent(event.Type) && events.size() < 6) events.push_back(event.Handle);
  }
  LiveEvent* sure = PickEvent(world, [](UINT32 type) { return type == EVT_NOTIFY_WAIT; });
  // Without such an event the others might never become ready, for example a timer that was never
  // set, and WaitForEvent would not return.
  if (sure == nullptr) return;
  events.push_back(sure->Handle);
  // Starts out of range, so a success that did not write the index is caught by the check below.
  UINTN index = ~0ull;
  EFI_STATUS status = WaitForEvent(events.size(), events.data(), &index);
  if (status != EFI_SUCCESS || index >= events.size()) world.Finding("WaitForEvent failed with " + Hex(status));
}

// The event may be closed with its timer running or its notification queued. Only the list entry
// goes; the context stays in world.Contexts.
void CloseStep(World& world) {
  if (world.Events.empty()) return;
  size_t index = world.Draw.Below(world.Events.size());
  if (CloseEvent(world.Events[index].Handle) != EFI_SUCCESS) world.Finding("CloseEvent of a live event failed");
  world.Events.erase(world.Events.begin() + static_cast<std::ptrdiff_t>(index));
}

void TimerStep(World& world) {
  LiveEvent* event = PickEvent(world, &IsTimerEvent);
  if (event == nullptr) return;
  EFI_TIMER_DELAY type = TimerCancel;
  UINT64 trigger = 0;
  // Of the five draws, 0 cancels, 1 and 2 set a relative timer, and 3 and 4 a periodic one.
  switch (world.Draw.Below(5)) {
    case 0:
      break;
    case 1:
    case 2:
      type = TimerRelative;
      // Gives 0 to 24 periods, the most being 3 * 8. The product is 0 in a third of the draws,
      // when either factor is 0, so timers without any delay are well covered.
      trigger = world.Draw.Below(4) * world.Tick * world.Draw.Below(9);
      break;
    default:
      // Apart from the zero case, periods run from 2 to 20 ticks, which keeps the work of many
      // periodic timers below what the ticks can bear.
      type = TimerPeriodic;
      // Period 0: the timer's own period, one firing per tick.
      trigger = world.Draw.OneIn(8) ? 0 : (2 + world.Draw.Below(19)) * world.Tick;
      break;
  }
  if (SetTimer(event->Handle, type, trigger) != EFI_SUCCESS) world.Finding("SetTimer of a timer event failed");
}

void InstallStep(World& world) {
  // An empty list forces an install and a full one forbids it; in between it is an even choice. A
  // reinstall leaves the count as it was.
  if (!world.Interfaces.empty() && (world.Interfaces.size() >= kMaxInterfaces || world.Draw.OneIn(2))) {
    size_t index = world.Draw.Below(world.Interfaces.size());
    Installed entry = world.Interfaces[index];
    EFI_GUID guid = ProtocolGuid(entry.Guid);
    if (world.Draw.OneIn(3)) {
      // Reinstalled in place: the registration's event is signalled again.
      if (ReinstallProtocolInterface(entry.Handle, &guid, entry.Interface, entry.Interface) != EFI_SUCCESS) {
        world.Finding("ReinstallProtocolInterface failed");
      }
      return;
    }
    // Uninstalled before the delete, because the database holds the bare pointer and could
    // otherwise hand out freed memory.
    if (UninstallProtocolInterface(entry.Handle, &guid, entry.Interface) != EFI_SUCCESS) {
      world.Finding("UninstallProtocolInterface failed");
    }
    delete entry.Interface;
    world.Interfaces.erase(world.Interfaces.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  Installed entry;
  entry.Guid = static_cast<unsigned>(world.Draw.Below(kProtocolGuids));
  entry.Interface = new UINT64(world.Draw.Next());
  // Now and then a second protocol on a handle that already carries one.
  if (!world.Interfaces.empty() && world.Draw.OneIn(3)) {
    // A handle in the list still carries at least that entry's protocol, so it exists. A handle
    // cannot carry the same GUID twice: if the loop finds the pair already installed, the handle
    // goes back to null and the install makes a new one.
    entry.Handle = world.Interfaces[world.Draw.Below(world.Interfaces.size())].Handle;
    for (const Installed& other : world.Interfaces) {
      if (other.Handle == entry.Handle && other.Guid == entry.Guid) entry.Handle = nullptr;
    }
  }
  EFI_GUID guid = ProtocolGuid(entry.Guid);
  if (EFI_STATUS status = InstallProtocolInterface(&entry.Handle, &guid, EFI_NATIVE_INTERFACE, entry.Interface);
      status != EFI_SUCCESS) {
    world.Finding("InstallProtocolInterface failed with " + Hex(status));
    delete entry.Interface;
    return;
  }
  world.Interfaces.push_back(entry);
}

void LocateStep(World& world) {
  EFI_GUID guid = ProtocolGuid(static_cast<unsigned>(world.Draw.Below(kProtocolGuids)));
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = LocateHandleBuffer(ByProtocol, &guid, nullptr, &count, &handles);
  if (status == EFI_SUCCESS) {
    // Results are ignored because a tick may run a notify function that uninstalls its interface
    // of guid 0 after the buffer was filled. The handle listed may then be gone.
    for (UINTN i = 0; i < count; ++i) {
      VOID* interface = nullptr;
      (void)HandleProtocol(handles[i], &guid, &interface);
    }
    // LocateHandleBuffer allocates the buffer from pool and leaves it to the caller; without this
    // free the page comparison at the end could fail.
    if (FreePool(handles) != EFI_SUCCESS) world.Finding("FreePool of a handle buffer failed");
  } else if (status != EFI_NOT_FOUND) {
    world.Finding("LocateHandleBuffer failed with " + Hex(status));
  }
  VOID* interface = nullptr;
  (void)LocateProtocol(&guid, nullptr, &interface);
}

void PagesStep(World& world) {
  // The same rule as for pool below: allocate when empty, free when 16 are held, otherwise toss a
  // coin.
  if (!world.Pages.empty() && (world.Pages.size() >= kMaxBlocks || world.Draw.OneIn(2))) {
    size_t index = world.Draw.Below(world.Pages.size());
    if (FreePages(world.Pages[index].first, world.Pages[index].second) != EFI_SUCCESS) {
      world.Finding("FreePages failed");
    }
    world.Pages.erase(world.Pages.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  // Mostly 1 to 4 pages; one draw in four allows up to 64, so that freed ranges of unequal size
  // split and join.
  UINTN pages = 1 + world.Draw.Below(world.Draw.OneIn(4) ? 64 : 4);
  EFI_MEMORY_TYPE type = world.Draw.OneIn(3) ? EfiLoaderData : EfiBootServicesData;
  EFI_PHYSICAL_ADDRESS address = 0;
  if (AllocatePages(AllocateAnyPages, type, pages, &address) != EFI_SUCCESS) {
    world.Finding("AllocatePages failed");
    return;
  }
  world.Pages.emplace_back(address, pages);
}

void PoolStep(World& world) {
  if (!world.Pool.empty() && (world.Pool.size() >= kMaxBlocks || world.Draw.OneIn(2))) {
    size_t index = world.Draw.Below(world.Pool.size());
    if (FreePool(world.Pool[index]) != EFI_SUCCESS) world.Finding("FreePool failed");
    world.Pool.erase(world.Pool.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
  static const EFI_MEMORY_TYPE kTypes[] = {EfiBootServicesData, EfiBootServicesData, EfiLoaderData,
                                           EfiRuntimeServicesData};
  // Mostly up to 300 bytes; one draw in five allows up to 20000, well over a 4 KiB page, so small
  // and multi-page requests mix.
  UINTN size = 1 + world.Draw.Below(world.Draw.OneIn(5) ? 20000 : 300);
  VOID* block = nullptr;
  if (AllocatePool(kTypes[world.Draw.Below(std::size(kTypes))], size, &block) != EFI_SUCCESS) {
    world.Finding("AllocatePool failed");
    return;
  }
  world.Pool.push_back(block);
}

using Step = void (*)(World&);
// Weighted: timers and signals most, so that ticks keep finding due timers.
const Step kSteps[] = {&CreateStep, &CreateStep, &SignalStep, &SignalStep, &CheckStep, &WaitStep,
                       &CloseStep,  &TimerStep,  &TimerStep,  &TimerStep,  &InstallStep, &InstallStep,
                       &LocateStep, &PagesStep,  &PoolStep,   &PoolStep};

// Outside foundation code (here, after a service returned) no notification
// may wait above the current level, and interrupts are on below
// TPL_HIGH_LEVEL.
void CheckBetweenSteps(World& world, const char* where) {
  if ((PendingTplMask >> (ActiveTpl + 1)) != 0) {
    world.Finding(std::string("work above the current level was left pending after ") + where + " (mask " +
                  Hex(PendingTplMask) + ", level " + std::to_string(ActiveTpl) + ")");
  }
  if (!InterruptsEnabled()) world.Finding(std::string("interrupts left off after ") + where);
}

// Runs one to four draws at a raised level. Notifications at or below that level have to wait, and
// RestoreTPL must have run them all before it returns, which the check after it verifies.
void RaisedStep(World& world) {
  const EFI_TPL level = NotifyLevel(world);
  EFI_TPL old = RaiseTPL(level);
  for (uint64_t n = 1 + world.Draw.Below(4); n > 0; --n) {
    Step step = kSteps[world.Draw.Below(std::size(kSteps))];
    // A skipped draw still uses up one of the turns, so a raised step may do nothing at all.
    // WaitForEvent is refused above TPL_APPLICATION.
    if (step == &WaitStep) continue;  // only at TPL_APPLICATION
    step(world);
  }
  RestoreTPL(old);
  CheckBetweenSteps(world, "RestoreTPL");
}

void SetUpWorld(World& world) {
  // Chain targets: plain, grouped, an idle-group member, with work of their
  // own, at both levels.
  struct Target {
    EFI_TPL Tpl;
    NotifyWork Work;
    const EFI_GUID* Group;
  };
  const Target kTargets[] = {
      {TPL_CALLBACK, NotifyWork::Count, nullptr},     {TPL_NOTIFY, NotifyWork::Allocate, nullptr},
      {TPL_CALLBACK, NotifyWork::Count, &kGroupOne},  {TPL_NOTIFY, NotifyWork::Count, &kGroupOne},
      {TPL_CALLBACK, NotifyWork::Protocol, &kGroupTwo}, {TPL_NOTIFY, NotifyWork::Allocate, &kGroupTwo},
      {TPL_NOTIFY, NotifyWork::Count, &IdleEventGroup},
  };
  for (const Target& target : kTargets) {
    if (EFI_EVENT event = MakeEvent(world, EVT_NOTIFY_SIGNAL, target.Tpl, target.Work, target.Group)) {
      world.ChainTargets.push_back(event);
    }
  }
  // Kept out of world.Events, so no step can close or signal it directly; it is signalled through
  // the registration made next.
  world.ProtocolNotifyEvent = MakeEvent(world, EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyWork::Count, nullptr,
                                        &DrainRegistration);
  EFI_GUID watched = ProtocolGuid(0);
  if (RegisterProtocolNotify(&watched, world.ProtocolNotifyEvent, &world.Registration) != EFI_SUCCESS) {
    world.Finding("RegisterProtocolNotify failed");
  }
  // A periodic timer for the whole run, so every run's ticks signal events.
  EFI_EVENT periodic = MakeEvent(world, EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NotifyWork::SignalChain, nullptr);
  // Also kept out of world.Events, so CloseStep and TimerStep cannot stop it. It comes due every
  // second tick.
  if (periodic != nullptr) {
    world.ChainTimer = periodic;
    if (SetTimer(periodic, TimerPeriodic, 2 * world.Tick) != EFI_SUCCESS) world.Finding("SetTimer failed");
  }
}

// Must run after Disarm: the chain targets are cleared while the periodic timer still exists, and
// a tick then would draw from an empty list. Events are closed before their contexts are emptied,
// so that no notify function takes a new block or interface afterwards.
void TearDownWorld(World& world) {
  for (const LiveEvent& event : world.Events) {
    if (CloseEvent(event.Handle) != EFI_SUCCESS) world.Finding("CloseEvent at the end failed");
  }
  world.Events.clear();
  for (EFI_EVENT event : world.ChainTargets) {
    if (CloseEvent(event) != EFI_SUCCESS) world.Finding("CloseEvent of a chain target failed");
  }
  world.ChainTargets.clear();
  if (world.ChainTimer != nullptr && CloseEvent(world.ChainTimer) != EFI_SUCCESS) {
    world.Finding("CloseEvent of the periodic timer failed");
  }
  if (world.ProtocolNotifyEvent != nullptr && CloseEvent(world.ProtocolNotifyEvent) != EFI_SUCCESS) {
    world.Finding("CloseEvent of the protocol-notify event failed");
  }
  for (auto& context : world.Contexts) {
    if (context->Held != nullptr && FreePool(context->Held) != EFI_SUCCESS) world.Finding("FreePool at the end failed");
    context->Held = nullptr;
    // The handle is set, so this call takes the uninstalling branch.
    if (context->Handle != nullptr) ToggleNotifyInterface(world, *context);
  }
  for (const Installed& entry : world.Interfaces) {
    EFI_GUID guid = ProtocolGuid(entry.Guid);
    if (UninstallProtocolInterface(entry.Handle, &guid, entry.Interface) != EFI_SUCCESS) {
      world.Finding("UninstallProtocolInterface at the end failed");
    }
    delete entry.Interface;
  }
  world.Interfaces.clear();
  for (auto [address, pages] : world.Pages) {
    if (FreePages(address, pages) != EFI_SUCCESS) world.Finding("FreePages at the end failed");
  }
  world.Pages.clear();
  for (VOID* block : world.Pool) {
    if (FreePool(block) != EFI_SUCCESS) world.Finding("FreePool at the end failed");
  }
  world.Pool.clear();
}

// Pages per memory type: what the run must give back.
std::map<UINT32, UINT64> PagesByType(World& world) {
  std::map<UINT32, UINT64> pages;
  UINTN size = 0, key = 0, descriptorSize = 0;
  UINT32 version = 0;
  (void)GetMemoryMap(&size, nullptr, &key, &descriptorSize, &version);
  // The first call, with no buffer, only reports the size needed. The 768 spare bytes let the
  // second succeed even if the map has grown a little in between.
  std::vector<UINT8> buffer(size + 16 * 48);
  size = buffer.size();
  auto* map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data());
  if (GetMemoryMap(&size, map, &key, &descriptorSize, &version) != EFI_SUCCESS) {
    world.Finding("GetMemoryMap failed");
    return pages;
  }
  // Steps by the descriptor size the service reports, which may be larger than the structure. The
  // second call has set size to the bytes actually written, so the spare room is not read.
  for (UINTN offset = 0; offset < size; offset += descriptorSize) {
    auto* descriptor = reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data() + offset);
    pages[descriptor->Type] += descriptor->NumberOfPages;
  }
  return pages;
}

void CheckDatabases(World& world) {
  const char* faults[] = {CheckEventDatabase(),      CheckTimerList(),      CheckMemoryMapInvariants(),
                          CheckPoolInvariants(),     CheckGcdInvariants(),  CheckHandleDatabase()};
  // Each checker returns null when its rules hold, else a message naming the broken one.
  for (const char* fault : faults) {
    if (fault != nullptr) world.Finding(std::string("invariant: ") + fault);
  }
}

}  // namespace

// Keeps one entry per text, so a fault that recurs at step after step does not flood the list.
// Messages with different numbers in them count as different.
void World::Finding(const std::string& what) {
  for (const std::string& seen : Result.Findings) {
    if (seen == what) return;
  }
  Result.Findings.push_back(what);
}

RunResult Run(const ticks::Plan& plan, ticks::TickHandler handler, unsigned steps) {
  RunOptions options;
  options.Steps = steps;
  return Run(plan, handler, options);
}

RunResult Run(const ticks::Plan& plan, ticks::TickHandler handler, const RunOptions& options) {
  const unsigned steps = options.Steps;
  World world;
  // Arm mixes a constant into the same seed, so steps and ticks draw from separate streams while
  // one seed replays both.
  world.Draw = ticks::Random(plan.Seed);
  world.Tick = plan.Period;
  if (ActiveTpl != TPL_APPLICATION || !InterruptsEnabled()) {
    world.Finding("the run did not start at TPL_APPLICATION with interrupts on");
  }
  // The protocol database keeps a record per protocol GUID it has seen, for
  // the whole boot: made before the baseline.
  for (unsigned guid = 0; guid < kProtocolGuids; ++guid) {
    EFI_GUID name = ProtocolGuid(guid);
    UINT64 interface = 0;
    EFI_HANDLE handle = nullptr;
    if (InstallProtocolInterface(&handle, &name, EFI_NATIVE_INTERFACE, &interface) != EFI_SUCCESS ||
        UninstallProtocolInterface(handle, &name, &interface) != EFI_SUCCESS) {
      world.Finding("the protocol GUIDs could not be made known");
    }
  }
  const std::map<UINT32, UINT64> before = PagesByType(world);
  // The count is not reset between runs, so only its growth from here on belongs to this run.
  const UINT64 reentries = LockReentries.Count;

  // Armed after the baseline, so that is measured undisturbed, but before SetUpWorld, so ticks
  // also land while the lasting events are made.
  ticks::Arm(plan, handler);
  SetUpWorld(world);
  if (options.Work) {
    options.Work();
    CheckBetweenSteps(world, "the run's work");
  }
  for (unsigned i = 0; i < steps; ++i) {
    // About one turn in six is a raised step, which does its own check after restoring the level.
    if (world.Draw.OneIn(6)) {
      RaisedStep(world);
    } else {
      kSteps[world.Draw.Below(std::size(kSteps))](world);
      CheckBetweenSteps(world, "a workload step");
    }
    if (ActiveTpl != TPL_APPLICATION) world.Finding("a step did not return to TPL_APPLICATION");
    ++world.Result.Steps;
  }
  world.Result.Ticks = ticks::Disarm();
  TearDownWorld(world);

  // The edge and function are added here, after the run, so looking up names costs nothing while
  // ticks are being delivered.
  for (const ticks::Finding& finding : world.Result.Ticks.Findings) {
    world.Finding(finding.What + " at edge " + std::to_string(finding.Edge) + " in " +
                  ticks::DescribeCode(finding.Code));
  }
  world.Result.LockReentries = LockReentries.Count - reentries;
  if (world.Result.LockReentries != 0) {
    world.Finding("a lock was taken while held (" + std::to_string(world.Result.LockReentries) + " times, last by " +
                  ticks::DescribeCode(LockReentries.LastCaller) + ")");
  }
  CheckDatabases(world);
  const std::map<UINT32, UINT64> after = PagesByType(world);
  // A caller whose own work keeps pages can turn this off through PagesBack. The text lists types
  // 0 to 15 that changed, for example " type 4: 120 -> 123", and counts a type absent from one map
  // as 0.
  if (options.PagesBack && after != before) {
    std::string differences;
    for (UINT32 type = 0; type < 16; ++type) {
      UINT64 was = before.count(type) ? before.at(type) : 0, is = after.count(type) ? after.at(type) : 0;
      if (was != is) differences += " type " + std::to_string(type) + ": " + std::to_string(was) + " -> " + std::to_string(is);
    }
    world.Finding("the run did not give back every page it took:" + differences);
  }
  return world.Result;
}

}  // namespace stress
