#include "foundation/events/Tpl.h"

#include "foundation/events/ArchProtocols.h"

EFI_TPL ActiveTpl = TPL_APPLICATION;
UINT64 PendingTplMask = 0;

void ResetTaskPriority() {
  ActiveTpl = TPL_APPLICATION;
  PendingTplMask = 0;
}

// Neither RaiseTPL nor RestoreTPL checks the order of levels: a caller that
// raises "down" or restores "up" gets exactly the level it asked for, and
// pending work runs once the level is below its own.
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
}  // namespace

VOID EFIAPI RestoreTPL(EFI_TPL newTpl) {
  while (PendingTplMask != 0) {
    EFI_TPL pending = HighestBit(PendingTplMask);
    if (pending <= newTpl) break;
    ActiveTpl = pending;
    if (pending < TPL_HIGH_LEVEL) SetInterrupts(true);
    DispatchEventNotifies(pending);
  }
  ActiveTpl = newTpl;
  if (newTpl < TPL_HIGH_LEVEL) SetInterrupts(true);
}

void LockAcquire(TplLock& lock) {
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
