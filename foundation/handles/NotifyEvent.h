// The protocol database's one write into an event record.
#pragma once

#include "uefi/Base.h"

// Marks the event as holding protocol-notify registrations, so CloseEvent
// drops them.
void MarkProtocolNotifyEvent(EFI_EVENT event);
