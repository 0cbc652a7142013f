// Task priority levels and the TplLock every foundation database uses.
#pragma once

#include "uefi/Base.h"

// The level the processor runs at (TPL_APPLICATION at entry).
extern EFI_TPL ActiveTpl;
// Bit n set while the notify queue of level n is non-empty. Guarded by
// EventLock.
extern UINT64 PendingTplMask;

EFI_TPL EFIAPI RaiseTPL(EFI_TPL newTpl);
VOID EFIAPI RestoreTPL(EFI_TPL newTpl);

enum class LockState : UINT32 { Released = 1, Acquired = 2 };

struct TplLock {
  EFI_TPL Tpl;       // level the lock raises to
  EFI_TPL OwnerTpl;  // level current when taken; restored on release
  LockState State;
};

constexpr TplLock MakeTplLock(EFI_TPL tpl) {
  return TplLock{tpl, TPL_APPLICATION, LockState::Released};
}

void LockAcquire(TplLock& lock);
#if defined(FW_HOST_BUILD)
// Host build only (the firmware's LockAcquire does not check the state):
// every LockAcquire on a lock already held is counted here, with the last
// such lock and the code that took it, for the tests to read.
struct LockReentryRecord {
  UINT64 Count;
  const TplLock* LastLock;
  const VOID* LastCaller;
};
extern LockReentryRecord LockReentries;
#endif
// EFI_ACCESS_DENIED, changing nothing, when the lock is already held.
[[nodiscard]] EFI_STATUS LockTryAcquire(TplLock& lock);
void LockRelease(TplLock& lock);

// Holds a lock for a scope: TplGuard guard(PoolLock);
class TplGuard {
 public:
  explicit TplGuard(TplLock& lock) : Lock(lock) { LockAcquire(Lock); }
  ~TplGuard() { LockRelease(Lock); }
  TplGuard(const TplGuard&) = delete;
  TplGuard& operator=(const TplGuard&) = delete;

 private:
  TplLock& Lock;
};

// Dispatches the notify queue of one level (events subsystem); called by
// RestoreTPL with ActiveTpl already at `tpl`.
void DispatchEventNotifies(EFI_TPL tpl);

// Enables or disables interrupts through the CPU architectural protocol
// (nothing until it has arrived).
void SetInterrupts(bool enable);

// Start-up: every level back to its initial state for a fresh boot.
void ResetTaskPriority();
