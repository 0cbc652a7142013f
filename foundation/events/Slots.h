// Service slots of the event, timer and task-priority subsystem.
#pragma once
#include "foundation/events/Tpl.h"
#define SLOT_RaiseTPL (&RaiseTPL)
#define SLOT_RestoreTPL (&RestoreTPL)
#define SLOT_CreateEvent PENDING(CreateEvent)
#define SLOT_SetTimer PENDING(SetTimer)
#define SLOT_WaitForEvent PENDING(WaitForEvent)
#define SLOT_SignalEvent PENDING(SignalEvent)
#define SLOT_CloseEvent PENDING(CloseEvent)
#define SLOT_CheckEvent PENDING(CheckEvent)
#define SLOT_CreateEventEx PENDING(CreateEventEx)
#define SLOT_Stall PENDING(Stall)
#define SLOT_SetWatchdogTimer PENDING(SetWatchdogTimer)
