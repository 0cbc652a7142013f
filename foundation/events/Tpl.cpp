#include "foundation/events/Tpl.h"

#include "foundation/events/ArchProtocols.h"

EFI_TPL ActiveTpl = TPL_APPLICATION;
UINT64 PendingTplMask = 0;

void ResetTaskPriority() {
  ActiveTpl = TPL_APPLICATION;
  PendingTplMask = 0;
}

// Neither RaiseTPL nor RestoreTPL checks the order of levels: a caller that
// raises "down" or restores "up" gets exactly the level it asked for.
// Pending work runs only in RestoreTPL, so after a raise "down" it waits
// for the next restore below its own level.
EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl) {
  EFI_TPL old = ActiveTpl;
  if (newTpl >= TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL && CpuArch != nullptr) {
    (void)CpuArch->DisableInterrupt(CpuArch);
  }
  ActiveTpl = newTpl;
  return old;
}

namespace {
unsigned HighestBit(UINT64 mask) {
  return 63u - static_cast<unsigned>(__builtin_clzll(mask));
}

// Whether a notify queue above `tpl` holds work.
bool PendingAbove(EFI_TPL tpl) {
  return tpl < 63 && (PendingTplMask >> (tpl + 1)) != 0;
}
}  // namespace

// Basic algorithm: run the queues above the new level, highest first, then
// drop to it. Interrupts may be on while the mask is looked at (a dispatch
// below TPL_HIGH_LEVEL turned them on, or the caller ran with them on), and
// a tick between the last look and the drop runs at the level still in
// force: whatever it queues at or below that level (a timer's notify
// function, through RunDueTimers) would wait for the next RestoreTPL. So
// the mask is looked at once more after the drop; a tick after the drop
// sees the new level and runs that work itself.
VOID EFIAPI RestoreTPL(EFI_TPL newTpl) {
  do {
    while (PendingTplMask != 0) {
      EFI_TPL pending = HighestBit(PendingTplMask);
      if (pending <= newTpl) break;
      ActiveTpl = pending;
      if (pending < TPL_HIGH_LEVEL) SetInterrupts(true);
      DispatchEventNotifies(pending);
    }
    ActiveTpl = newTpl;
    if (newTpl < TPL_HIGH_LEVEL) SetInterrupts(true);
  } while (PendingAbove(newTpl));
}

#if defined(FW_HOST_BUILD)
LockReentryRecord LockReentries = {0, nullptr, nullptr};
#endif

void LockAcquire(TplLock& lock) {
#if defined(FW_HOST_BUILD)
  if (lock.State == LockState::Acquired) {
    ++LockReentries.Count;
    LockReentries.LastLock = &lock;
    LockReentries.LastCaller = __builtin_return_address(0);
  }
#endif
  lock.OwnerTpl = RaiseTPL(lock.Tpl);
  lock.State = LockState::Acquired;
}

EFI_STATUS LockTryAcquire(TplLock& lock) {
  if (lock.State == LockState::Acquired) return EFI_ACCESS_DENIED;
  LockAcquire(lock);
  return EFI_SUCCESS;
}

void LockRelease(TplLock& lock) {
  lock.State = LockState::Released;
  RestoreTPL(lock.OwnerTpl);
}
