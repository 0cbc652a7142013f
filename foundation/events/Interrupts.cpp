// Interrupt switching through the CPU architectural protocol.
#include "foundation/events/ArchProtocols.h"
#include "foundation/events/Tpl.h"

void SetInterrupts(bool enable) {
  if (CpuArch == nullptr) return;
  if (!enable) {
    (void)CpuArch->DisableInterrupt(CpuArch);
    return;
  }
  // Interrupts stay off in system management mode, and when the question
  // cannot be answered.
  if (SmmBase2 != nullptr) {
    BOOLEAN inSmm = FALSE;
    if (EFI_ERROR(SmmBase2->InSmm(SmmBase2, &inSmm)) || inSmm) return;
  }
  (void)CpuArch->EnableInterrupt(CpuArch);
}
