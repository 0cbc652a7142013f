// The protocol database is not built yet: no event can hold a
// protocol-notify registration, so closing one has nothing to drop.
// Replaced by the protocol database's own definition.
#include "foundation/events/Event.h"

void DropEventNotifications(EFI_EVENT) {}
