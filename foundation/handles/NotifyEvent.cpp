#include "foundation/handles/NotifyEvent.h"

// Events are not built in this tree yet: no event record exists to mark.
void MarkProtocolNotifyEvent(EFI_EVENT) {}
