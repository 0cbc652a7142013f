#include "foundation/handles/NotifyEvent.h"

#include "foundation/events/Event.h"

void MarkProtocolNotifyEvent(EFI_EVENT event) {
  // The caller vouches for the event; a pointer that is not one is left
  // alone rather than written.
  if (EventRecord* record = EventFromHandle(event)) record->Flags |= kEventProtocolNotify;
}
