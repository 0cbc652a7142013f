// The CPU protocol of the interrupt tests: its interrupt switches drive the
// simulated machine's interrupt flag, so the foundation's own RaiseTPL and
// RestoreTPL decide when ticks may come; memory attributes are accepted.
#pragma once

#include "common/ArchDoubles.h"
#include "support/Cpu.h"

namespace simcpu {

inline EFI_STATUS EFIAPI EnableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  EnableInterrupts();
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI DisableInterrupt(EFI_CPU_ARCH_PROTOCOL*) {
  DisableInterrupts();
  return EFI_SUCCESS;
}
inline EFI_STATUS EFIAPI SetMemoryAttributes(EFI_CPU_ARCH_PROTOCOL*, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_SUCCESS;
}

// Before Install(): the doubles with this CPU protocol and the timer at
// `period`.
inline void Prepare(archtest::AllArchProtocols& arch, UINT64 period) {
  arch.Cpu.EnableInterrupt = &EnableInterrupt;
  arch.Cpu.DisableInterrupt = &DisableInterrupt;
  arch.Cpu.SetMemoryAttributes = &SetMemoryAttributes;
  arch.Timer.Period = period;
}

}  // namespace simcpu
