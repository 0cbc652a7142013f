// Events are not built yet: no notify queue is ever filled, and no CPU
// architectural protocol can have arrived to switch interrupts.
#include "foundation/events/Tpl.h"

void DispatchEventNotifies(EFI_TPL tpl) { PendingTplMask &= ~(1ull << tpl); }

void SetInterrupts(bool enable) {}
